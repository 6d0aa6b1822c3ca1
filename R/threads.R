#' Threads used by kelvo
#'
#' [cell_sums()], [cell_sums_td()] and [cell_index()] split large calls
#' between threads. The number of threads never changes a result: columns
#' are independent, each column's values are added by one thread in row
#' order, and the threads share only the cells found for a chunk of rows.
#' So every thread count gives the same sums, bit for bit, with or without
#' groups (`by =`), `NA`, `NaN` and overflowed counts included. Exact sums
#' (`exact = TRUE`) keep their accumulators per pair of columns, added by
#' one thread at a time, and are the same bits anyway. The cells
#' of [cell_index()] are found block by block, each block by one thread.
#'
#' @section The default:
#' A call without `threads` uses `kelvo_threads()`, which is the first of
#' \enumerate{
#'   \item the option `kelvo.threads` (as [set_kelvo_threads()] sets it);
#'   \item the environment variable `KELVO_NUM_THREADS`;
#'   \item half of the logical cores of the machine, at least 1 (the share
#'     that data.table takes by default);
#' }
#' capped by the limits below.
#'
#' @section Limits:
#' Every thread count, given or default, is capped by the environment
#' variable `OMP_THREAD_LIMIT` when it holds a positive whole number, and by
#' 2 when `_R_CHECK_LIMIT_CORES_` is set (as `R CMD check --as-cran` sets
#' it) to anything but `"false"`, so that examples and tests under check use
#' at most two cores. Small calls (about a hundred thousand entries per
#' thread or fewer) run on one thread whatever is asked: starting a thread
#' would cost more than it saves. [cell_sums()] gives each thread whole
#' pairs of columns and lets the other threads find the cells of the rows;
#' [cell_sums_td()] gives each thread whole columns, and on a single column
#' lets the other threads find the cells while one adds. Inputs that R does
#' not hold in memory (compact sequences, other ALTREP vectors) are read on
#' R's thread a region at a time; [cell_sums()] and [cell_sums_td()] share
#' out the summing of each region, [cell_index()] does them on one thread.
#'
#' Threads are started for each call and are gone when it returns, so a
#' process that forks (as [parallel::mclapply()] does) can use threads
#' before and in its children. A call stops within a fraction of a second of
#' an interrupt (Ctrl-C), with every thread stopped and nothing left
#' allocated.
#'
#' @param threads The number of threads: a whole number of at least 1, or
#'   `NULL` to go back to the default.
#' @return `kelvo_threads()`: the number of threads that calls use by
#'   default, an integer. `set_kelvo_threads()`: the previous value of the
#'   option `kelvo.threads` (`NULL` when it was not set), invisibly.
#' @examples
#' kelvo_threads()
#' old <- set_kelvo_threads(1)
#' kelvo_threads()
#' set_kelvo_threads(old)
#' @name kelvo_threads
NULL

#' @rdname kelvo_threads
#' @export
kelvo_threads <- function() {
  # Found natively unless a setting is one that default_threads() refuses
  # or might read otherwise.
  threads <- .Call(C_kelvo_default_threads)
  if (!is.null(threads)) return(threads)
  default_threads(sys.call())
}

# The default thread count by the rules of ?kelvo_threads; `call` is the
# call its errors are raised from.
default_threads <- function(call) {
  wanted <- getOption("kelvo.threads")
  if (!is.null(wanted)) {
    if (!is_thread_count(wanted)) {
      kelvo_abort(paste0("The option `kelvo.threads` must be a whole number of at least 1, not ",
                         thread_text(wanted), "."), call)
    }
  } else {
    env <- Sys.getenv("KELVO_NUM_THREADS", "")
    if (nzchar(env)) {
      wanted <- suppressWarnings(as.numeric(env))
      if (!is_thread_count(wanted)) {
        kelvo_abort(paste0("The environment variable `KELVO_NUM_THREADS` must be a whole number ",
                           "of at least 1, not \"", env, "\"."), call)
      }
    } else {
      wanted <- max(1, hardware_threads() %/% 2)
    }
  }
  limit_threads(wanted)
}

#' @rdname kelvo_threads
#' @export
set_kelvo_threads <- function(threads) {
  if (!is.null(threads) && !is_thread_count(threads)) {
    kelvo_abort(paste0("`threads` must be a whole number of at least 1 or NULL, not ",
                       thread_text(threads), "."), sys.call())
  }
  invisible(options(kelvo.threads = if (!is.null(threads)) as.integer(threads))$kelvo.threads)
}

# The number of threads a function is to pass to the native code.
check_threads <- function(threads, call) {
  if (!is_thread_count(threads)) {
    kelvo_abort(paste0("`threads` must be a whole number of at least 1, not ",
                       thread_text(threads), "."), call)
  }
  limit_threads(threads)
}

is_thread_count <- function(x) {
  is.numeric(x) && !is.object(x) && length(x) == 1 && !is.na(x) && x >= 1 &&
    x <= .Machine$integer.max && x == trunc(x)
}

thread_text <- function(x) {
  if (is.numeric(x) && !is.object(x) && length(x) == 1) return(number_text(x))
  if (is.atomic(x) && length(x) != 1) return(paste("a vector of length", length(x)))
  type_text(x)
}

# The caps of ?kelvo_threads, applied to a valid count.
limit_threads <- function(threads) {
  limit <- .Machine$integer.max
  omp <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (is_thread_count(omp)) limit <- min(limit, omp)
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(check) && !identical(tolower(check), "false")) limit <- min(limit, 2)
  as.integer(min(threads, limit))
}

hardware_threads <- function() .Call(C_kelvo_hardware_threads)
