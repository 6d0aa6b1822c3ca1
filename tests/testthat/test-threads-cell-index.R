# cell_index() splits in-memory values into blocks across threads: every
# thread count gives the same cells. (The thread-sanitizer stage's
# self-test runs this file alone.)

test_that("cell_index() gives the same cells on every thread count", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  set.seed(17)
  grid <- sort(c(round(runif(300, -50, 50), 1), 0, 0))
  n <- 1e6 + 17  # many blocks, the last one short
  x <- sample(c(grid, runif(500, -60, 60), -Inf, Inf, NA, NaN), n, replace = TRUE)
  xi <- suppressWarnings(as.integer(round(x)))
  want <- findInterval(x, grid[-1]) + 1L
  want[is.na(x)] <- NA
  want_i <- findInterval(xi, grid[-1]) + 1L
  want_i[is.na(xi)] <- NA
  # a compact sequence is read by regions on one thread, whatever is asked
  seq_x <- seq_len(n)
  for (threads in thread_counts(8)) {
    label <- paste(threads, "threads")
    expect_identical(cell_index(x, grid, threads = threads), want, label = label)
    expect_identical(cell_index(xi, grid, threads = threads), want_i, label = paste(label, "integer x"))
    expect_identical(cell_index(seq_x, grid, threads = threads), findInterval(seq_x, grid[-1]) + 1L,
                     label = paste(label, "compact x"))
  }
  expect_false(is_expanded(seq_x))
  for (threads in list(0, 1.5, NA, "2")) {
    expect_kelvo_error(cell_index(x, grid, threads = threads), "threads", "cell_index",
                       label = deparse(threads))
  }
})
