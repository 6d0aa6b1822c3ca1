test_that("combine_cells() adds counts as R integers and marks in argument order", {
  grid <- c(0, 10, 20)
  a <- cell_sums(c(5, 15), grid, cbind(x = c(0.1, 0.2)), cbind(x = c(1L, 2L)))
  b <- cell_sums(c(5, 25), grid, cbind(x = c(0.3, 1e16)), cbind(x = c(NA, 3L)))
  c <- cell_sums(c(25), grid, cbind(x = 1), cbind(x = 4L))
  res <- combine_cells(a, b, c)
  expect_s3_class(res, "kelvo_cells")
  expect_identical(res$mark_sum, a$mark_sum + b$mark_sum + c$mark_sum)
  expect_identical(unname(res$count_sum[, 1]), c(NA, 2L, 7L))
  expect_identical(dimnames(res$count_sum), dimnames(a$count_sum))
  expect_null(res$exact)
  # ordered partials: deterministic, but in general not one pass
  expect_identical(unname(combine_cells(c, b)$mark_sum[3, 1]), 1 + 1e16)
  expect_identical(combine_cells(a), a)
})

test_that("count overflow in combine_cells() gives NA and the warning", {
  grid <- c(0, 1)
  big <- cell_sums(c(0.5, 1.5), grid, c(1, 1), c(.Machine$integer.max, 1L))
  one <- cell_sums(0.5, grid, 1, 1L)
  expect_warning(res <- combine_cells(big, one), "integer range", class = "kelvo_warning")
  expect_identical(unname(res$count_sum[, 1]), c(NA, 1L))
  neg <- cell_sums(0.5, grid, 1, -.Machine$integer.max)
  expect_warning(res <- combine_cells(neg, neg), class = "kelvo_warning")
  expect_identical(unname(res$count_sum[1, 1]), NA_integer_)
  # the ends of the range are still in it
  for (end in c(1L, -1L)) {
    near <- cell_sums(0.5, grid, 1, end * (.Machine$integer.max - 1L))
    expect_no_warning(res <- combine_cells(near, cell_sums(0.5, grid, 1, end)))
    expect_identical(unname(res$count_sum[1, 1]), end * .Machine$integer.max)
  }
})

test_that("mixing exact and ordered partials gives ordered sums without a state", {
  grid <- c(0, 1)
  exact <- cell_sums(c(0.5, 0.5), grid, c(1e16, 1), 1:2, exact = TRUE)
  ordered <- cell_sums(0.5, grid, -1e16, 1L)
  res <- combine_cells(exact, ordered)
  expect_null(res$exact)
  expect_identical(res$mark_sum, exact$mark_sum + ordered$mark_sum)
  expect_identical(unname(res$count_sum[1, 1]), 4L)
})

test_that("combine_cells() refuses what does not fit together", {
  grid <- c(0, 10, 20)
  a <- cell_sums(c(5, 15), grid, cbind(x = 1:2, y = 3:4), cbind(x = 1:2, y = 1:2))
  cases <- list(
    list(args = list(), msg = "at least one"),
    list(args = list(a, 1), msg = "`..2` must be a \"kelvo_cells\" result"),
    list(args = list(list(grid = grid)), msg = "`..1` must be a \"kelvo_cells\""),
    list(args = list(a, cell_sums(5, c(0, 10, 30), cbind(x = 1, y = 1), cbind(x = 1L, y = 1L))),
         msg = "different grid"),
    list(args = list(a, cell_sums(5, grid, cbind(x = 1), cbind(x = 1L))), msg = "shape 3 x 1"),
    list(args = list(a, cell_sums(5, grid, cbind(x = 1, z = 1), cbind(x = 1L, z = 1L))),
         msg = "other column names"),
    list(args = list(a, cell_sums(5, grid, cbind(1, 1), cbind(1L, 1L))), msg = "other column names"),
    list(args = list(a, structure(list(grid = grid, mark_sum = 1, count_sum = 1L),
                                  class = "kelvo_cells")), msg = "not a valid")
  )
  for (case in cases) {
    expect_error(do.call(combine_cells, case$args), case$msg, fixed = TRUE, class = "kelvo_error")
  }
  # the caller's objects are left as they were
  before <- a
  try(combine_cells(a, 1), silent = TRUE)
  expect_identical(a, before)
})

test_that("a PSOCK cluster of two workers gives the sums of one call", {
  # Workers are fresh R processes, which cannot load a sanitizer build.
  skip_if(nzchar(Sys.getenv("KELVO_SANITIZED")), "sanitizer build")
  set.seed(8)
  n <- 20000
  covar <- runif(n, 0, 100)
  mark <- cbind(a = rnorm(n) * 10^sample(-20:20, n, TRUE), b = rexp(n))
  count <- matrix(1L, n, 2, dimnames = list(NULL, c("a", "b")))
  grid <- seq(0, 100, by = 5)
  whole <- cell_sums(covar, grid, mark, count, exact = TRUE)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib) {
    .libPaths(c(lib, .libPaths()))
    library(kelvo)
  }, .libPaths())
  parts <- split(seq_len(n), rep(1:4, length.out = n))
  partials <- parallel::parLapply(cl, parts, function(rows, covar, grid, mark, count) {
    kelvo::cell_sums(covar[rows], grid, mark[rows, ], count[rows, ], exact = TRUE)
  }, covar = covar, grid = grid, mark = mark, count = count)
  expect_identical(do.call(combine_cells, unname(partials)), whole)
})

test_that("chunks read from an SQLite file through init give the sums of one call", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  set.seed(9)
  n <- 5000
  data <- data.frame(age = runif(n, 20, 80), exposure = runif(n) * 10^sample(-5:5, n, TRUE),
                     deaths = rbinom(n, 1, 0.1))
  file <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), file)
  on.exit({
    DBI::dbDisconnect(con)
    unlink(file)
  })
  DBI::dbWriteTable(con, "people", data)
  grid <- seq(20, 80, by = 10)
  res <- DBI::dbSendQuery(con, "SELECT age, exposure, deaths FROM people")
  acc <- NULL
  while (!DBI::dbHasCompleted(res)) {
    chunk <- DBI::dbFetch(res, n = 1234)
    acc <- cell_sums(chunk$age, grid, chunk["exposure"], chunk["deaths"], init = acc, exact = TRUE)
  }
  DBI::dbClearResult(res)
  whole <- cell_sums(data$age, grid, data["exposure"], data["deaths"], exact = TRUE)
  expect_identical(acc, whole)
})
