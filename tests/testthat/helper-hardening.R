# Shared by the randomized, hostile-input and hardening tests.

# Bit for bit, except that NA and NaN (of any payload) both count as missing:
# -0 and 0 differ, so do two NaN-free vectors that differ in one bit.
same_bits <- function(x, y) {
  if (!identical(typeof(x), typeof(y)) || length(x) != length(y)) return(FALSE)
  if (!identical(attributes(x), attributes(y))) return(FALSE)
  if (!is.double(x)) return(identical(x, y))
  miss <- is.na(x)
  identical(miss, is.na(y)) && identical(x[!miss], y[!miss], num.eq = FALSE)
}

same_outcome <- function(a, b) {
  identical(a$error, b$error) && same_bits(a$value, b$value)
}

# One line that shows an argument list well enough to rebuild the case.
show_args <- function(args) {
  paste(vapply(args, function(a) paste(deparse(a, control = c("keepNA", "digits17")),
                                       collapse = " "), ""), collapse = ", ")
}

# Fails once per group of random cases, showing the first few that failed.
expect_all_pass <- function(failures, n_cases, what) {
  shown <- utils::head(failures, 3)
  expect(length(failures) == 0,
         sprintf("%s: %d of %d cases differ; first:\n%s", what, length(failures), n_cases,
                 paste(shown, collapse = "\n")))
}

# The exported functions that are in this build; tests of the others skip.
kelvo_has <- function(name) {
  exists(name, envir = asNamespace("kelvo"), inherits = FALSE) &&
    name %in% getNamespaceExports("kelvo")
}

skip_unless_exported <- function(name) {
  if (!kelvo_has(name)) skip(paste0(name, "() is not exported by this build of kelvo yet"))
}

# The bytes of an object, environments and their contents included, for
# checking later that a call left the caller's object alone (identical() on
# the object itself would see a shared object that was changed in place as
# unchanged).
snapshot <- function(x) serialize(x, NULL)
unchanged <- function(x, before) identical(serialize(x, NULL), before)
