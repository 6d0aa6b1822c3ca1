# What a call gives and how two of them compare: its outcome (value or
# error), bit-for-bit comparison, whether it left the caller's objects
# alone, and kelvo_BTFft called as the package's R code would call it.
# Shared by the suite and the hardening stage (tests/hardening/helper-calls.R
# sources this file).

# The outcome of a call: its value, or the class and message of its error.
outcome <- function(expr) {
  tryCatch(list(value = expr, error = NULL),
           error = function(e) list(value = NULL, error = c(class(e)[1], conditionMessage(e))))
}

# Bit for bit: -0 and 0 differ, so do two vectors that differ in one bit;
# lists and attributes are compared element by element. With missing_apart
# FALSE, NA and NaN (of any payload) both count as missing: the reference
# loops are compiled C whose choice between two NaNs R leaves open.
same_bits <- function(x, y, missing_apart = TRUE) {
  if (is.null(x) || is.null(y)) return(is.null(x) && is.null(y))
  each_same <- function(a, b) {
    all(vapply(seq_along(a), function(i) same_bits(a[[i]], b[[i]], missing_apart), TRUE))
  }
  ax <- attributes(x)
  ay <- attributes(y)
  if (!identical(names(ax), names(ay)) || !each_same(ax, ay)) return(FALSE)
  # The attributes are the same, the class and dim included: the values are
  # compared without them, so that no method of the class (a lying length(),
  # say) is asked and no damaged dim is trusted.
  attributes(x) <- NULL
  attributes(y) <- NULL
  if (!identical(typeof(x), typeof(y)) || length(x) != length(y)) return(FALSE)
  if (is.list(x)) return(each_same(x, y))
  if (!is.double(x)) return(identical(x, y))
  miss <- is.na(x)
  if (!identical(miss, is.na(y))) return(FALSE)
  if (missing_apart && !identical(is.nan(x), is.nan(y))) return(FALSE)
  identical(x[!miss], y[!miss], num.eq = FALSE)
}

same_outcome <- function(a, b, missing_apart = FALSE) {
  identical(a$error, b$error) && same_bits(a$value, b$value, missing_apart)
}

# One line that shows an argument list well enough to rebuild the case.
show_args <- function(args) {
  paste(vapply(args, function(a) paste(deparse(a, control = c("keepNA", "digits17")),
                                       collapse = " "), ""), collapse = ", ")
}

# Fails once per group of random cases, showing the first few that failed.
expect_all_pass <- function(failures, n_cases, what) {
  shown <- utils::head(failures, 3)
  testthat::expect(length(failures) == 0,
                   sprintf("%s: %d of %d cases differ; first:\n%s", what, length(failures), n_cases,
                           paste(shown, collapse = "\n")))
}

# The bytes of an object, environments and their contents included, for
# checking later that a call left the caller's object alone (identical() on
# the object itself would see a shared object that was changed in place as
# unchanged).
snapshot <- function(x) serialize(x, NULL)
unchanged <- function(x, before) identical(serialize(x, NULL), before)

# .Call made from an R function, as the package's own code makes it, so
# that the condition's call can be checked.
call_btfft <- function(n_blocks, n_grid, block_bounds, grid, block_values) {
  .Call("kelvo_BTFft", n_blocks, n_grid, block_bounds, grid, block_values)
}
