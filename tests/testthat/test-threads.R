# Threads never change a result, stop on an interrupt, survive a fork, and
# follow the documented default and limits.

# One row per case: the function, the size of its data, its `by =` groups
# (none; one of three values; or two, the first with NA) and whether the
# sums are exact. Each case runs on every thread count, whole and in two
# chunks (the second through init), exact sums also in reverse row order.
thread_cases <- utils::read.table(header = TRUE, stringsAsFactors = FALSE, text = "
  fun           n_rows  n_cols  by    exact
  cell_sums     2e5     7       none  FALSE
  cell_sums     7e5     2       none  FALSE
  cell_sums_td  2e5     7       none  FALSE
  cell_sums_td  3e5     3       none  FALSE
  cell_sums_td  8e5     1       none  FALSE
  cell_sums     2e5     5       two   FALSE
  cell_sums     6e5     10      none  FALSE
  cell_sums_td  2e5     3       two   FALSE
  cell_sums_td  6e5     1       two   FALSE
  cell_sums     2e5     5       none  TRUE
  cell_sums     4e5     1       none  TRUE
  cell_sums_td  2e5     3       none  TRUE
  cell_sums     2e5     5       one   TRUE
  cell_sums     4e5     1       one   TRUE
  cell_sums     6e5     3       two   TRUE
  cell_sums_td  2e5     3       one   TRUE
")

test_that("every thread count gives the same bits as one thread, by = and exact sums included", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  for (i in seq_len(nrow(thread_cases))) {
    case <- thread_cases[i, ]
    set.seed(10 + i)
    per_entry <- case$fun == "cell_sums_td"
    data <- threaded_case(per_entry, case$n_rows, case$n_cols)
    by <- thread_case_groups(case$by, case$n_rows)
    half <- seq_len(case$n_rows / 2)
    sums <- function(keep, threads, init = NULL, exact = case$exact) {
      fun <- getExportedValue("kelvo", case$fun)
      fun(rows_of(data$covar, keep), data$grid, rows_of(data$mark, keep), rows_of(data$count, keep),
          init = init, na.rm = TRUE, by = groups_of(by, keep), exact = exact, threads = threads)
    }
    run <- function(threads) {
      all_rows <- seq_len(case$n_rows)
      with_warnings(list(
        whole = sums(all_rows, threads),
        chunked = sums(-half, threads, init = sums(half, threads)),
        # the rows in reverse order give the same exact sums
        reversed = if (case$exact) sums(rev(all_rows), threads)
      ))
    }
    one <- run(1)
    label <- sprintf("%s(), %d columns, by = %s%s", case$fun, case$n_cols, case$by,
                     if (case$exact) ", exact" else "")
    whole <- one$value$whole
    # the fixture does what it is meant to: NA/NaN sums and overflowed counts
    expect_true(anyNA(whole$count_sum), label = label)
    expect_true(length(one$warnings) > 0 && all(one$warnings == "kelvo_warning"), label = label)
    if (!per_entry && case$by == "none") expect_true(anyNA(whole$mark_sum), label = label)
    if (case$by == "two") {
      expect_identical(dim(whole$mark_sum), as.integer(c(length(data$grid), case$n_cols, 3, 2)),
                       label = label)
    }
    if (case$exact) {
      expect_false(is.null(whole$exact), label = label)
      expect_same_bits(one$value$reversed$mark_sum, whole$mark_sum, label = paste(label, "reversed"))
      expect_same_bits(one$value$chunked$mark_sum, whole$mark_sum, label = paste(label, "chunked"))
      # the data are such that ordered sums differ from the exact ones
      if (!per_entry) {
        ordered <- suppressWarnings(sums(seq_len(case$n_rows), 1, exact = FALSE))
        expect_false(identical(ordered$mark_sum, whole$mark_sum), label = label)
      }
    } else {
      expect_same_bits(one$value$chunked, whole, label = label)
    }
    for (threads in thread_counts(case$n_cols)[-1]) {
      expect_same_bits(run(threads), one, label = paste(label, threads, "threads"))
    }
  }
})

# The counts of a cell in row order from `start`, as R adds integers one at a
# time: NA stays NA, and a running sum that leaves the range is NA from
# there on, even when the total would be back in range (where sum() of the
# same integers gives the total). Returns the sum and whether it overflowed.
checked_count_sum <- function(start, x) {
  if (is.na(start)) return(list(sum = NA_integer_, overflow = FALSE))
  running <- start + cumsum(as.double(x))  # exact: far below 2^53
  out <- which(abs(running) > .Machine$integer.max)
  if (length(out) > 0) return(list(sum = NA_integer_, overflow = TRUE))
  list(sum = if (length(x) == 0) as.integer(start) else as.integer(running[length(x)]), overflow = FALSE)
}

test_that("counts split between threads are the checked sums in row order, on adversarial counts", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  set.seed(27)
  n_rows <- 4e5  # seven chunks of rows on threads
  big <- 1e9L
  max_int <- .Machine$integer.max
  grid <- c(0, 10, 20)
  cell <- sample(1:3, n_rows, replace = TRUE)
  covar <- c(5, 15, 25)[cell]
  early <- seq_len(n_rows) < n_rows / 3
  one_in <- function(k) seq_len(n_rows) %% k == 0
  columns <- list(
    small = sample(0:3, n_rows, replace = TRUE),
    # non-negative, a cell total far beyond the range (NA, warned)
    past_range = ifelse(cell == 2 & one_in(97), big, 0L),
    # non-negative, totals up to just below the largest int
    to_the_edge = ifelse(one_in(n_rows / 2), max_int %/% 2L, 0L),
    negative_small = sample(-3:3, n_rows, replace = TRUE),
    # out of the range early, back in later: NA, though the total fits
    out_and_back = local({
      x <- integer(n_rows)
      first <- which(cell == 1)
      x[head(first, 3)] <- big
      x[tail(first, 3)] <- -big
      x
    }),
    below_range = ifelse(cell == 3 & one_in(500), -big, 0L),
    # NA before the overflow of its cell, and NA after it
    na_first = replace(ifelse(cell == 1 & one_in(97) & !early, big, 0L), which(cell == 1)[3], NA),
    na_last = replace(ifelse(cell == 1 & one_in(97) & early, big, 0L), rev(which(cell == 1))[3], NA),
    na_only = replace(sample(0:3, n_rows, replace = TRUE), c(11, n_rows - 5), NA),
    largest = ifelse(one_in(50000), ifelse(one_in(100000), -max_int, max_int), 0L)
  )
  init_of <- function(values) {
    init <- cell_sums(covar[1:3], grid, matrix(0, 3, 2), matrix(0L, 3, 2), threads = 1)
    init$count_sum[] <- values
    init
  }
  # pairs of columns, each summed alone and next to another
  cases <- list(
    list(cols = c("small", "negative_small")),
    list(cols = c("small", "past_range")),
    list(cols = c("to_the_edge", "small")),
    list(cols = c("negative_small", "out_and_back")),
    list(cols = c("below_range", "small")),
    list(cols = c("na_first", "na_last")),
    list(cols = c("na_only", "negative_small")),
    list(cols = c("largest", "small")),
    list(cols = c("small", "to_the_edge"), init = init_of(c(NA, 0L, -5L, 7L, max_int - 10L, -max_int))),
    list(cols = c("negative_small", "small"), init = init_of(c(1L, NA, max_int, 0L, -max_int, 3L))),
    list(cols = c("small", "negative_small"), double = TRUE),
    list(cols = c("na_only", "past_range"), double = TRUE)
  )
  for (case in cases) {
    label <- paste(c(case$cols, if (!is.null(case$init)) "init", if (isTRUE(case$double)) "double"),
                   collapse = ", ")
    count <- do.call(cbind, columns[case$cols])
    if (isTRUE(case$double)) count <- count + 0
    # a third column, so that 8 threads have enough entries to be started
    count <- cbind(count, small = columns$small)
    mark <- matrix(runif(length(count)), n_rows)
    init <- case$init
    if (!is.null(init)) {
      init <- cell_sums(covar[1:3], grid, matrix(0, 3, 3), matrix(0L, 3, 3), threads = 1)
      init$count_sum[, 1:2] <- case$init$count_sum
    }
    expected <- lapply(seq_len(ncol(count)), function(j) lapply(1:3, function(c) {
      start <- if (is.null(init)) 0L else init$count_sum[c, j]
      checked_count_sum(start, count[cell == c, j])
    }))
    expected_sums <- matrix(vapply(unlist(expected, recursive = FALSE), `[[`, integer(1), "sum"), 3)
    overflow <- any(vapply(unlist(expected, recursive = FALSE), `[[`, logical(1), "overflow"))
    ordered <- with_warnings(cell_sums(covar, grid, mark, count, init = init, threads = 1))
    expect_identical(unname(ordered$value$count_sum), expected_sums, label = paste(label, "ordered"))
    expect_identical(ordered$warnings, if (overflow) "kelvo_warning" else character(0), label = label)
    for (threads in c(1, 2, 3, 8)) {
      exact <- with_warnings(cell_sums(covar, grid, mark, count, init = init, exact = TRUE, threads = threads))
      expect_identical(exact$value$count_sum, ordered$value$count_sum, label = paste(label, threads, "threads"))
      expect_identical(exact$warnings, ordered$warnings, label = paste(label, threads, "threads"))
    }
  }
  # the table holds what it is meant to: sums that leave the range and come back
  back <- columns$out_and_back[cell == 1]
  expect_true(max(cumsum(as.double(back))) > max_int && abs(sum(as.double(back))) <= max_int)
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
