# Calls under gctorture(): a collection at every allocation frees whatever a
# missing protection left unprotected, which then shows as a changed result
# (or, under the sanitizers, as a use-after-free).

torture <- function(expr) {
  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  expr
}

# Each call (a function of no arguments) gives under gctorture() what it
# gives without.
expect_same_under_gctorture <- function(calls) {
  for (name in names(calls)) {
    want <- suppressWarnings(calls[[name]]())
    got <- suppressWarnings(torture(calls[[name]]()))
    expect_identical(got, want, label = name)
  }
}
