# Every .Call and .C path under gctorture(): a collection at every
# allocation frees whatever a missing protection left unprotected, which
# then shows as a changed result (or, under the sanitizers, as a
# use-after-free), not as a rare crash in a user's session.

torture <- function(expr) {
  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  expr
}

test_that("kelvo_BTFft gives the same outcomes under gctorture", {
  for (name in names(btfft_calls())) {
    args <- btfft_calls()[[name]]
    want <- suppressWarnings(outcome(do.call(call_btfft, args)))
    got <- suppressWarnings(torture(outcome(do.call(call_btfft, args))))
    expect_identical(got, want, label = name)
  }
})

test_that("RPA_ti and RPA_td give the same sums under gctorture", {
  for (name in names(dotc_calls())) {
    args <- dotc_calls()[[name]]
    want <- do.call(run_dotc, args)
    got <- torture(do.call(run_dotc, args))
    expect_identical(got, want, label = name)
  }
})

test_that("the exported functions give the same outcomes under gctorture", {
  calls <- exported_calls()
  for (name in names(calls)) {
    want <- suppressWarnings(outcome(run_exported(calls[[name]])))
    got <- suppressWarnings(torture(outcome(run_exported(calls[[name]]))))
    expect_identical(got, want, label = name)
  }
})
