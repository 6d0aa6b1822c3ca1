# Time against threads: cell_sums() / cell_sums_td() on 1, 2, 4, 8 and 15
# threads (as many as the machine has) for S1..S4, next to the one-read
# floor on one thread and on 4 and 8 (floor_threads.c: each thread reads
# its share of the data once) and the threaded peers (collapse with
# `nthreads`, data.table's grouped sum with setDTthreads(), its groups found
# beforehand); for S1 also the exact sums on 1 and 8 threads. Checks first
# that every thread count gives the bits of one thread. Run from the
# package root after bench/run.R's setup (sourced by bench/run.R), or alone:
# Rscript bench/threads.R

if (!exists("interleaved_medians")) {
  suppressPackageStartupMessages({
    library(kelvo)
    library(bench)
    library(collapse)
  })
  source(file.path("bench", "setup.R"))
  source(file.path("bench", "scenarios.R"))
  set.seed(20261223)
  load_peers()
  cat(machine_text(), sep = "\n")
}
suppressPackageStartupMessages(library(data.table))
load_native(file.path(bench_root(), "bench", "floor_threads.c"), "floor_threads")

cores <- parallel::detectCores()
thread_counts <- c(1, 2, 4, 8, 15)[c(1, 2, 4, 8, 15) <= cores]
peer_threads <- min(8, cores)
floor_threads <- unique(c(min(4, cores), peer_threads))
load_text <- function() {
  paste("load average:", paste(readLines("/proc/loadavg", warn = FALSE), collapse = " "))
}
cat("\nThreads:", load_text(), "\n")

thread_scenarios <- list(
  S1 = list(data = function() row_scenario(100), rounds = 11, exact = TRUE),
  S2 = list(data = function() row_scenario(1e4), rounds = 11),
  S3 = list(data = function() entry_scenario(), rounds = 11),
  S4 = list(data = function() row_scenario(100, n_rows = 1e7, n_cols = 16), rounds = 7),
  tiny = list(data = function() row_scenario(100, n_rows = 100, n_cols = 3), rounds = 31)
)

# target: entry's median <= limit x peer's
thread_targets <- list(
  S1 = list(c("threads = 4", "threads = 1", 0.4),
            c("exact, threads = 8", "exact, threads = 1", 0.2)),
  S4 = list(c("threads = 8", "threads = 1", 0.25),
            c("threads = 8", sprintf("collapse, %d threads", peer_threads), 0.1),
            c("threads = 8", sprintf("data.table, %d threads", peer_threads), 0.08),
            c("threads = 8", sprintf("floor, %d threads", peer_threads), 1.2)),
  tiny = list(c("threads = 8", "threads = 1", 1.5))
)

thread_candidates <- function(s, exact = FALSE) {
  fun <- if (s$per_entry) cell_sums_td else cell_sums
  out <- list(floor = floor_call(s))
  for (t in floor_threads) {
    out[[sprintf("floor, %d threads", t)]] <- local({
      t <- as.integer(t)
      function() .Call("floor_read_threads", s$covar, s$mark, s$count, t, PACKAGE = "floor_threads")
    })
  }
  for (t in thread_counts) {
    out[[paste("threads =", t)]] <- local({
      t <- t
      function() fun(s$covar, s$grid, s$mark, s$count, threads = t)
    })
  }
  if (exact) {
    for (t in c(1, peer_threads)) {
      out[[paste("exact, threads =", t)]] <- local({
        t <- t
        function() fun(s$covar, s$grid, s$mark, s$count, exact = TRUE, threads = t)
      })
    }
  }
  if (!s$per_entry) {
    out[[sprintf("collapse, %d threads", peer_threads)]] <- function() {
      g <- collapse::qF(pmax(findInterval(s$covar, s$grid), 1L))
      list(collapse::fsum(s$mark, g, nthreads = peer_threads),
           collapse::fsum(s$count, g, nthreads = peer_threads))
    }
    # groups found beforehand; only the grouped sums of the marks are timed
    dt <- data.table::as.data.table(s$mark)
    dt[, cell := pmax(findInterval(s$covar, s$grid), 1L)]
    marks <- setdiff(names(dt), "cell")
    out[[sprintf("data.table, %d threads", peer_threads)]] <- function() {
      old <- data.table::setDTthreads(peer_threads)
      on.exit(data.table::setDTthreads(old))
      dt[, lapply(.SD, sum), by = cell, .SDcols = marks]
    }
  }
  out
}

thread_rows <- list()
for (name in names(thread_scenarios)) {
  sc <- thread_scenarios[[name]]
  s <- sc$data()
  cands <- thread_candidates(s, isTRUE(sc$exact))
  for (prefix in c("", if (isTRUE(sc$exact)) "exact, ")) {
    one <- cands[[paste0(prefix, "threads = 1")]]()
    for (t in thread_counts[-1]) {
      other <- cands[[paste0(prefix, "threads = ", t)]]
      if (!is.null(other) && !identical(other(), one)) {
        stop(name, ": ", prefix, "threads = ", t, " differs from threads = 1", call. = FALSE)
      }
    }
  }
  med <- interleaved_medians(cands, sc$rounds)
  row <- data.frame(scenario = name, t(round(med * 1e3, 2)), check.names = FALSE)
  row$`8 / 1` <- round(med[["threads = 8"]] / med[["threads = 1"]], 3)
  checks <- thread_targets[[name]]
  row$targets <- paste(vapply(checks, function(t) {
    r <- med[[t[1]]] / med[[t[2]]]
    sprintf("%s<=%s x %s (%.3f):%s", t[1], t[3], t[2], r, if (r <= as.numeric(t[3])) "ok" else "MISSED")
  }, character(1)), collapse = "; ")
  thread_rows[[name]] <- row
  cat(sprintf("%s (ms): %s\n  %s\n", name,
              paste(sprintf("%s %.2f", names(med), med * 1e3), collapse = ", "), row$targets))
  rm(s, cands, one)
  invisible(gc(verbose = FALSE))
}
cat("\n", load_text(), "\n", sep = "")
all_checks <- unlist(lapply(thread_rows, function(r) strsplit(r$targets, "; ", fixed = TRUE)[[1]]))
all_checks <- all_checks[nzchar(all_checks)]
cat(sprintf("%d of %d thread targets met\n", sum(!grepl("MISSED", all_checks)), length(all_checks)))
