# cell_sums() and cell_sums_td().

sum_fun <- function(per_entry) if (per_entry) cell_sums_td else cell_sums
dotc_routine <- function(per_entry) if (per_entry) "RPA_td" else "RPA_ti"

test_that("sums equal the .C routines and the reference loop bit for bit", {
  set.seed(42)
  for (trial in 1:80) {
    per_entry <- trial %% 2 == 0
    case <- random_sums_case(per_entry, n_rows = sample(c(0, 1, 7, 100, 3000), 1),
                             n_cols = sample(1:4, 1), valid = TRUE)$args
    case_before <- deep_copy(case)
    got <- sum_fun(per_entry)(case$covar, case$grid, case$mark, case$count)
    label <- paste("trial", trial, "per_entry", per_entry)
    expect_same_bits(flat_sums(got),
                     run_sums(dotc_routine(per_entry), case$covar, case$grid, case$mark, case$count),
                     label = label)
    expect_same_bits(flat_sums(got),
                     literal_sums(per_entry, case$covar, case$grid, case$mark, case$count),
                     label = label, missing_apart = FALSE)
    # double counts take the same path to the same sums
    doubled <- sum_fun(per_entry)(case$covar, case$grid, case$mark, case$count + 0)
    expect_same_bits(doubled, got, label = paste(label, "double counts"))

    # an earlier result is added to, as the .C routines add to their outputs
    earlier <- random_sums_case(per_entry, n_cols = ncol(case$mark), n_grid = length(case$grid),
                                valid = TRUE)$args
    init <- sum_fun(per_entry)(earlier$covar, case$grid, earlier$mark, earlier$count)
    init_before <- deep_copy(init)
    continued <- sum_fun(per_entry)(case$covar, case$grid, case$mark, case$count, init = init)
    expect_same_bits(init, init_before, label = paste(label, "init afterwards"))
    expect_same_bits(case, case_before, label = paste(label, "inputs afterwards"))
    expect_same_bits(flat_sums(continued),
                     run_sums(dotc_routine(per_entry), case$covar, case$grid, case$mark, case$count,
                              as.vector(init$mark_sum), as.vector(init$count_sum)),
                     label = paste(label, "with init"))
  }
})

test_that("sums of chunks continued with init equal the sums of one call", {
  set.seed(3)
  for (trial in 1:30) {
    per_entry <- trial %% 2 == 1
    case <- random_sums_case(per_entry, n_rows = sample(c(50, 2500, 5000), 1), valid = TRUE)$args
    n_rows <- nrow(case$mark)
    f <- sum_fun(per_entry)
    whole <- f(case$covar, case$grid, case$mark, case$count)
    # chunk boundaries at random, an empty chunk included
    cuts <- sort(c(0, sample(0:n_rows, sample(1:5, 1), replace = TRUE), n_rows))
    acc <- NULL
    for (k in seq_len(length(cuts) - 1)) {
      rows <- seq_len(cuts[k + 1] - cuts[k]) + cuts[k]
      covar <- if (per_entry) case$covar[rows, , drop = FALSE] else case$covar[rows]
      acc <- f(covar, case$grid, case$mark[rows, , drop = FALSE],
               case$count[rows, , drop = FALSE], init = acc)
    }
    expect_same_bits(acc, whole, label = paste("trial", trial))
  }
})

test_that("results carry the grid, the cell labels of cut() and the column names", {
  grid <- c(0, 2.5, 10, 1e5)
  res <- cell_sums(c(1, 3, 50, 1e6), grid, cbind(a = 1:4, b = 0), cbind(a = 1L, b = rep(2L, 4)))
  expect_s3_class(res, "kelvo_cells")
  expect_named(res, c("grid", "mark_sum", "count_sum"))
  expect_identical(res$grid, grid)
  expect_type(res$mark_sum, "double")
  expect_type(res$count_sum, "integer")
  labels <- levels(cut(0, c(-Inf, grid[-1], Inf), right = FALSE, include.lowest = TRUE))
  expect_identical(dimnames(res$mark_sum), list(labels, c("a", "b")))
  expect_identical(dimnames(res$count_sum), list(labels, c("a", "b")))
  expect_identical(unname(res$mark_sum[, "a"]), c(1, 2, 3, 4))
  expect_identical(unname(res$count_sum[, "b"]), c(2L, 2L, 2L, 2L))

  # labels gain digits until distinct points read differently, as in cut()
  close <- c(0, 1.0001, 1.0002, 2)
  expect_identical(rownames(cell_sums(1, close, 1, 1L)$mark_sum),
                   levels(cut(0, c(-Inf, close[-1], Inf), right = FALSE, include.lowest = TRUE)))
  # digits as cut() chooses them, on grids where that is delicate
  set.seed(3)
  grids <- list(seq(0, 100, length.out = 1e4), c(-Inf, 0, 1), c(0, 1.049, 1.051, 2),
                c(1e-300, 1e-299, 1e300), c(0, 1e-4, 123456789, 123456790), sort(rnorm(500)),
                sort(runif(300) * 10^sample(-20:20, 300, TRUE)), c(0, 1, 1 + 1e-11), c(5, 1e308),
                1 + (0:5) * 1e-11)
  for (g in grids) {
    g <- unique(g)
    expect_identical(rownames(cell_sums(g[1], g, 1, 1L)$mark_sum),
                     levels(cut(0, c(-Inf, g[-1], Inf), right = FALSE, include.lowest = TRUE)),
                     label = paste("labels of", deparse(utils::head(g, 4))))
  }
  # where cut() runs out of its 12 digits, up to 17 keep the labels distinct
  for (g in list(c(0, 1, 1 + 1e-15), 1 + (0:5) * 1e-13, c(0, 0.3, 0.1 + 0.2))) {
    labels <- rownames(cell_sums(g[1], g, 1, 1L)$mark_sum)
    expect_false(anyDuplicated(labels) > 0, label = paste("labels of", deparse(g)))
    expect_identical(as.numeric(sub("^\\[([^,]+),.*", "\\1", labels[-1])), g[-1])
  }
  # repeated points give an empty cell of their own
  expect_identical(rownames(cell_sums(2, c(1, 2, 2, 3), 1, 1L)$mark_sum),
                   c("[-Inf,2)", "[2,2)", "[2,3)", "[3, Inf]"))
  # a vector mark is one unnamed column
  expect_identical(dim(cell_sums(1:3, c(0, 2), c(1, 1, 1), 1:3)$mark_sum), c(2L, 1L))
  expect_null(colnames(cell_sums(1:3, c(0, 2), c(1, 1, 1), 1:3)$mark_sum))
})

test_that("vectors, data frames, integer marks and integer covariates give the same sums", {
  set.seed(9)
  covar <- sample(c(-1, 0.5, 3, 7, Inf), 40, replace = TRUE)
  grid <- c(0, 1, 5)
  mark <- matrix(sample(c(0, 1, 2), 80, replace = TRUE), 40, dimnames = list(NULL, c("x", "y")))
  count <- matrix(sample(0:4, 80, replace = TRUE), 40, dimnames = list(NULL, c("x", "y")))
  ref <- cell_sums(covar, grid, mark, count)
  expect_identical(cell_sums(covar, grid, as.data.frame(mark), as.data.frame(count)), ref)
  storage.mode(mark) <- "integer"
  expect_identical(cell_sums(covar, grid, mark, count), ref)
  # mixed integer and double count columns
  expect_identical(cell_sums(covar, grid, mark, data.frame(x = count[, 1], y = count[, 2] + 0)), ref)
  expect_identical(cell_sums(covar, as.integer(grid), mark, count), ref)
  int_covar <- c(-1L, 0L, 1L, 4L, 5L, 6L)
  expect_identical(cell_sums(int_covar, grid, rep(1, 6), rep(1L, 6)),
                   cell_sums(as.double(int_covar), grid, rep(1, 6), rep(1L, 6)))
  one <- cell_sums(covar, grid, mark[, 1], count[, 1])
  expect_identical(unname(one$mark_sum), unname(ref$mark_sum[, 1, drop = FALSE]))

  td_covar <- matrix(sample(c(-1, 0.5, 3, 7), 80, replace = TRUE), 40)
  ref_td <- cell_sums_td(td_covar, grid, mark, count)
  expect_identical(cell_sums_td(as.data.frame(td_covar), grid, as.data.frame(mark), count), ref_td)
  # attributes of an input of the right type do not matter
  expect_identical(cell_sums(structure(covar, names = paste0("r", 1:40), extra = "z"), grid,
                             structure(mark, extra = TRUE), count), cell_sums(covar, grid, mark, count))
})

test_that("the examples of the routines' descriptions come out as stated", {
  res <- cell_sums(c(5, 10, 25, 30), c(0, 10, 20), matrix(1, 4, 2),
                   matrix(c(1L, 0L, 1L, 1L, 0L, 1L, 0L, 0L), 4))
  expect_identical(unname(res$mark_sum), matrix(c(1, 1, 2), 3, 2))
  expect_identical(unname(res$count_sum), matrix(c(1L, 0L, 2L, 0L, 1L, 0L), 3))
  # additions go onto the running value in row order
  expect_identical(unname(cell_sums(c(1, 1, 1), c(0, 10), c(1e16, 1, -1e16), rep(0L, 3))$mark_sum),
                   matrix(c(0, 0)))
  td <- cell_sums_td(matrix(c(5, 15, 25), 1), c(0, 10, 20), matrix(c(1, 1, 0), 1), matrix(1L, 1, 3))
  expect_identical(unname(td$count_sum), matrix(c(1L, 0L, 0L, 0L, 1L, 0L, 0L, 0L, 0L), 3))
  # only exactly 1 takes part; a NaN covariate elsewhere is harmless
  td <- cell_sums_td(c(5, 5, 5, 5, NaN, 5), c(0, 10), c(1, 2, 0, 1 + 2^-52, 0, NA), rep(7L, 6))
  expect_identical(unname(td$mark_sum), matrix(c(1, 0)))
  expect_identical(unname(td$count_sum), matrix(c(7L, 0L)))
})

test_that("empty inputs give zero sums, or init unchanged", {
  grid <- c(0, 1, 2)
  for (per_entry in c(FALSE, TRUE)) {
    f <- sum_fun(per_entry)
    none <- f(if (per_entry) matrix(double(0), 0, 2) else double(0), grid,
              matrix(double(0), 0, 2), matrix(integer(0), 0, 2))
    expect_identical(unname(none$mark_sum), matrix(0, 3, 2))
    expect_identical(unname(none$count_sum), matrix(0L, 3, 2))
    init <- f(c(0.5, 1.5), grid, c(2, 1), 3:4)
    expect_identical(f(double(0), grid, double(0), integer(0), init = init), init)
    no_columns <- f(if (per_entry) matrix(double(0), 4, 0) else 1:4, grid,
                    matrix(double(0), 4, 0), matrix(integer(0), 4, 0))
    expect_identical(dim(no_columns$mark_sum), c(3L, 0L))
  }
})

test_that("infinite covariates and grid points follow the cell rule", {
  res <- cell_sums(c(-Inf, -1, 0, 5, Inf), c(-Inf, 0, Inf), rep(1, 5), rep(1L, 5))
  expect_identical(unname(res$count_sum[, 1]), c(2L, 2L, 1L))
  res <- cell_sums(c(-Inf, Inf, 1e308), c(-Inf, -Inf, Inf, Inf), rep(1, 3), rep(1L, 3))
  # -Inf and 1e308 fall in [grid[2], grid[3]) = [-Inf, Inf), Inf in the last cell
  expect_identical(unname(res$count_sum[, 1]), c(0L, 2L, 0L, 1L))
})

test_that("NA covariates are an error that counts them, unless na.rm = TRUE", {
  covar <- c(1, NA, 3, NaN, 12)
  e <- expect_kelvo_error(cell_sums(covar, c(0, 10), rep(1, 5), rep(1L, 5)), "covar", "cell_sums")
  expect_match(conditionMessage(e), "NA or NaN for 2 rows")
  expect_match(conditionMessage(e), "na.rm = TRUE", fixed = TRUE)
  kept <- cell_sums(covar, c(0, 10), rep(1, 5), rep(1L, 5), na.rm = TRUE)
  expect_identical(unname(kept$count_sum[, 1]), c(2L, 1L))

  # per entry, only entries marked 1 count
  covar <- matrix(c(NA, 1, NaN, 2), 2)
  e <- expect_kelvo_error(cell_sums_td(covar, c(0, 10), matrix(c(1, 1, 0, 1), 2), matrix(1L, 2, 2)),
                          "covar", "cell_sums_td")
  expect_match(conditionMessage(e), "NA or NaN for 1 entry whose `mark` is 1", fixed = TRUE)
  expect_identical(unname(cell_sums_td(covar, c(0, 10), matrix(c(0, 1, 0, 1), 2),
                                       matrix(1L, 2, 2))$count_sum), matrix(c(1L, 0L), 2, 2))
  kept <- cell_sums_td(covar, c(0, 10), matrix(1, 2, 2), matrix(1L, 2, 2), na.rm = TRUE)
  expect_identical(unname(kept$count_sum), matrix(c(1L, 0L), 2, 2))
})

test_that("NA in mark and count propagate as in sum()", {
  res <- cell_sums(c(1, 1, 5, 15), c(0, 10), cbind(c(NA, 1, 2, 3), c(NaN, 1, 1, 1)),
                   cbind(c(1L, NA, 2L, 3L), c(1, NA, 2, 3)))
  expect_identical(unname(res$mark_sum), cbind(c(sum(NA, 1, 2), 3), c(sum(NaN, 1, 1), 1)))
  expect_identical(unname(res$count_sum), cbind(c(NA, 3L), c(NA, 3L)))
})

test_that("a count sum leaving the integer range becomes NA with a warning", {
  big <- .Machine$integer.max
  for (per_entry in c(FALSE, TRUE)) {
    f <- sum_fun(per_entry)
    # the smallest int is NA itself: one below the range on either side
    for (count in list(c(big, 1L, 1L), c(-big, -1L, 1L))) {
      w <- condition_of(f(c(1, 1, 15), c(0, 10), c(1, 1, 1), count))
      expect_s3_class(w, "kelvo_warning")
      expect_match(conditionMessage(w), "`count`", fixed = TRUE)
      res <- suppressWarnings(f(c(1, 1, 15), c(0, 10), c(1, 1, 1), count))
      expect_identical(unname(res$count_sum[, 1]), c(NA, 1L))
    }
    expect_no_warning(res <- f(c(1, 1), c(0, 10), c(1, 1), c(-big + 1L, -1L)))
    expect_identical(unname(res$count_sum[, 1]), c(-big, 0L))
    # rows that na.rm leaves out add to no sum
    expect_no_warning(res <- f(c(NaN, NaN, 5), c(0, 10), c(1, 1, 1), c(2e9L, 2e9L, 1L), na.rm = TRUE))
    expect_identical(unname(res$count_sum[, 1]), c(1L, 0L))
    # also when the overflow comes from an earlier chunk's sum
    init <- f(1, c(0, 10), 1, big)
    expect_warning(res <- f(1, c(0, 10), 1, 1L, init = init), class = "kelvo_warning")
    expect_identical(unname(res$count_sum[, 1]), c(NA, 0L))
    expect_no_warning(f(c(1, 1), c(0, 10), c(1, 1), c(big - 1L, 1L)))
  }
})

test_that("double counts must be whole numbers in the integer range", {
  big <- .Machine$integer.max
  good <- c(0, -3, big, -big, NA, NaN)
  res <- cell_sums(rep(1, 6), c(0, 10), rep(1, 6), matrix(good, 6))
  expect_identical(unname(res$count_sum[, 1]), c(NA_integer_, 0L))
  expect_identical(cell_sums(rep(1, 2), c(0, 10), c(1, 1), c(big, -big)),
                   cell_sums(rep(1, 2), c(0, 10), c(1, 1), c(big, -big) + 0))
  for (bad in list(2.5, big + 1, -big - 1, Inf, -Inf, 1e300, 1 - 2^-53)) {
    for (per_entry in c(FALSE, TRUE)) {
      count <- matrix(c(1, 1, 1, bad), 2)
      covar <- if (per_entry) matrix(1, 2, 2) else c(1, 1)
      e <- expect_kelvo_error(sum_fun(per_entry)(covar, c(0, 10), matrix(1, 2, 2), count),
                              "count", fun = NULL, label = paste("count", bad))
      expect_match(conditionMessage(e), "count[2, 2]", fixed = TRUE)
    }
  }
})

test_that("every mistake in the arguments is a kelvo_error naming the argument", {
  covar <- c(5, 15, 25)
  grid <- c(0, 10, 20)
  mark <- cbind(a = c(1, 1, 1), b = 1)
  count <- cbind(a = 1:3, b = 1L)
  init <- cell_sums(covar, grid, mark, count)
  td_covar <- matrix(covar, 3, 2)
  broken <- init
  broken$count_sum <- broken$count_sum + 0
  cases <- list(
    list(quote(cell_sums(grid = grid, mark = mark, count = count)), "covar"),
    list(quote(cell_sums(covar, mark = mark, count = count)), "grid"),
    list(quote(cell_sums(covar, grid, count = count)), "mark"),
    list(quote(cell_sums(covar, grid, mark)), "count"),
    list(quote(cell_sums(as.character(covar), grid, mark, count)), "covar"),
    list(quote(cell_sums(covar > 0, grid, mark, count)), "covar"),
    list(quote(cell_sums(factor(covar), grid, mark, count)), "covar"),
    list(quote(cell_sums(covar[-1], grid, mark, count)), "covar"),
    list(quote(cell_sums(list(5, 15, 25), grid, mark, count)), "covar"),
    list(quote(cell_sums(covar, 10, mark, count)), "grid"),
    list(quote(cell_sums(covar, numeric(0), mark, count)), "grid"),
    list(quote(cell_sums(covar, c(0, 20, 10), mark, count)), "grid"),
    list(quote(cell_sums(covar, c(0, NA, 10), mark, count)), "grid"),
    list(quote(cell_sums(covar, c(0, NaN, 10), mark, count)), "grid"),
    list(quote(cell_sums(covar, as.character(grid), mark, count)), "grid"),
    list(quote(cell_sums(covar, list(0, 10), mark, count)), "grid"),
    list(quote(cell_sums(covar, grid, mark > 0, count)), "mark"),
    list(quote(cell_sums(covar, grid, array(1, c(3, 2, 1)), count)), "mark"),
    list(quote(cell_sums(covar, grid, data.frame(a = 1:3, b = letters[1:3]), count)), "mark"),
    list(quote(cell_sums(covar, grid, as.character(mark), count)), "mark"),
    list(quote(cell_sums(covar, grid, mark, count > 0)), "count"),
    list(quote(cell_sums(covar, grid, mark, count[, 1])), "count"),
    list(quote(cell_sums(covar, grid, mark, count[-1, ])), "count"),
    list(quote(cell_sums(covar, grid, mark, count / 2)), "count"),
    list(quote(cell_sums(covar, grid, mark, data.frame(a = 1:3, b = factor(1:3)))), "count"),
    list(quote(cell_sums(covar, grid, mark, count, init = list())), "init"),
    list(quote(cell_sums(covar, grid, mark, count, init = unclass(init))), "init"),
    list(quote(cell_sums(covar, grid + 1, mark, count, init = init)), "init"),
    list(quote(cell_sums(covar, grid, mark[, 1], count[, 1], init = init)), "init"),
    list(quote(cell_sums(covar, grid, unname(mark), count, init = init)), "init"),
    list(quote(cell_sums(covar, grid, mark, count, init = broken)), "init"),
    list(quote(cell_sums(covar, grid, mark, count, na.rm = NA)), "na.rm"),
    list(quote(cell_sums(covar, grid, mark, count, na.rm = "yes")), "na.rm"),
    list(quote(cell_sums(covar, grid, mark, count, na.rm = c(TRUE, FALSE))), "na.rm"),
    list(quote(cell_sums(c(5, NA, 25), grid, mark, count)), "covar"),
    list(quote(cell_sums_td(covar, grid, mark, count)), "covar"),
    list(quote(cell_sums_td(t(td_covar), grid, mark, count)), "covar"),
    list(quote(cell_sums_td(td_covar > 0, grid, mark, count)), "covar"),
    list(quote(cell_sums_td(td_covar, c(1, 0), mark, count)), "grid"),
    list(quote(cell_sums_td(td_covar, grid, mark, count * 0.5)), "count"),
    list(quote(cell_sums_td(td_covar, grid, mark, count, init = init[1])), "init")
  )
  inputs <- list(covar, grid, mark, count, init, td_covar, broken)
  before <- deep_copy(inputs)
  for (case in cases) {
    fun <- as.character(case[[1]][[1]])
    expect_kelvo_error(eval(case[[1]]), case[[2]], fun, label = deparse(case[[1]]))
  }
  expect_same_bits(inputs, before, label = "inputs after the failing calls")
  # the first out-of-order position is named
  e <- condition_of(cell_sums(1, c(0, 1, 1, 0.5, 2, 1), 1, 1L))
  expect_match(conditionMessage(e), "grid[4] (0.5) is below grid[3] (1)", fixed = TRUE)
})

test_that("no call changes its arguments, init included", {
  set.seed(5)
  case <- random_sums_case(FALSE, n_rows = 200, n_cols = 3, n_grid = 10, valid = TRUE)$args
  init <- cell_sums(case$covar, case$grid, case$mark, case$count)
  td_case <- random_sums_case(TRUE, n_rows = 200, n_cols = 3, n_grid = 10, valid = TRUE)$args
  calls <- list(
    list(cell_sums, case),
    list(cell_sums, c(case, list(init = init))),
    list(cell_sums, modifyList(case, list(count = case$count + 0, init = init))),
    list(cell_sums, modifyList(case, list(mark = as.data.frame(case$mark)))),
    list(cell_sums_td, modifyList(td_case, list(grid = case$grid, init = init))),
    list(cell_sums_td, modifyList(td_case, list(count = td_case$count + 0))),
    # failing calls too: after the sums were computed, and before
    list(cell_sums, modifyList(case, list(covar = replace(case$covar, 3, NA), init = init))),
    list(cell_sums, modifyList(case, list(count = replace(case$count + 0, 7, 0.5), init = init))),
    list(cell_sums, modifyList(case, list(grid = rev(case$grid), init = init)))
  )
  for (k in seq_along(calls)) {
    expect_args_untouched(calls[[k]][[1]], calls[[k]][[2]], label = paste("call", k))
  }
})

test_that("inputs of the right type are not copied", {
  skip_if_not(capabilities("profmem"))
  covar <- runif(100)
  grid <- c(0, 0.5, 1)
  mark <- matrix(runif(300), 100, dimnames = list(NULL, c("a", "b", "c")))
  count <- matrix(1L, 100, 3)
  count_dbl <- matrix(1, 100, 3)
  init <- cell_sums(covar, grid, mark, count)
  traced <- function(expr) {
    objs <- list(covar, mark, count, count_dbl, init, init$mark_sum, init$count_sum)
    for (x in objs) tracemem(x)
    on.exit(for (x in objs) untracemem(x))
    capture.output(invisible(expr))
  }
  expect_identical(traced(cell_sums(covar, grid, mark, count, init = init)), character(0))
  expect_identical(traced(cell_sums(covar, grid, mark, count_dbl)), character(0))
  expect_identical(traced(cell_sums_td(mark, grid, mark, count_dbl)), character(0))
})
