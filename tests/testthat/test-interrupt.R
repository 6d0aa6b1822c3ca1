# An interrupt stops a long call, threads or not, in a child R process: the
# call ends with R's interrupt condition, and the process goes on working.
# Data in memory is summed too fast to be caught in the act, so the call is
# made long with compact sequences of a billion entries, which take no
# memory: they are read a region at a time, each region summed by the
# kernels on the threads asked for, for several seconds in all.

interrupted_call <- function(per_entry, threads, n_cols) {
  started <- tempfile()
  child <- callr::r_bg(function(per_entry, threads, n_cols, started) {
    library(kelvo)
    n_rows <- 1e9 / n_cols
    grid <- c(0, 10, 1e6, 3e9)
    covar <- as.double(seq_len(if (per_entry) n_rows * n_cols else n_rows))
    mark <- as.double(seq_len(n_rows * n_cols))
    count <- seq_len(n_rows * n_cols)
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
  }, args = list(per_entry = per_entry, threads = threads, n_cols = n_cols, started = started))
  on.exit(child$kill(), add = TRUE)
  waited <- 0
  while (!file.exists(started) && child$is_alive() && waited < 120) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  Sys.sleep(0.5)
  child$interrupt()
  child$wait(60000)  # a generous limit: the call stops within a fraction of a second
  alive <- child$is_alive()
  list(alive = alive, result = if (!alive) child$get_result())
}

test_that("an interrupt stops a long call on one thread or several", {
  skip_on_os("windows")
  skip_if(sanitized_build())
  skip_if_not_installed("callr")
  cases <- list(list(per_entry = FALSE, threads = 1, n_cols = 2),
                list(per_entry = FALSE, threads = 2, n_cols = 2),
                list(per_entry = TRUE, threads = 1, n_cols = 2),
                list(per_entry = TRUE, threads = 2, n_cols = 2),
                list(per_entry = TRUE, threads = 2, n_cols = 1))
  for (case in cases) {
    label <- paste(if (case$per_entry) "per entry" else "per row", case$threads, "threads",
                   case$n_cols, "columns")
    run <- interrupted_call(case$per_entry, case$threads, case$n_cols)
    expect_false(run$alive, label = label)
    expect_identical(run$result, list(outcome = "interrupted", after = TRUE), label = label)
  }
})
