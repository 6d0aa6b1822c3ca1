# Threads never change a result, stop on an interrupt, survive a fork, and
# follow the documented default and limits.

thread_counts <- function(n_cols) c(1, 2, 3, 4, 8, n_cols + 5)

test_that("every thread count gives the same bits as one thread", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  set.seed(11)
  cases <- list(
    list(fun = cell_sums, per_entry = FALSE, n_rows = 2e5, n_cols = 7),
    list(fun = cell_sums, per_entry = FALSE, n_rows = 7e5, n_cols = 2),
    list(fun = cell_sums_td, per_entry = TRUE, n_rows = 2e5, n_cols = 7),
    list(fun = cell_sums_td, per_entry = TRUE, n_rows = 3e5, n_cols = 3),
    list(fun = cell_sums_td, per_entry = TRUE, n_rows = 8e5, n_cols = 1)
  )
  for (case in cases) {
    data <- threaded_case(case$per_entry, case$n_rows, case$n_cols)
    half <- seq_len(case$n_rows / 2)
    first <- lapply(data[c("covar", "mark", "count")], function(x) {
      if (is.matrix(x)) x[half, , drop = FALSE] else x[half]
    })
    rest <- lapply(data[c("covar", "mark", "count")], function(x) {
      if (is.matrix(x)) x[-half, , drop = FALSE] else x[-half]
    })
    run <- function(threads) {
      with_warnings({
        init <- case$fun(first$covar, data$grid, first$mark, first$count, na.rm = TRUE,
                         threads = threads)
        list(whole = case$fun(data$covar, data$grid, data$mark, data$count, na.rm = TRUE,
                              threads = threads),
             chunked = case$fun(rest$covar, data$grid, rest$mark, rest$count, init = init,
                                na.rm = TRUE, threads = threads))
      })
    }
    one <- run(1)
    label <- paste(if (case$per_entry) "cell_sums_td()" else "cell_sums()", case$n_cols, "columns")
    # the fixture does what it is meant to: NA/NaN sums and overflowed counts
    if (!case$per_entry) expect_true(anyNA(one$value$whole$mark_sum), label = label)
    expect_true(anyNA(one$value$whole$count_sum), label = label)
    expect_true(length(one$warnings) > 0 && all(one$warnings == "kelvo_warning"), label = label)
    expect_same_bits(one$value$chunked, one$value$whole, label = label)
    for (threads in thread_counts(case$n_cols)[-1]) {
      expect_same_bits(run(threads), one, label = paste(label, threads, "threads"))
    }
  }
})

test_that("grouped sums (by =) give the same bits on every thread count", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  set.seed(15)
  cases <- list(
    list(fun = cell_sums, per_entry = FALSE, n_rows = 2e5, n_cols = 5),
    list(fun = cell_sums_td, per_entry = TRUE, n_rows = 2e5, n_cols = 3),
    list(fun = cell_sums_td, per_entry = TRUE, n_rows = 6e5, n_cols = 1)
  )
  for (case in cases) {
    data <- threaded_case(case$per_entry, case$n_rows, case$n_cols)
    # rows without a group are left out with na.rm = TRUE, like NaN covariates
    group <- factor(sample(c("a", "b", "c", NA), case$n_rows, replace = TRUE,
                           prob = c(0.5, 0.3, 0.19, 0.01)))
    sex <- sample(c("F", "M"), case$n_rows, replace = TRUE)
    half <- seq_len(case$n_rows / 2)
    rows <- function(x, keep) if (is.matrix(x)) x[keep, , drop = FALSE] else x[keep]
    run <- function(threads) {
      with_warnings({
        by <- list(group = group, sex = sex)
        init <- case$fun(rows(data$covar, half), data$grid, rows(data$mark, half),
                         rows(data$count, half), na.rm = TRUE, threads = threads,
                         by = lapply(by, rows, half))
        list(whole = case$fun(data$covar, data$grid, data$mark, data$count, na.rm = TRUE,
                              by = by, threads = threads),
             chunked = case$fun(rows(data$covar, -half), data$grid, rows(data$mark, -half),
                                rows(data$count, -half), init = init, na.rm = TRUE,
                                by = lapply(by, rows, -half), threads = threads))
      })
    }
    one <- run(1)
    label <- paste(if (case$per_entry) "cell_sums_td()" else "cell_sums()", case$n_cols,
                   "columns, by =")
    expect_identical(dim(one$value$whole$mark_sum), as.integer(c(length(data$grid), case$n_cols, 3, 2)),
                     label = label)
    expect_true(anyNA(one$value$whole$count_sum), label = label)
    expect_same_bits(one$value$chunked, one$value$whole, label = label)
    for (threads in thread_counts(case$n_cols)[-1]) {
      expect_same_bits(run(threads), one, label = paste(label, threads, "threads"))
    }
  }
})

test_that("NaN met before NA stays NaN (and NA before NaN stays NA) on every thread count", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  set.seed(16)
  n_rows <- 3e5
  n_cols <- 5
  grid <- c(0, 10, 20, 30)
  covar <- runif(n_rows, 0, 30)
  mark <- matrix(rnorm(n_rows * n_cols), n_rows, n_cols)
  count <- matrix(1L, n_rows, n_cols)
  # rows 7 and n_rows - 3 go to cell 2, many chunks of rows apart
  covar[c(7, n_rows - 3)] <- 15
  mark[c(7, n_rows - 3), 1] <- c(NaN, NA)
  mark[c(7, n_rows - 3), 2] <- c(NA, NaN)
  # columns beside them with NA/NaN in other rows, paired with them or not
  mark[sample(n_rows, 50), 3:5] <- sample(c(NA, NaN), 150, replace = TRUE)
  group <- rep_len(c("x", "y"), n_rows)
  group[c(7, n_rows - 3)] <- "y"
  for (threads in c(1, 2, 4, 8)) {
    label <- paste(threads, "threads")
    plain <- cell_sums(covar, grid, mark, count, threads = threads)$mark_sum
    grouped <- cell_sums(covar, grid, mark, count, by = group, threads = threads)$mark_sum
    expect_true(is.nan(plain[2, 1]), label = label)
    expect_true(is.na(plain[2, 2]) && !is.nan(plain[2, 2]), label = label)
    expect_true(is.nan(grouped[2, 1, "y"]), label = paste(label, "by ="))
    expect_true(is.na(grouped[2, 2, "y"]) && !is.nan(grouped[2, 2, "y"]), label = paste(label, "by ="))
    for (j in 3:5) {
      alone <- cell_sums(covar, grid, mark[, j], count[, j], threads = 1)$mark_sum
      expect_same_bits(unname(plain[, j]), unname(alone[, 1]), label = paste(label, "column", j))
    }
  }
})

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

test_that("exact sums give the same bits on every thread count, by = and init included", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  set.seed(18)
  cases <- list(
    list(fun = cell_sums, per_entry = FALSE, n_rows = 2e5, n_cols = 5),
    list(fun = cell_sums, per_entry = FALSE, n_rows = 4e5, n_cols = 1),
    list(fun = cell_sums_td, per_entry = TRUE, n_rows = 2e5, n_cols = 3)
  )
  for (case in cases) {
    data <- threaded_case(case$per_entry, case$n_rows, case$n_cols)
    group <- sample(c("a", "b", "c"), case$n_rows, replace = TRUE)
    half <- seq_len(case$n_rows / 2)
    rows <- function(x, keep) if (is.matrix(x)) x[keep, , drop = FALSE] else x[keep]
    run <- function(threads) {
      sums <- function(keep = TRUE, ...) {
        case$fun(rows(data$covar, keep), data$grid, rows(data$mark, keep), rows(data$count, keep),
                 na.rm = TRUE, exact = TRUE, threads = threads, ...)
      }
      with_warnings(list(
        whole = sums(),
        grouped = sums(by = group),
        # the rows in reverse order and in two chunks give the same exact sums
        reversed = sums(rev(seq_len(case$n_rows))),
        chunked = sums(-half, init = sums(half))
      ))
    }
    one <- run(1)
    label <- paste(if (case$per_entry) "cell_sums_td()" else "cell_sums()", case$n_cols,
                   "columns, exact")
    expect_false(is.null(one$value$whole$exact), label = label)
    for (other in c("reversed", "chunked")) {
      expect_same_bits(one$value[[other]]$mark_sum, one$value$whole$mark_sum, label = paste(label, other))
    }
    if (!case$per_entry) {
      # the data are such that ordered sums differ from the exact ones
      ordered <- suppressWarnings(cell_sums(data$covar, data$grid, data$mark, data$count, na.rm = TRUE,
                                            threads = 1))
      expect_false(identical(ordered$mark_sum, one$value$whole$mark_sum), label = label)
    }
    for (threads in thread_counts(case$n_cols)[-1]) {
      expect_same_bits(run(threads), one, label = paste(label, threads, "threads"))
    }
  }
})

test_that("a NaN covariate is refused the same way on every thread count", {
  set.seed(12)
  data <- threaded_case(FALSE)
  errors <- lapply(c(1, 4, 9), function(threads) {
    condition_of(cell_sums(data$covar, data$grid, data$mark, data$count, threads = threads))
  })
  expect_s3_class(errors[[1]], "kelvo_error")
  for (e in errors[-1]) expect_identical(conditionMessage(e), conditionMessage(errors[[1]]))
})

test_that("the .C routines give the sums of cell_sums() with threads", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  set.seed(13)
  data <- threaded_case(FALSE, n_cols = 4)
  rows <- which(!is.na(data$covar))
  covar <- data$covar[rows]
  mark <- data$mark[rows, , drop = FALSE]
  count <- data$count[rows, , drop = FALSE]
  n_grid <- length(data$grid)
  dotc <- .C("RPA_ti", length(rows), 4L, n_grid, as.double(covar), data$grid, as.double(mark),
             as.integer(count), double(n_grid * 4), integer(n_grid * 4), NAOK = TRUE,
             PACKAGE = "kelvo")
  threaded <- suppressWarnings(cell_sums(covar, data$grid, mark, count, threads = 8))
  expect_same_bits(flat_sums(threaded), list(mark_sum = dotc[[8]], count_sum = dotc[[9]]))
})

test_that("`threads` is checked and named in the error", {
  fun_args <- list(covar = c(5, 15), grid = c(0, 10, 20), mark = c(1, 1), count = c(1L, 1L))
  bad <- list(0, -1, 1.5, NA_real_, NA_integer_, c(2, 3), integer(0), "2", TRUE, Inf, NaN,
              list(2), factor(2), 2^31)
  for (fun in c("cell_sums", "cell_sums_td")) {
    for (threads in bad) {
      e <- expect_kelvo_error(do.call(fun, c(fun_args, list(threads = threads))), "threads", fun,
                              label = paste(fun, deparse(threads)))
      expect_match(conditionMessage(e), "whole number of at least 1", fixed = TRUE)
    }
    expect_identical(do.call(fun, c(fun_args, list(threads = 3L))),
                     do.call(fun, c(fun_args, list(threads = 1))))
  }
  for (threads in bad[-(12:14)]) {
    expect_kelvo_error(set_kelvo_threads(threads), "threads", "set_kelvo_threads")
  }
})

test_that("the default comes from the option, the environment, else half the cores", {
  cores <- .Call("kelvo_hardware_threads", PACKAGE = "kelvo")
  expect_true(is.integer(cores) && length(cores) == 1 && cores >= 1)
  no_limits <- c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA)

  local({
    local_thread_settings(env = c(no_limits, KELVO_NUM_THREADS = NA))
    expect_identical(kelvo_threads(), as.integer(max(1, cores %/% 2)))
  })
  local({
    local_thread_settings(env = c(no_limits, KELVO_NUM_THREADS = "5"))
    expect_identical(kelvo_threads(), 5L)
    old <- set_kelvo_threads(3)
    expect_null(old)
    expect_identical(kelvo_threads(), 3L)  # the option wins over the environment
    expect_identical(getOption("kelvo.threads"), 3L)
    expect_identical(set_kelvo_threads(NULL), 3L)
    expect_identical(kelvo_threads(), 5L)
  })
  local({
    local_thread_settings(env = c(no_limits, KELVO_NUM_THREADS = "many"))
    e <- condition_of(kelvo_threads())
    expect_s3_class(e, "kelvo_error")
    expect_match(conditionMessage(e), "`KELVO_NUM_THREADS`", fixed = TRUE)
    expect_match(conditionMessage(e), "\"many\"", fixed = TRUE)
    # and a call without `threads` says so, instead of running on some count
    expect_s3_class(condition_of(cell_sums(1, c(0, 1), 1, 1L)), "kelvo_error")
  })
  local({
    local_thread_settings(option = "four", env = no_limits)
    e <- condition_of(kelvo_threads())
    expect_s3_class(e, "kelvo_error")
    expect_match(conditionMessage(e), "`kelvo.threads`", fixed = TRUE)
  })
})

test_that("OMP_THREAD_LIMIT and R CMD check's core limit cap every count", {
  cap <- function(...) {
    local_thread_settings(env = c(...))
    c(default = kelvo_threads(), given = kelvo:::check_threads(12, NULL))
  }
  table <- list(
    list(env = c(KELVO_NUM_THREADS = "8", OMP_THREAD_LIMIT = NA, `_R_CHECK_LIMIT_CORES_` = NA),
         expected = c(default = 8L, given = 12L)),
    list(env = c(KELVO_NUM_THREADS = "8", OMP_THREAD_LIMIT = "3", `_R_CHECK_LIMIT_CORES_` = NA),
         expected = c(default = 3L, given = 3L)),
    list(env = c(KELVO_NUM_THREADS = "8", OMP_THREAD_LIMIT = NA, `_R_CHECK_LIMIT_CORES_` = "TRUE"),
         expected = c(default = 2L, given = 2L)),
    list(env = c(KELVO_NUM_THREADS = "8", OMP_THREAD_LIMIT = NA, `_R_CHECK_LIMIT_CORES_` = "warn"),
         expected = c(default = 2L, given = 2L)),
    list(env = c(KELVO_NUM_THREADS = "8", OMP_THREAD_LIMIT = NA, `_R_CHECK_LIMIT_CORES_` = "false"),
         expected = c(default = 8L, given = 12L)),
    list(env = c(KELVO_NUM_THREADS = "1", OMP_THREAD_LIMIT = "6", `_R_CHECK_LIMIT_CORES_` = "TRUE"),
         expected = c(default = 1L, given = 2L)),
    # a limit that is no count is no limit
    list(env = c(KELVO_NUM_THREADS = "8", OMP_THREAD_LIMIT = "none", `_R_CHECK_LIMIT_CORES_` = NA),
         expected = c(default = 8L, given = 12L))
  )
  for (case in table) {
    expect_identical(do.call(cap, as.list(case$env)), case$expected,
                     label = paste(names(case$env), case$env, collapse = " "))
  }
})

test_that("threaded calls before a fork and inside the forked children give the same bits", {
  skip_on_os("windows")
  skip_if(sanitized_build())
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  set.seed(14)
  data <- threaded_case(FALSE, n_cols = 6)
  data$covar[is.na(data$covar)] <- 0
  parent <- suppressWarnings(cell_sums(data$covar, data$grid, data$mark, data$count, threads = 4))
  children <- parallel::mclapply(c(1, 2, 4, 8), function(threads) {
    suppressWarnings(cell_sums(data$covar, data$grid, data$mark, data$count, threads = threads))
  }, mc.cores = 2)
  for (child in children) expect_same_bits(child, parent)
  # and threads still work in the parent after its children are gone
  expect_same_bits(suppressWarnings(cell_sums(data$covar, data$grid, data$mark, data$count,
                                              threads = 3)), parent)
})
