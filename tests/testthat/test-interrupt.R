# An interrupt stops a long call, threads or not, in a child R process: the
# call ends with R's interrupt condition, and the process goes on working.
# Data in memory is summed too fast to be caught in the act, so the call is
# made long with compact sequences of a billion entries, which take no
# memory: they are read a region at a time, each region summed by the
# kernels on the threads asked for, for several seconds in all.
#
# A lopsided call is one kernel call on data in memory whose first column
# is summed in a fraction of a second and whose second takes seconds (its
# covariates, spread over a large grid, send each lookup to memory): the
# calling thread sums the first and then waits for the other thread, and
# the interrupt comes while it waits.

interrupted_call <- function(per_entry, threads, n_cols, lopsided = FALSE) {
  started <- tempfile()
  child <- callr::r_bg(function(per_entry, threads, n_cols, lopsided, started) {
    library(kelvo)
    if (lopsided) {
      n_rows <- 6e6
      grid <- c(seq(0, 1, length.out = 2e6), 1e300)
      covar <- c(rep(0.5, n_rows), runif(n_rows))
    } else {
      n_rows <- 1e9 / n_cols
      grid <- c(0, 10, 1e6, 3e9)
      covar <- as.double(seq_len(if (per_entry) n_rows * n_cols else n_rows))
    }
    mark <- if (lopsided) rep(1, n_rows * n_cols) else as.double(seq_len(n_rows * n_cols))
    count <- if (lopsided) rep(1L, n_rows * n_cols) else seq_len(n_rows * n_cols)
    small <- cell_sums(c(5, 15), c(0, 10, 20), c(1, 2), c(1L, 1L))
    outcome <- tryCatch({
      file.create(started)
      .Call("kelvo_cell_sums", covar, grid, mark, count, c(n_rows, n_cols), per_entry, NULL, NULL,
            list(NULL, NULL), as.integer(threads), PACKAGE = "kelvo")
      "finished"
    }, interrupt = function(e) "interrupted")
    gc()
    list(outcome = outcome,
         after = identical(cell_sums(c(5, 15), c(0, 10, 20), c(1, 2), c(1L, 1L)), small))
  }, args = list(per_entry = per_entry, threads = threads, n_cols = n_cols, lopsided = lopsided,
                 started = started))
  on.exit(child$kill(), add = TRUE)
  waited <- 0
  while (!file.exists(started) && child$is_alive() && waited < 120) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  # a lopsided call's first column is done by then
  Sys.sleep(if (lopsided) 1 else 0.5)
  child$interrupt()
  child$wait(60000)  # a generous limit: the call stops within a fraction of a second
  alive <- child$is_alive()
  # an interrupt that R meets only after the call returned ends the child's
  # function instead: its error stands in for the result
  list(alive = alive, result = if (!alive) tryCatch(child$get_result(), error = conditionMessage))
}

test_that("an interrupt stops a long call on one thread or several", {
  skip_on_os("windows")
  skip_if(sanitized_build())
  skip_if_not_installed("callr")
  cases <- list(list(per_entry = FALSE, threads = 1, n_cols = 2),
                list(per_entry = FALSE, threads = 2, n_cols = 2),
                list(per_entry = TRUE, threads = 1, n_cols = 2),
                list(per_entry = TRUE, threads = 2, n_cols = 2),
                list(per_entry = TRUE, threads = 2, n_cols = 1),
                list(per_entry = TRUE, threads = 2, n_cols = 2, lopsided = TRUE))
  for (case in cases) {
    lopsided <- isTRUE(case$lopsided)
    label <- paste(if (case$per_entry) "per entry" else "per row", case$threads, "threads",
                   case$n_cols, "columns", if (lopsided) "lopsided")
    run <- interrupted_call(case$per_entry, case$threads, case$n_cols, lopsided)
    expect_false(run$alive, label = label)
    expect_identical(run$result, list(outcome = "interrupted", after = TRUE), label = label)
  }
})
