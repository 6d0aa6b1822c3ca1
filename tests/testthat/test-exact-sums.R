test_that("the reference itself rounds hard cases right", {
  expect_identical(reference_sum(c(1e16, 1, -1e16)), 1)
  expect_identical(reference_sum(c(1, 2^-53)), 1)               # tie, to even
  expect_identical(reference_sum(c(1, 2^-53, 2^-105)), 1 + 2^-52) # just above the tie
  expect_identical(reference_sum(c(1 + 2^-52, 2^-53)), 1 + 2^-51) # tie, to even upwards
  expect_identical(reference_sum(c(2^-1074, 2^-1074)), 2^-1073)
  expect_identical(reference_sum(c(.Machine$double.xmax, .Machine$double.xmax)), Inf)
})

test_that("exact sums are the correctly rounded sums of each cell and column", {
  grid <- c(0, 1, 2, 3)
  for (seed in 1:3) {
    x <- hard_values(3000, seed)
    covar <- runif(length(x), -1, 4)
    mark <- cbind(x, -x, x * 2^-1000, x * 2^700, rev(x))
    res <- exact_cells(covar, grid, mark)
    expect_identical(unname(res$mark_sum), reference_cell_sums(covar, grid, mark))
  }
})

test_that("ties at half an ulp round to even, and tiny values decide them", {
  grid <- c(0, 1)
  cases <- list(
    list(x = c(1, 2^-53), want = 1),
    list(x = c(1 + 2^-52, 2^-53), want = 1 + 2^-51),
    list(x = c(1, 2^-53, 2^-1074), want = 1 + 2^-52),
    list(x = c(1, 2^-53, 2^-100), want = 1 + 2^-52),                    # in the digit below the round bit's
    list(x = c(1, 2^-53, -2^-1074), want = 1),
    list(x = c(-1, -2^-53), want = -1),
    list(x = c(2^1023, 2^1023), want = Inf),
    list(x = c(-2^1023, -2^1023), want = -Inf),
    list(x = c(.Machine$double.xmax, 2^970), want = Inf),                # the tie above it
    list(x = c(.Machine$double.xmax, 2^970, -2^-1074), want = .Machine$double.xmax),
    list(x = c(2^1023, 2^1023, -2^1023), want = 2^1023),                # beyond, and back
    list(x = c(3 * 2^-1074, -2^-1074), want = 2^-1073),
    list(x = c(2^-1022, -2^-1074), want = 2^-1022 - 2^-1074),
    list(x = c(1e300, 1e-300, -1e300), want = 1e-300),
    list(x = c(0, -0), want = 0)
  )
  for (case in cases) {
    res <- exact_cells(rep(0.5, length(case$x)), grid, case$x)
    expect_identical(unname(res$mark_sum[1, 1]), case$want, info = paste(case$x, collapse = ", "))
    expect_identical(unname(res$mark_sum[1, 1]), reference_sum(case$x))
  }
})

test_that("special values: NA first, then NaN or both infinities, then one infinity", {
  cases <- list(
    list(x = c(1, NA, NaN, Inf), want = NA_real_),
    list(x = c(NaN, NA), want = NA_real_),
    list(x = c(1, NaN), want = NaN),
    list(x = c(Inf, -Inf, 1), want = NaN),
    list(x = c(Inf, 1e308, -1e308), want = Inf),
    list(x = c(-Inf, 5), want = -Inf),
    # a value far from the first moves the cell to a full accumulator
    list(x = c(1, NA, 1e300), want = NA_real_),
    list(x = c(1, -Inf, 1e-300), want = -Inf)
  )
  # few cells take bin windows, many take digit windows
  for (grid in list(c(0, 1), seq(0, 5000))) {
    for (case in cases) {
      for (order in list(seq_along(case$x), rev(seq_along(case$x)))) {
        x <- case$x[order]
        res <- exact_cells(rep(0.5, length(x)), grid, x)
        expect_identical(unname(res$mark_sum[1, 1]), case$want,
                         info = paste(length(grid), "points:", paste(x, collapse = ", ")))
      }
    }
  }
  grid <- c(0, 1)
  # NA is R's NA, not just any NaN
  res <- exact_cells(c(0.5, 0.5), grid, c(1, NA))
  expect_true(is.na(unname(res$mark_sum[1, 1])) && !is.nan(unname(res$mark_sum[1, 1])))
})

test_that("exact sums do not depend on row order, chunks through init, or partitions", {
  set.seed(11)
  x <- hard_values(2000, 4)
  n <- length(x)
  covar <- sample(c(runif(n - 3, -1, 11), NA, 5, 10))
  grid <- 0:10
  mark <- cbind(a = x, b = x^2 * sign(x), c = round(x))
  count <- matrix(sample(0:3, 3 * n, TRUE), n, 3, dimnames = list(NULL, colnames(mark)))
  whole <- cell_sums(covar, grid, mark, count, exact = TRUE, na.rm = TRUE)
  expect_identical(unname(whole$mark_sum), reference_cell_sums(covar[!is.na(covar)], grid,
                                                               mark[!is.na(covar), ]))

  o <- sample(n)
  shuffled <- cell_sums(covar[o], grid, mark[o, ], count[o, ], exact = TRUE, na.rm = TRUE)
  expect_identical(shuffled$mark_sum, whole$mark_sum)
  expect_identical(shuffled$exact, whole$exact)

  split_rows <- split(seq_len(n), sample(1:5, n, TRUE))
  acc <- NULL
  for (rows in split_rows) {
    acc <- cell_sums(covar[rows], grid, mark[rows, ], count[rows, ], init = acc, exact = TRUE,
                     na.rm = TRUE)
  }
  expect_identical(acc, whole)

  parts <- lapply(split_rows, function(rows) {
    cell_sums(covar[rows], grid, mark[rows, ], count[rows, ], exact = TRUE, na.rm = TRUE)
  })
  expect_identical(do.call(combine_cells, unname(parts)), whole)
  expect_identical(do.call(combine_cells, unname(rev(parts))), whole)
  # a partial with no rows at all changes nothing
  empty <- cell_sums(double(0), grid, mark[0, ], count[0, ], exact = TRUE)
  expect_identical(combine_cells(empty, whole), whole)
})

test_that("windows that must grow into full accumulators give the same sums", {
  # many cells and values whose exponents jump far apart within one cell
  set.seed(3)
  n <- 40000
  covar <- runif(n, 0, 100)
  x <- ifelse(runif(n) < 0.01, 1e200, 1) * rnorm(n) * ifelse(runif(n) < 0.01, 1e-250, 1)
  grid <- seq(0, 100, length.out = 200)
  res <- exact_cells(covar, grid, x)
  expect_identical(unname(res$mark_sum), reference_cell_sums(covar, grid, x))
})

test_that("a partial survives saveRDS() and readRDS() and continues exactly", {
  x <- hard_values(1000, 9)
  covar <- runif(length(x), 0, 3)
  grid <- c(0, 1, 2)
  first <- seq_len(500)
  part <- exact_cells(covar[first], grid, x[first])
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(part, file)
  back <- readRDS(file)
  expect_identical(back, part)
  continued <- exact_cells(covar[-first], grid, x[-first], init = back)
  expect_identical(continued, exact_cells(covar, grid, x))
  # the state is plain R storage
  expect_type(part$exact$header, "integer")
  expect_type(part$exact$digits, "integer")
  expect_null(attributes(part$exact$digits))
})

test_that("the exact state stays compact", {
  set.seed(5)
  n <- 1e5
  res <- exact_cells(runif(n, 0, 100), seq(0, 100, length.out = 101), matrix(runif(2 * n), n))
  per_cell <- as.numeric(object.size(res$exact$digits)) / length(res$mark_sum)
  expect_lte(length(res$exact$digits) / length(res$mark_sum), 4)
  expect_lte(per_cell, 20)
})

test_that("init without a state is taken as values; exact = FALSE continues from the rounded sums", {
  grid <- c(0, 1)
  ordered <- cell_sums(c(0.5, 0.5), grid, c(1e16, 1), 1:2)  # 1e16 + 1 rounds to 1e16
  expect_identical(unname(ordered$mark_sum[1, 1]), 1e16)
  res <- cell_sums(0.5, grid, -1e16, 1L, init = ordered, exact = TRUE)
  expect_identical(unname(res$mark_sum[1, 1]), 0)
  exact <- cell_sums(c(0.5, 0.5), grid, c(1e16, 1), 1:2, exact = TRUE)
  expect_identical(cell_sums(0.5, grid, -1e16, 1L, init = exact, exact = TRUE)$mark_sum[[1]], 1)
  plain <- cell_sums(0.5, grid, -1e16, 1L, init = exact)
  expect_identical(unname(plain$mark_sum[1, 1]), 0)
  expect_null(plain$exact)
  expect_identical(unname(plain$count_sum[1, 1]), 4L)
})

test_that("exact sums per entry count the entries and continue exactly", {
  grid <- c(0, 10, 20)
  covar <- cbind(c(5, 15, 25, NA), c(15, 15, 5, 5))
  mark <- cbind(c(1, 1, 0, 1), c(1, 1, 2, 1))
  count <- cbind(c(1L, 2L, 3L, 4L), c(5L, 6L, 7L, 8L))
  ordered <- cell_sums_td(covar, grid, mark, count, na.rm = TRUE)
  exact <- cell_sums_td(covar, grid, mark, count, na.rm = TRUE, exact = TRUE)
  expect_identical(exact$mark_sum, ordered$mark_sum)
  expect_identical(exact$count_sum, ordered$count_sum)
  # 2^53 + 1 + 1 is exact, where ordered addition loses both ones
  big <- cell_sums(5, grid, 2^53, 1L, exact = TRUE)
  res <- cell_sums_td(cbind(c(5, 5)), grid, cbind(c(1, 1)), cbind(c(1L, 1L)), init = big, exact = TRUE)
  expect_identical(unname(res$mark_sum[1, 1]), 2^53 + 2)
})

test_that("exact and ordered sums agree on counts and reports, and `exact` is checked", {
  set.seed(2)
  covar <- c(runif(100, -1, 3), NaN)
  mark <- matrix(rnorm(202), 101)
  count <- matrix(sample(0:5, 202, TRUE), 101)
  a <- cell_sums(covar, 0:2, mark, count, na.rm = TRUE)
  b <- cell_sums(covar, 0:2, mark, count, na.rm = TRUE, exact = TRUE)
  expect_identical(b$count_sum, a$count_sum)
  expect_equal(b$mark_sum, a$mark_sum)
  expect_error(cell_sums(covar, 0:2, mark, count, exact = TRUE), class = "kelvo_error")
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1)) {
    expect_error(cell_sums(1, 0:1, 1, 1L, exact = bad), "`exact` must be TRUE or FALSE",
                 class = "kelvo_error")
  }
  expect_warning(cell_sums(c(1, 1), 0:1, c(1, 1), c(.Machine$integer.max, 1L), exact = TRUE),
                 class = "kelvo_warning")
})

test_that("a damaged exact state in init is refused, never trusted", {
  res <- exact_cells(c(0.5, 1.5), 0:1, c(1, 2))
  damaged <- list(
    function(x) { x$exact$digits <- c(x$exact$digits, 1L); x },
    function(x) { x$exact$header[1] <- 200L * 256L; x },
    function(x) { x$exact$header <- x$exact$header[-1]; x },
    function(x) { x$exact$digits <- as.double(x$exact$digits); x },
    function(x) { x$exact <- list(1L); x },
    function(x) { x$exact$header[1] <- -1L; x }
  )
  for (damage in damaged) {
    bad <- damage(res)
    expect_error(exact_cells(0.5, 0:1, 1, init = bad), "exact state", class = "kelvo_error")
    expect_error(combine_cells(bad, res), "exact state", class = "kelvo_error")
  }
})

test_that("math.fsum agrees, where python3 is present", {
  python <- Sys.which("python3")
  skip_if(!nzchar(python), "python3 is not installed")
  x <- hard_values(2000, 21)
  file <- tempfile()
  on.exit(unlink(file))
  writeLines(sprintf("%a", x), file)
  code <- sprintf("import math; print(math.fsum(float.fromhex(l) for l in open('%s')).hex())", file)
  out <- system2(python, c("-c", shQuote(code)), stdout = TRUE)
  fsum <- as.numeric(sub("p", "p", out))  # R reads C99 hex floats
  res <- exact_cells(rep(0.5, length(x)), 0:1, x)
  expect_identical(unname(res$mark_sum[1, 1]), fsum)
})
