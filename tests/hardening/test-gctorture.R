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

# Arguments whose evaluation changes the caller's frame: a promise that
# turns a later argument into an active binding, rebinds it or removes it,
# and a kelvo_threads() of the caller's own. Each argument is evaluated once,
# as R evaluates any function's arguments, and the call gives what that
# one evaluation gives (or R's own error), under gctorture() too.
hostile_frame_calls <- function() {
  covar <- c(1, 7, 12)
  grid <- c(0, 5, 10)
  count <- 1:3
  list(
    active_mark = function() {
      calls <- 0
      env <- environment()
      res <- cell_sums({
        makeActiveBinding("m", function() {
          calls <<- calls + 1
          c(1, 2, 3) * calls
        }, env)
        covar
      }, grid, m, count)
      list(res = res, calls = calls)
    },
    active_grid = function() {
      env <- environment()
      res <- blocks_to_grid({
        makeActiveBinding("g", function() c(0, 2.5, 7, 10), env)
        cbind(c(0, 5), c(5, 10))
      }, c(1, 2), g)
      res
    },
    rebound_grid = function() {
      g <- c(5, 0)  # refused if it were read before the rebinding
      cell_sums({
        g <- c(0, 50, 100)
        covar
      }, g, c(1, 2, 3), count, by = c("a", "b", "a"))
    },
    removed_mark = function() {
      m <- c(1, 2, 3)
      tryCatch(cell_sums({
        rm(m)
        covar
      }, grid, m, count), error = function(e) conditionMessage(e))
    },
    masked_threads = function() {
      kelvo_threads <- function() stop("the caller's kelvo_threads() ran")
      list(cell_sums(covar, grid, c(1, 2, 3), count), cell_index(covar, grid))
    },
    twice_evaluated = function() {
      n <- 0
      res <- cell_sums(covar, grid, {
        n <- n + 1
        data.frame(a = c(1, 2, 3))
      }, count)
      list(res = res, n = n)
    }
  )
}

test_that("arguments that change the caller's frame are evaluated once, under gctorture too", {
  calls <- hostile_frame_calls()
  plain <- cell_sums(c(1, 7, 12), c(0, 5, 10), c(1, 2, 3), 1:3)
  want <- list(
    active_mark = list(res = plain, calls = 1),
    active_grid = blocks_to_grid(cbind(c(0, 5), c(5, 10)), c(1, 2), c(0, 2.5, 7, 10)),
    rebound_grid = cell_sums(c(1, 7, 12), c(0, 50, 100), c(1, 2, 3), 1:3, by = c("a", "b", "a")),
    removed_mark = "object 'm' not found",
    masked_threads = list(plain, cell_index(c(1, 7, 12), c(0, 5, 10))),
    twice_evaluated = list(res = cell_sums(c(1, 7, 12), c(0, 5, 10), data.frame(a = c(1, 2, 3)), 1:3),
                           n = 1)
  )
  for (name in names(calls)) expect_identical(calls[[name]](), want[[name]], label = name)
  expect_same_under_gctorture(calls)
})
