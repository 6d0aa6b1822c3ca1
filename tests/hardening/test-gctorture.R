# Every .Call and .C path under gctorture(): a collection at every
# allocation frees whatever a missing protection left unprotected, which
# then shows as a changed result (or, under the sanitizers, as a
# use-after-free), not as a rare crash in a user's session.

test_that("kelvo_BTFft gives the same outcomes under gctorture", {
  expect_same_under_gctorture(lapply(btfft_calls(), function(args) {
    function() outcome(do.call(call_btfft, args))
  }))
})

test_that("RPA_ti and RPA_td give the same sums under gctorture", {
  expect_same_under_gctorture(lapply(dotc_calls(), function(args) function() do.call(run_dotc, args)))
})

test_that("the exported functions give the same outcomes under gctorture", {
  expect_same_under_gctorture(lapply(exported_calls(), function(call) function() outcome(run_exported(call))))
})
