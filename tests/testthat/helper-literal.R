# Builds the reference implementations of literal/literal.cpp once per test
# run and wraps them in R functions that take the same arguments as the
# routines they mirror.

literal_dll <- function() test_library("literal/literal.cpp")

# Runs a .C-style summing routine ("RPA_ti"/"RPA_td" from kelvo, or
# "literal_rpa_ti"/"literal_rpa_td" from the reference) and returns the two
# sums as they come back.
run_sums <- function(routine, covar, grid, mark, count, mark_sum = NULL, count_sum = NULL,
                     n_rows = NULL, n_cols = NULL, n_grid = length(grid)) {
  mark <- as.matrix(mark)
  n_rows <- if (is.null(n_rows)) nrow(mark) else n_rows
  n_cols <- if (is.null(n_cols)) ncol(mark) else n_cols
  n_out <- max(0, n_grid) * max(0, n_cols)
  if (is.null(mark_sum)) mark_sum <- double(n_out)
  if (is.null(count_sum)) count_sum <- integer(n_out)
  args <- list(as.integer(n_rows), as.integer(n_cols), as.integer(n_grid), as.double(covar),
               as.double(grid), as.double(mark), as.integer(count), as.double(mark_sum),
               as.integer(count_sum))
  res <- if (startsWith(routine, "literal")) {
    do.call(.C, c(list(routine), args, list(NAOK = TRUE, PACKAGE = "literal")))
  } else {
    do.call(.C, c(list(routine), args, list(NAOK = TRUE, PACKAGE = "kelvo")))
  }
  list(mark_sum = res[[8]], count_sum = res[[9]])
}

literal_sums <- function(per_entry, ...) {
  literal_dll()
  run_sums(if (per_entry) "literal_rpa_td" else "literal_rpa_ti", ...)
}

# kelvo_BTFft's argument conversions written out in R, then the literal
# expansion: the outcome the entry point must give for any five arguments.
literal_btfft <- function(n_blocks, n_grid, block_bounds, grid, block_values) {
  literal_dll()
  incompatible <- c("Rcpp::not_compatible", "not compatible with requested type")
  fail <- function(error) list(value = NULL, error = error)
  as_double <- function(x) {
    if (is.double(x)) return(x)
    if (typeof(x) %in% c("logical", "integer", "complex", "raw")) return(suppressWarnings(as.double(x)))
    NULL
  }
  as_int <- function(x) {
    if (length(x) != 1) return("single")
    if (typeof(x) == "integer") return(x[[1]])
    if (typeof(x) %in% c("logical", "double", "complex", "raw")) return(suppressWarnings(as.integer(x)))
    NULL
  }
  values <- as_double(block_values)
  if (is.null(values)) return(fail(incompatible))
  points <- as_double(grid)
  if (is.null(points)) return(fail(incompatible))
  if (!is.list(block_bounds) || is.pairlist(block_bounds)) {
    block_bounds <- tryCatch(as.list(block_bounds), error = function(e) NULL)
    if (!is.list(block_bounds)) {
      return(fail(c("Rcpp::not_compatible", "could not convert using R function : as.list")))
    }
  }
  for (arg in c("n_grid", "n_blocks")) {
    v <- as_int(get(arg))
    if (is.null(v)) return(fail(incompatible))
    if (identical(v, "single")) return(fail(c("Rcpp::not_compatible", "expecting a single value")))
    assign(arg, v)
  }
  res <- .Call("literal_btfft", n_blocks, n_grid, block_bounds, points, values, PACKAGE = "literal")
  list(value = res[[1]], error = res[[2]])
}

# A plain model of the cell rule on a non-decreasing grid, built on
# findInterval(): the number of grid points at or below the value, minus
# one, and at least 0 (cells are numbered from 1 here).
model_cell <- function(value, grid) {
  if (length(grid) == 1) return(ifelse(is.na(value), NA_integer_, 1L))
  pmax(findInterval(value, grid[-1]), 0L) + 1L
}

# Sums by the model: R's own arithmetic, row by row, in row order.
model_sums <- function(covar, grid, mark, count, per_entry = FALSE) {
  mark <- as.matrix(mark)
  count <- matrix(as.integer(count), nrow(mark))
  ms <- matrix(0, length(grid), ncol(mark))
  cs <- matrix(0L, length(grid), ncol(mark))
  covar <- if (per_entry) matrix(covar, nrow(mark)) else matrix(covar, nrow(mark), ncol(mark))
  for (i in seq_len(nrow(mark))) {
    for (j in seq_len(ncol(mark))) {
      if (per_entry && !isTRUE(mark[i, j] == 1)) next
      cell <- model_cell(covar[i, j], grid)
      if (is.na(cell)) next
      ms[cell, j] <- ms[cell, j] + mark[i, j]
      cs[cell, j] <- suppressWarnings(cs[cell, j] + count[i, j])
    }
  }
  list(mark_sum = as.vector(ms), count_sum = as.vector(cs))
}
