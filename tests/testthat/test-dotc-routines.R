# The .C routines RPA_ti and RPA_td.

# Cell of one value: run RPA_ti on one row and see which cell got it.
cell_of <- function(value, grid) {
  res <- run_sums("RPA_ti", value, grid, matrix(1), 1L)
  hit <- which(res$mark_sum == 1)
  if (length(hit) == 0) NA_integer_ else hit - 1L
}

test_that("the cell rule places values as stated, ties going up", {
  cases <- list(
    list(grid = c(0, 10, 20, 30), value = c(-5, 0, 9.99, 10, 19.99, 20, 29.99, 30, 1e9),
         cell = c(0, 0, 0, 1, 1, 2, 2, 3, 3)),
    list(grid = c(3, 7), value = c(-Inf, 6.999, 7, Inf), cell = c(0, 0, 1, 1)),
    list(grid = c(1, 2, 2, 3, 4), value = c(2, 1.5, 3), cell = c(2, 0, 3)),
    list(grid = c(1, 1, 2, 3), value = c(1, 0.5), cell = c(1, 0)),
    list(grid = c(1, 2, 3, 3), value = c(3, 2.5, 2), cell = c(3, 1, 1)),
    list(grid = c(0, 10, 20), value = c(-Inf, Inf, -0, 0), cell = c(0, 2, 0, 0)),
    list(grid = c(-1, 0, 1), value = c(-0, 0), cell = c(1, 1)),
    # grid[0] is never looked at
    list(grid = c(100, 10, 20), value = c(5, 15, 25), cell = c(0, 1, 2)),
    list(grid = c(NaN, 10, 20), value = c(5, 15), cell = c(0, 1)),
    list(grid = c(-Inf, 0, Inf), value = c(-Inf, -1, 0, 1e308, Inf), cell = c(0, 0, 1, 1, 2)),
    # a single point takes everything; NaN goes nowhere
    list(grid = 5, value = c(-Inf, 0, 5, 10), cell = c(0, 0, 0, 0)),
    list(grid = c(0, 10, 20), value = NaN, cell = NA),
    # out of order: the first matching k of the scan; with NaN in the grid
    # the scan can find none
    list(grid = c(0, 10, 30, 20, 40), value = c(15, 25, 35, 5, 45), cell = c(1, 1, 3, 0, 4)),
    list(grid = c(0, 10, NaN, 30), value = c(15, 5, 30), cell = c(NA, 0, 3))
  )
  for (case in cases) {
    got <- vapply(case$value, cell_of, integer(1), grid = case$grid)
    expect_identical(got, as.integer(case$cell), label = paste("grid", deparse(case$grid)))
  }
})

test_that("RPA_ti sums each row's entries into the row's cell, every column", {
  res <- run_sums("RPA_ti", c(5, 10, 25, 30), c(0, 10, 20), matrix(1, 4, 2),
                  c(1L, 0L, 1L, 1L, 0L, 1L, 0L, 0L))
  expect_identical(res$mark_sum, c(1, 1, 2, 1, 1, 2))
  expect_identical(res$count_sum, c(1L, 0L, 2L, 0L, 1L, 0L))

  # incoming values are added to, marks of 0 still add their count
  res <- run_sums("RPA_ti", c(5, 15), c(0, 10, 20), c(0, -2.5), c(3L, 4L),
                  mark_sum = c(1, 2, 3), count_sum = c(10L, 20L, 30L))
  expect_identical(res$mark_sum, c(1, -0.5, 3))
  expect_identical(res$count_sum, c(13L, 24L, 30L))

  # additions go onto the running value in row order: 1e16 + 1 rounds away
  res <- run_sums("RPA_ti", c(1, 1, 1), c(0, 10), c(1e16, 1, -1e16), c(0L, 0L, 0L))
  expect_identical(res$mark_sum, c(0, 0))
})

test_that("RPA_td sums only entries marked exactly 1, each in its own cell", {
  res <- run_sums("RPA_td", c(5, 15, 25), c(0, 10, 20), matrix(c(1, 1, 0), 1), c(1L, 1L, 1L))
  expect_identical(res$mark_sum, c(1, 0, 0, 0, 1, 0, 0, 0, 0))
  expect_identical(res$count_sum, c(1L, 0L, 0L, 0L, 1L, 0L, 0L, 0L, 0L))

  marks <- c(1, 2, 0, NaN, 1 + 2^-52, -1, 1)
  res <- run_sums("RPA_td", c(5, 5, 5, 5, 5, 5, NaN), c(0, 10), marks, rep(7L, 7))
  expect_identical(res$mark_sum, c(1, 0))
  expect_identical(res$count_sum, c(7L, 0L))

  # skipped entries do not read covar or count: NaN and NA there are harmless
  res <- run_sums("RPA_td", c(NaN, 15), c(0, 10, 20), c(0, 1), c(NA, 2L))
  expect_identical(res$mark_sum, c(0, 1, 0))
  expect_identical(res$count_sum, c(0L, 2L, 0L))
})

test_that("empty and degenerate sizes change nothing", {
  init_m <- c(1.5, 2.5, 3.5)
  init_c <- c(1L, 2L, 3L)
  for (routine in c("RPA_ti", "RPA_td")) {
    for (size in list(c(rows = 0, cols = 1, grid = 3), c(rows = -3, cols = 1, grid = 3),
                      c(rows = 2, cols = 0, grid = 3), c(rows = 2, cols = -1, grid = 3),
                      c(rows = 2, cols = 1, grid = 0), c(rows = 2, cols = 1, grid = -2))) {
      res <- run_sums(routine, c(5, 15), c(0, 10, 20), c(1, 1), c(1L, 1L), init_m, init_c,
                      n_rows = size[["rows"]], n_cols = size[["cols"]], n_grid = size[["grid"]])
      expect_identical(res, list(mark_sum = init_m, count_sum = init_c),
                       label = paste(routine, paste(size, collapse = "/")))
    }
  }
})

test_that("count sums follow R's integer arithmetic", {
  big <- .Machine$integer.max
  cases <- list(
    list(count = c(1L, NA, 1L), init = 0L, sum = NA_integer_),
    list(count = c(big - 1L, 1L), init = 0L, sum = big),
    list(count = c(big, 1L), init = 0L, sum = NA_integer_),
    # once NA, it stays NA even when a later value would bring it back
    list(count = c(big, 1L, -5L), init = 0L, sum = NA_integer_),
    list(count = c(-big, -1L), init = 0L, sum = NA_integer_),
    list(count = 1L, init = NA_integer_, sum = NA_integer_),
    list(count = c(5L, -3L), init = big - 1L, sum = NA_integer_)
  )
  for (case in cases) {
    for (routine in c("RPA_ti", "RPA_td")) {
      n <- length(case$count)
      res <- run_sums(routine, rep(1, n), c(0, 10), rep(1, n), case$count,
                      count_sum = c(case$init, 0L))
      expect_identical(res$count_sum[1], case$sum, label = paste(routine, deparse(case$count)))
    }
  }
})

test_that("both routines agree with a findInterval() model on random sorted grids", {
  set.seed(20261222)
  for (trial in 1:150) {
    n_grid <- sample(c(1:6, 20, 200), 1)
    grid <- sort(round(runif(n_grid, -10, 10), sample(0:2, 1)))
    if (n_grid > 3 && runif(1) < 0.3) grid[c(1, n_grid)] <- c(-Inf, Inf)
    n_rows <- sample(0:40, 1)
    n_cols <- sample(1:3, 1)
    pool <- c(grid, grid, runif(10, -12, 12), -Inf, Inf, -0)
    covar_td <- sample(pool, n_rows * n_cols, replace = TRUE)
    covar_ti <- covar_td[seq_len(n_rows)]
    mark <- matrix(sample(c(1, 1, 1, 0, 2, runif(3)), n_rows * n_cols, replace = TRUE), n_rows)
    count <- sample(c(-3:5, NA), n_rows * n_cols, replace = TRUE)
    expect_identical(run_sums("RPA_ti", covar_ti, grid, mark, count),
                     model_sums(covar_ti, grid, mark, count), label = paste("ti trial", trial))
    expect_identical(run_sums("RPA_td", covar_td, grid, mark, count),
                     model_sums(covar_td, grid, mark, count, per_entry = TRUE),
                     label = paste("td trial", trial))
  }
})

test_that("sums equal the reference loop bit for bit, out-of-order grids included", {
  set.seed(7)
  for (trial in 1:60) {
    n_grid <- sample(c(2, 3, 10, 50, 3000), 1)
    grid <- sort(runif(n_grid, 0, 100))
    if (trial %% 3 == 0) grid <- sample(grid)
    if (trial %% 5 == 0) grid[sample(n_grid, 1)] <- NaN
    n_rows <- sample(c(1, 100, 5000), 1)
    n_cols <- sample(1:4, 1)
    covar <- runif(n_rows * n_cols, -5, 105)
    covar[sample(length(covar), 3, replace = TRUE)] <- c(NaN, grid[1], grid[n_grid])
    mark <- matrix(sample(c(1, 1, rnorm(5)), n_rows * n_cols, replace = TRUE), n_rows)
    count <- sample(0:3, n_rows * n_cols, replace = TRUE)
    init <- list(mark_sum = rnorm(n_grid * n_cols), count_sum = sample(0:9, n_grid * n_cols, TRUE))
    for (per_entry in c(FALSE, TRUE)) {
      cv <- if (per_entry) covar else covar[seq_len(n_rows)]
      expect_identical(
        run_sums(if (per_entry) "RPA_td" else "RPA_ti", cv, grid, mark, count, init$mark_sum, init$count_sum),
        literal_sums(per_entry, cv, grid, mark, count, init$mark_sum, init$count_sum),
        label = paste("trial", trial, "per_entry", per_entry)
      )
    }
  }
})
