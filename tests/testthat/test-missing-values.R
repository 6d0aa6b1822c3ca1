# NA and NaN in the same cell: the first one met in row order (the incoming
# sum first) survives, whatever the column's neighbours and whichever entry
# point sums it.

# Column `at` of a matrix of `width` columns holds x; the others are noise
# that is NaN-free, or NA/NaN in other rows.
column_in_group <- function(x, width, at) {
  others <- matrix(c(1.5, -2, 0.25, NA, NaN)[seq_along(x) %% 5 + 1], length(x), width)
  others[, at] <- x
  others
}

test_that("a column's NA/NaN sum does not depend on the columns beside it", {
  grid <- c(0, 10, 20)
  marks <- list(c(NaN, NA), c(NA, NaN), c(1, NaN, 2, NA, 3), c(NA, 1, NaN), c(Inf, -Inf, NA))
  for (x in marks) {
    covar <- rep(5, length(x))
    alone <- unname(cell_sums(covar, grid, x, rep(1L, length(x)))$mark_sum[1, 1])
    for (width in 1:9) {
      for (at in seq_len(width)) {
        mark <- column_in_group(x, width, at)
        count <- matrix(1L, length(x), width)
        label <- paste(deparse(x), "column", at, "of", width)
        got <- unname(cell_sums(covar, grid, mark, count)$mark_sum[1, at])
        expect_same_bits(got, alone, label = label)
        dotc <- run_sums("RPA_ti", covar, grid, mark, count)$mark_sum[1 + 3 * (at - 1)]
        expect_same_bits(dotc, alone, label = paste(label, "through .C"))
      }
    }
  }
})

test_that("the first NA or NaN met in row order survives, the incoming sum first", {
  grid <- c(0, 10)
  first <- function(x, init = NULL) {
    n <- length(x)
    cells <- cell_sums(rep(5, n), grid, unname(cbind(x, x, x)), matrix(1L, n, 3), init = init)
    unname(cells$mark_sum[1, ])
  }
  expect_same_bits(first(c(NaN, NA)), rep(NaN, 3))
  expect_same_bits(first(c(NA, NaN)), rep(NA_real_, 3))
  expect_same_bits(first(c(2, NA, NaN, NA)), rep(NA_real_, 3))
  # a NaN the sums themselves make counts as met where it was made
  expect_same_bits(first(c(Inf, -Inf, NA)), rep(NaN, 3))
  init <- cell_sums(5, grid, cbind(NA_real_, NA_real_, NA_real_), matrix(1L, 1, 3))
  expect_same_bits(first(c(NaN, 1), init = init), rep(NA_real_, 3))
  # chunks continued with init give what one call gives
  x <- c(3, NaN, NA, 1)
  whole <- first(x)
  parts <- first(x[3:4], init = cell_sums(rep(5, 2), grid, unname(cbind(x[1:2], x[1:2], x[1:2])),
                                          matrix(1L, 2, 3)))
  expect_same_bits(parts, whole)
})

test_that("NA/NaN sums on large random data do not depend on the grouping of columns", {
  set.seed(909)
  n <- 40000  # more than one chunk of rows
  grid <- sort(runif(50, 0, 100))
  covar <- runif(n, -1, 101)
  mark <- matrix(sample(c(rnorm(20), NA, NaN), n * 7, replace = TRUE), n, 7)
  count <- matrix(1L, n, 7)
  together <- cell_sums(covar, grid, mark, count)$mark_sum
  for (j in 1:7) {
    alone <- cell_sums(covar, grid, mark[, j], count[, j])$mark_sum
    expect_same_bits(unname(together[, j]), unname(alone[, 1]), label = paste("column", j))
  }
})
