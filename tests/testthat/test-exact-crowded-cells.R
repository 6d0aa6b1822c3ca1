# Cells that take very many values, or values far apart: the accumulators
# must pass their carries on, move, and hand values on without losing a bit.

crowded_cases <- function() {
  set.seed(21)
  n <- 30000
  top_mantissa <- 2 - 2^-52   # every mantissa bit set
  wide <- 2^sample(-1074:1023, n, replace = TRUE) * sample(c(-1, 1), n, replace = TRUE)
  pairs <- runif(n / 2) * 10^sample(-300:300, n / 2, replace = TRUE)
  list(
    same_exponent = rep(top_mantissa, n),
    same_exponent_negative = rep(-top_mantissa, n),
    same_exponent_both_signs = rep(c(top_mantissa, -top_mantissa / 2), n / 2),
    exponent_range = wide,
    two_far_exponents = sample(rep(c(1e-200, 3e150), n / 2)) * runif(n),
    cancel_to_zero = sample(c(pairs, -pairs)),
    subnormals = sample(c(sample(1:2^20, n / 2, TRUE) * 2^-1074, runif(n / 2) * 2^-1020)),
    near_largest = rep(c(.Machine$double.xmax, -.Machine$double.xmax, 2^1000), n / 3),
    beyond_largest = rep(.Machine$double.xmax, n),
    zeros_then_positive = c(ifelse(runif(n / 2) < 0.5, 0, -runif(n / 2)), runif(n / 2)),
    positive_then_mixed = c(runif(n / 2), rnorm(n / 2)),
    positive_rare_outliers = ifelse(runif(n) < 0.001, 1e-30, runif(n))
  )
}

test_that("cells crowded with values far apart or of one exponent sum exactly", {
  cases <- crowded_cases()
  for (name in names(cases)) {
    x <- cases[[name]]
    n <- length(x)
    # two cells get nearly all values, a third a few; the second column
    # holds the same values backwards, the third scaled down
    covar <- ifelse(seq_len(n) %% 1000 == 0, 2.5, ifelse(seq_len(n) %% 2 == 0, 0.5, 1.5))
    grid <- c(0, 1, 2)
    mark <- cbind(x, rev(x), x * 2^-40)
    one <- exact_cells(covar, grid, mark, threads = 1)
    expect_identical(unname(one$mark_sum), reference_cell_sums(covar, grid, mark), info = name)
    expect_identical(exact_cells(covar, grid, mark, threads = 4), one, info = name)
    halves <- split(seq_len(n), seq_len(n) > n / 3)
    parts <- lapply(halves, function(r) exact_cells(covar[r], grid, mark[r, ], threads = 1))
    expect_identical(combine_cells(parts[[2]], parts[[1]]), one, info = name)
  }
})

test_that("a zero total is a plain zero, with the state of an empty cell", {
  x <- crowded_cases()$cancel_to_zero
  res <- exact_cells(rep(0.5, length(x)), c(0, 1), x)
  expect_identical(unname(res$mark_sum[1, 1]), 0)
  expect_identical(1 / unname(res$mark_sum[1, 1]), Inf)
  empty <- exact_cells(0.5, c(0, 1), 0)
  expect_identical(res$exact, empty$exact)
})

test_that("many cells, each with values far apart, sum exactly on small and large grids", {
  set.seed(22)
  n <- 60000
  x <- runif(n) * 10^sample(c(-250, 0, 250), n, replace = TRUE) * sample(c(-1, 1), n, replace = TRUE)
  covar <- runif(n, 0, 100)
  for (n_grid in c(50, 1500, 5000)) {
    grid <- seq(0, 100, length.out = n_grid)
    res <- exact_cells(covar, grid, cbind(x, abs(x)))
    expect_identical(unname(res$mark_sum), reference_cell_sums(covar, grid, cbind(x, abs(x))),
                     info = n_grid)
  }
})
