# cell_index(): the cell of every value, as findInterval() finds it.

test_that("cell_index() equals findInterval(x, grid[-1]) + 1 with NA for NA and NaN", {
  set.seed(4)
  grids <- list(
    c(0, 10, 20, 30),
    c(5, 7),
    c(1, 2, 2, 3, 4),
    c(1, 1, 2, 3),
    c(1, 2, 3, 3),
    c(-Inf, 0, 1, Inf),
    sort(round(runif(300, -50, 50))),
    seq(0, 1, length.out = 1e4)
  )
  for (k in seq_along(grids)) {
    grid <- grids[[k]]
    x <- c(sample(c(grid, runif(200, -60, 60)), 5000, replace = TRUE), -Inf, Inf, NA, NaN, -0, 0)
    want <- findInterval(x, grid[-1]) + 1L
    want[is.na(x)] <- NA
    expect_identical(cell_index(x, grid), want, label = paste("grid", k))
    xi <- suppressWarnings(as.integer(round(x)))
    want_i <- findInterval(xi, grid[-1]) + 1L
    want_i[is.na(xi)] <- NA
    expect_identical(cell_index(xi, grid), want_i, label = paste("integer x, grid", k))
  }
  # the rule's own examples
  expect_identical(cell_index(c(-5, 0, 9.99, 10, 19.99, 20, 29.99, 30, 1e9), c(0, 10, 20, 30)),
                   c(1L, 1L, 1L, 2L, 2L, 3L, 3L, 4L, 4L))
  expect_identical(cell_index(2, c(1, 2, 2, 3, 4)), 3L)
  expect_identical(cell_index(1, c(1, 1, 2, 3)), 2L)
  expect_identical(cell_index(c(3, 2.5), c(1, 2, 3, 3)), c(4L, 2L))
})

test_that("cell_index() gives the cells that cell_sums() sums into", {
  set.seed(9)
  case <- random_sums_case(FALSE, n_rows = 3000, n_cols = 1, valid = TRUE)$args
  cells <- cell_index(case$covar, case$grid)
  got <- cell_sums(case$covar, case$grid, case$mark, case$count)
  n <- length(case$grid)
  expect_identical(as.vector(got$count_sum),
                   vapply(seq_len(n), function(k) {
                     counts <- case$count[cells == k]
                     if (anyNA(counts)) NA_integer_ else sum(counts)
                   }, integer(1)))
})

test_that("cell_index() keeps names, drops other attributes and reads x in place", {
  x <- c(a = 1, b = 15, c = NA)
  expect_identical(cell_index(x, c(0, 10, 20)), c(a = 1L, b = 2L, c = NA))
  expect_identical(cell_index(structure(c(5, 15), foo = "bar"), c(0, 10)), c(1L, 2L))
  expect_identical(cell_index(double(0), c(0, 10)), integer(0))
  # compact sequences, longer than a block of values, are read without
  # being expanded
  n <- 100000L
  seq_int <- seq_len(n)
  expect_identical(cell_index(seq_int, c(0, 10, 50000.5)), findInterval(seq_int, c(10, 50000.5)) + 1L)
  seq_dbl <- as.double(seq_len(n))
  expect_identical(cell_index(seq_dbl, c(0, 99999)), c(rep(1L, n - 2), 2L, 2L))
  expect_false(is_expanded(seq_int))
  expect_false(is_expanded(seq_dbl))
  compact_grid <- as.double(0:10)
  expect_identical(cell_index(c(-1, 0.5, 3, 10, 11), compact_grid), c(1L, 1L, 4L, 11L, 11L))
  expect_false(is_expanded(compact_grid))
})

test_that("cell_index() refuses what it cannot place with a kelvo_error naming the argument", {
  cases <- list(
    list(call = quote(cell_index(c(1, 2), c(10, 0))), arg = "grid", text = "non-decreasing"),
    list(call = quote(cell_index(c(1, 2), c(0, NA))), arg = "grid", text = "NA"),
    list(call = quote(cell_index(c(1, 2), 5)), arg = "grid", text = "at least 2"),
    list(call = quote(cell_index(c(1, 2), "a")), arg = "grid", text = "numeric"),
    list(call = quote(cell_index("1", c(0, 1))), arg = "x", text = "numeric vector, not character"),
    list(call = quote(cell_index(factor(1), c(0, 1))), arg = "x", text = "a factor"),
    list(call = quote(cell_index(matrix(1, 2, 2), c(0, 1))), arg = "x", text = "an array"),
    list(call = quote(cell_index(TRUE, c(0, 1))), arg = "x", text = "logical"),
    list(call = quote(cell_index(grid = c(0, 1))), arg = "x", text = "missing"),
    list(call = quote(cell_index(1)), arg = "grid", text = "missing")
  )
  for (case in cases) {
    err <- expect_kelvo_error(eval(case$call), case$arg, "cell_index", label = deparse(case$call))
    expect_match(conditionMessage(err), case$text, fixed = TRUE, label = deparse(case$call))
  }
})
