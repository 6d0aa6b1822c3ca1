# The thread counts of the thread tests, up to more threads than columns.
thread_counts <- function(n_cols) c(1, 2, 3, 4, 8, n_cols + 5)

# Inputs for the thread tests: large enough that every thread count asked
# for is used (a thread needs about 1.3e5 entries), with several chunks of
# rows, values whose sum depends on the order of additions, NA, NaN, Inf,
# counts that overflow and covariates on, beyond and between grid points.
threaded_case <- function(per_entry, n_rows = 2e5, n_cols = 7) {
  grid <- sort(c(-Inf, round(runif(40, -50, 50), 1), 0, 0, Inf))
  n_covar <- if (per_entry) n_rows * n_cols else n_rows
  covar <- sample(c(grid[-1], runif(60, -60, 60), -Inf, Inf, NaN, NA), n_covar, replace = TRUE)
  if (per_entry) covar <- matrix(covar, n_rows, n_cols)
  n <- n_rows * n_cols
  mark <- rnorm(n) * 10^sample(-8:16, n, replace = TRUE)
  if (per_entry) mark[sample(n, n %/% 3)] <- 1
  mark[sample(n, 30)] <- sample(c(NA, NaN, Inf, -Inf), 30, replace = TRUE)
  mark <- matrix(mark, n_rows, n_cols)
  count <- matrix(sample(-3:5, n, replace = TRUE), n_rows, n_cols)
  count[sample(n, 20)] <- NA
  # one column whose sums leave the integer range, one that comes close
  count[, min(2, n_cols)] <- sample(c(0L, 1e9L), n_rows, replace = TRUE)
  if (n_cols > 2) count[, n_cols] <- sample(c(-1L, 0L, 40000L), n_rows, replace = TRUE)
  colnames(mark) <- colnames(count) <- paste0("c", seq_len(n_cols))
  list(covar = covar, grid = grid, mark = mark, count = count)
}

# The `by =` groups of a thread case: none, one of three values, or two
# whose first leaves some rows out (with na.rm = TRUE, like NaN covariates).
thread_case_groups <- function(kind, n_rows) {
  switch(kind,
    none = NULL,
    one = sample(c("a", "b", "c"), n_rows, replace = TRUE),
    two = list(group = factor(sample(c("a", "b", "c", NA), n_rows, replace = TRUE,
                                     prob = c(0.5, 0.3, 0.19, 0.01))),
               sex = sample(c("F", "M"), n_rows, replace = TRUE)))
}

# The rows `keep` of a vector or a matrix, and of `by =` groups.
rows_of <- function(x, keep) if (is.matrix(x)) x[keep, , drop = FALSE] else x[keep]
groups_of <- function(by, keep) if (is.list(by)) lapply(by, rows_of, keep) else rows_of(by, keep)

# A call's value with its warnings' classes.
with_warnings <- function(expr) {
  warnings <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, class(w)[1])
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# Sets options and environment variables for the rest of the calling
# frame and puts them back afterwards.
local_thread_settings <- function(option = NULL, env = character(0), frame = parent.frame()) {
  old_option <- options(kelvo.threads = option)
  names_env <- names(env)
  old_env <- Sys.getenv(names_env, unset = NA, names = TRUE)
  for (name in names_env) {
    if (is.na(env[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(env[name]))
  }
  do.call(on.exit, list(substitute({
    options(old_option)
    for (name in names(old_env)) {
      if (is.na(old_env[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old_env[name]))
    }
  }, list(old_option = old_option, old_env = old_env)), add = TRUE), envir = frame)
}
