# Inputs and expectations shared by the tests of the R functions.

# Random inputs with fixed seeds for every test that compares entry points
# with the reference loops: ties and repeats, infinities, -0, values exactly
# on or one ulp beside grid points, out-of-order and NaN grids, grids whose
# range overflows, odd marks, NA and near-overflow counts, non-zero incoming
# sums, and degenerate sizes.

ulp_beside <- function(x) {
  x <- x[is.finite(x) & x != 0]
  c(x * (1 + 2^-52), x * (1 - 2^-52))
}

# A grid of one of many kinds; with `sorted`, only the kinds the R functions
# accept (non-decreasing, no NaN, at least 2 points).
sorted_grid_kinds <- c("ties", "ties", "uniform", "integers", "infinite", "signed_zero", "huge",
                       "tiny", "constant")
random_grid <- function(sorted = FALSE, n = NULL) {
  if (is.null(n)) n <- sample(c(if (!sorted) 1, 2, 2, 3, 4, 5, 8, 16, 17, 18, 40, 300), 1)
  kind <- sample(c(sorted_grid_kinds, if (!sorted) c("shuffled", "swapped", "nan")), 1)
  grid <- switch(kind,
    ties = sort(sample(round(runif(max(1, n %/% 2), -50, 50)), n, replace = TRUE)),
    uniform = sort(runif(n, -100, 100)),
    integers = sort(sample(-5:5, n, replace = TRUE)),
    infinite = sort(c(sample(c(-Inf, Inf), min(n, 3), replace = TRUE), runif(n, -1, 1))[seq_len(n)]),
    signed_zero = sort(sample(c(-1, -0, 0, 0, 1, 2), n, replace = TRUE)),
    huge = sort(c(-1.7e308, 1.7e308, runif(n, -1, 1) * 1e308)[seq_len(n)]),
    tiny = sort(runif(n, 0, 1e-300)),
    constant = rep(runif(1), n),
    shuffled = sample(runif(n, -10, 10)),
    swapped = {
      g <- sort(runif(n, -10, 10))
      if (n >= 2) g[sample(n, 2)] <- g[sample(n, 2)]
      g
    },
    nan = {
      g <- sort(runif(n, -10, 10))
      g[sample(n, max(1, n %/% 10))] <- NaN
      g
    })
  # sort() keeps -0 and 0 in input order; mix them where the kind allows it
  zero <- which(grid == 0)
  grid[zero] <- sample(c(-0, 0), length(zero), replace = TRUE)
  list(grid = grid, kind = kind)
}

random_covar <- function(n, grid, missing = TRUE) {
  finite <- grid[is.finite(grid)]
  range <- if (length(finite)) range(finite) + c(-1, 1) else c(-1, 1)
  pool <- c(grid, grid, ulp_beside(grid), runif(8, range[1], range[2]), -Inf, Inf,
            if (missing) c(NaN, NA), -0, 0, 1.7e308, -1.7e308)
  sample(pool, n, replace = TRUE)
}

random_marks <- function(n) {
  pool <- c(1, 1, 1, 1, 2, 0, -0, NaN, NA, 1 + 2^-52, 1 - 2^-53, -1, Inf, -Inf, 1e16, 1e-300,
            runif(4, -10, 10))
  sample(pool, n, replace = TRUE)
}

random_counts <- function(n, huge = TRUE) {
  big <- .Machine$integer.max
  pool <- c(0L, 1L, 1L, 2L, -1L, NA, if (huge) c(big, -big, big %/% 2L + 1L), sample(-1000:1000, 4))
  sample(pool, n, replace = TRUE)
}

# A random summing problem: list(args, kind), args as run_sums() takes them
# (covar a matrix when per_entry). With `valid`, one the R functions take
# as it is: a grid they accept, no missing covariate, counts whose sums stay
# in range, no incoming sums and no degenerate sizes.
random_sums_case <- function(per_entry, n_rows = sample(c(0, 1, 2, 3, 7, 20, 100), 1),
                             n_cols = sample(c(1, 1, 2, 3, 5), 1), n_grid = NULL, valid = FALSE) {
  g <- random_grid(sorted = valid, n = n_grid)
  n_grid <- length(g$grid)
  n <- n_rows * n_cols
  covar <- random_covar(if (per_entry) n else n_rows, g$grid, missing = !valid)
  if (per_entry) covar <- matrix(covar, n_rows, n_cols)
  args <- list(covar = covar, grid = g$grid, mark = matrix(random_marks(n), n_rows, n_cols),
               count = matrix(random_counts(n, huge = !valid), n_rows, n_cols))
  if (valid) return(list(args = args, kind = g$kind))
  if (runif(1) < 0.4) {
    args$mark_sum <- sample(c(0, -0, 1.5, -2, NaN, NA, 1e308), n_grid * n_cols, replace = TRUE)
    args$count_sum <- random_counts(n_grid * n_cols)
  }
  # Sizes the routines must treat as "nothing to do"; the arrays keep their
  # real lengths, which are never shorter than the sizes claim.
  degenerate <- runif(1)
  if (degenerate < 0.04) args$n_rows <- sample(c(0, -1, -2^31 + 1), 1)
  if (degenerate > 0.96) args$n_cols <- sample(c(0, -1), 1)
  if (degenerate > 0.48 && degenerate < 0.50) args$n_grid <- sample(c(0, -1, -5), 1)
  list(args = args, kind = g$kind)
}

# The sums of a "kelvo_cells" object as the .C routines hand them back.
flat_sums <- function(cells) {
  list(mark_sum = as.vector(cells$mark_sum), count_sum = as.vector(cells$count_sum))
}

# Bit for bit (NA and NaN, 0 and -0 apart unless missing_apart is FALSE),
# with testthat's display of the difference.
expect_same_bits <- function(object, expected, label = NULL, missing_apart = TRUE) {
  if (missing_apart) expect_identical(object, expected, label = label)
  expect_true(same_bits(object, expected, missing_apart), label = label)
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

# What a .Call entry point raises for an argument it refuses: a
# "kelvo_error" with the whole message.
expect_refusal <- function(expr, pattern, label = NULL) {
  e <- condition_of(expr)
  expect_identical(class(e), c("kelvo_error", "error", "condition"), label = label)
  expect_match(conditionMessage(e), pattern, label = label)
}
