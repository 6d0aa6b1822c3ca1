# Inputs and expectations shared by the tests of the R functions.

# A random summing problem on a sorted grid, with repeated points, infinite
# ends and covariates exactly on grid points, NA in mark and count.
random_sum_case <- function(per_entry, n_rows = sample(c(0, 1, 7, 100, 3000), 1),
                            n_cols = sample(1:4, 1), n_grid = sample(c(2, 3, 10, 50, 300), 1)) {
  grid <- sort(round(runif(n_grid, -50, 50), sample(0:2, 1)))
  if (n_grid > 3 && runif(1) < 0.3) grid[2] <- grid[3]
  if (n_grid > 3 && runif(1) < 0.3) grid[c(1, n_grid)] <- c(-Inf, Inf)
  n_covar <- if (per_entry) n_rows * n_cols else n_rows
  pool <- c(grid, runif(20, -60, 60), -Inf, Inf, -0)
  covar <- sample(pool, n_covar, replace = TRUE)
  if (per_entry) covar <- matrix(covar, n_rows, n_cols)
  marks <- c(1, 1, 1, 0, 2, rnorm(4), if (runif(1) < 0.3) NA)
  mark <- matrix(sample(marks, n_rows * n_cols, replace = TRUE), n_rows, n_cols)
  counts <- c(-3:5, if (runif(1) < 0.3) NA)
  count <- matrix(sample(counts, n_rows * n_cols, replace = TRUE), n_rows, n_cols)
  list(covar = covar, grid = grid, mark = mark, count = count)
}

# The sums of a "kelvo_cells" object as the .C routines hand them back.
flat_sums <- function(cells) {
  list(mark_sum = as.vector(cells$mark_sum), count_sum = as.vector(cells$count_sum))
}

# identical() with doubles compared bit by bit (NA and NaN, 0 and -0 apart).
expect_same_bits <- function(object, expected, label = NULL) {
  expect_identical(object, expected, label = label)
  expect_true(identical(object, expected, num.eq = FALSE), label = label)
}

deep_copy <- function(x) unserialize(serialize(x, NULL))

# Runs fun on args, ignoring its outcome, and checks that none of the
# arguments changed: neither in value nor in place.
expect_args_untouched <- function(fun, args, label = NULL) {
  before <- deep_copy(args)
  suppressWarnings(try(do.call(fun, args), silent = TRUE))
  expect_same_bits(args, before, label = label)
}

# The condition an expression raises, or NULL.
condition_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, condition = function(e) e)
}

# An error of class kelvo_error whose message names `arg`, raised from a
# call of `fun` (not checked when NULL).
expect_kelvo_error <- function(expr, arg, fun, label = NULL) {
  e <- condition_of(expr)
  label <- if (is.null(label)) paste("error about", arg) else label
  expect_identical(class(e), c("kelvo_error", "error", "condition"), label = label)
  expect_match(conditionMessage(e), paste0("`", arg, "`"), fixed = TRUE, label = label)
  if (!is.null(fun)) expect_identical(as.character(conditionCall(e)[[1]]), fun, label = label)
  invisible(e)
}
