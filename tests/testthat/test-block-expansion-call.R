# .Call("kelvo_BTFft", ...): results, conversions, errors and the conditions
# that carry them.

btfft <- function(n_blocks, n_grid, block_bounds, grid, block_values) {
  .Call("kelvo_BTFft", n_blocks, n_grid, block_bounds, grid, block_values, PACKAGE = "kelvo")
}

g5 <- c(0, 1, 2, 3, 4)

test_that("blocks spread onto the grid: ends fixed, last containing block wins", {
  cases <- list(
    list(args = list(2L, 5L, list(c(0, 2), c(2, 5)), g5, c(10, 20)), value = c(10, 10, 20, 20, 20)),
    list(args = list(2L, 5L, list(c(0, 1.5), c(2.5, 5)), g5, c(10, 20)), value = c(10, 10, 0, 20, 20)),
    list(args = list(2L, 5L, list(c(0, 5), c(1, 3)), g5, c(10, 20)), value = c(10, 20, 20, 10, 20)),
    list(args = list(3L, 1L, list(), numeric(), c(7, 8, 9)), value = 9),
    list(args = list(3L, 2L, "never read", numeric(), c(7, 8, 9)), value = c(7, 9)),
    # ends are taken unconditionally, from block_values[n_blocks - 1]
    list(args = list(1L, 4L, list(c(100, 200)), c(0, 1, 2, 3), c(5, 6, 7)), value = c(5, 0, 0, 5)),
    # NaN points, NaN bounds and empty ranges match nothing
    list(args = list(2L, 5L, list(c(0, 5), c(NaN, 5)), c(0, 1, NaN, 3, 4), c(10, 20)),
         value = c(10, 10, 0, 10, 20)),
    list(args = list(2L, 4L, list(c(3, 1), c(0, 10)), c(0, 2, 2, 9), c(1, 2)), value = c(1, 2, 2, 2)),
    # further elements of a block are ignored; the grid needs no order
    list(args = list(2L, 5L, list(c(0, 2, 99), c(2, 5, -1)), c(9, 3, 1, 2, 9), c(10, 20)),
         value = c(10, 20, 10, 20, 20)),
    # single-element blocks are fine while no interior point reaches them
    list(args = list(2L, 4L, list(c(0, 2), 50), c(0, 1, 1.5, 9), c(1, 2)), value = c(1, 1, 1, 2))
  )
  for (case in cases) {
    expect_identical(do.call(btfft, case$args, quote = TRUE), case$value, label = deparse(case$args))
  }
})

test_that("integer, logical, complex and raw inputs behave like the same doubles", {
  want <- btfft(2L, 5L, list(c(0, 2), c(2, 5)), g5, c(10, 20))
  variants <- list(
    list(2, 5, list(c(0, 2), c(2, 5)), g5, c(10, 20)),
    list(2.9, 5.2, list(0:1 * 2L, c(2L, 5L)), 0:4, c(10L, 20L)),
    list(TRUE + TRUE, 5L, list(c(0, 2), c(2, 5)), as.raw(0:4), as.complex(c(10, 20))),
    list(2L, 5L, list(c(FALSE, TRUE) * 2, c(2, 5)), c(FALSE, TRUE, 2, 3, 4), c(10, 20)),
    list(2L, 5L, list(as.raw(c(0, 2)), as.complex(c(2, 5))), g5, c(10, 20))
  )
  for (args in variants) expect_identical(do.call(btfft, args, quote = TRUE), want, label = deparse(args))
  # a list-like argument goes through as.list()
  expect_identical(btfft(2L, 5L, pairlist(c(0, 2), c(2, 5)), g5, c(10, 20)), want)
  # an expression vector becomes a list of calls, which are not numbers
  expect_identical(outcome(btfft(2L, 5L, expression(c(0, 2), c(2, 5)), g5, c(10, 20)))$error,
                   c("Rcpp::not_compatible", "not compatible with requested type"))
})

test_that("the result is a fresh double vector and no argument changes", {
  grid <- structure(c(a = 0, b = 1, c = 2, d = 3, e = 4), extra = "kept")
  values <- c(10L, 20L)
  bounds <- list(1:2, c(2, 5))
  copies <- lapply(list(grid, values, bounds), function(x) unserialize(serialize(x, NULL)))
  res <- btfft(2L, 5L, bounds, grid, values)
  expect_identical(res, c(10, 10, 20, 20, 20))
  expect_null(attributes(res))
  expect_identical(list(grid, values, bounds), copies)
})

test_that("each failure gives its text and class", {
  oob <- c("Rcpp::index_out_of_bounds", "index out of bounds")
  bad <- c("Rcpp::not_compatible", "not compatible with requested type")
  single <- c("Rcpp::not_compatible", "expecting a single value")
  no_list <- c("Rcpp::not_compatible", "could not convert using R function : as.list")
  ok <- list(2L, 5L, list(c(0, 2), c(2, 5)), g5, c(10, 20))
  with_arg <- function(pos, value) replace(ok, pos, list(value))
  cases <- list(
    list(with_arg(2, 0L), oob),
    list(with_arg(5, numeric()), oob),
    list(with_arg(1, 0L), oob),
    list(with_arg(1, -3L), oob),
    list(with_arg(1, NA_integer_), oob),
    list(with_arg(1, NA_real_), oob),
    list(with_arg(1, -.Machine$integer.max), oob),
    list(with_arg(1, 3L), oob),
    list(with_arg(3, list(c(0, 2))), oob),
    list(with_arg(3, list(c(0, 2), numeric())), oob),
    list(with_arg(3, list(c(0, 2), 2)), oob),
    list(with_arg(3, c(0, 2)), oob),
    list(with_arg(4, c(0, 1, 2)), oob),
    list(with_arg(4, 0), oob),
    list(with_arg(3, list(c(0, 2), c("2", "5"))), bad),
    list(with_arg(3, list(c(0, 2), NULL)), bad),
    list(with_arg(3, list(list(0, 2), c(2, 5))), bad),
    list(with_arg(5, letters), bad),
    list(with_arg(5, list(1, 2)), bad),
    list(with_arg(4, NULL), bad),
    list(with_arg(4, sum), bad),
    list(with_arg(2, c(5L, 6L)), single),
    list(with_arg(2, integer()), single),
    list(with_arg(2, NULL), single),
    list(with_arg(1, "2"), bad),
    list(with_arg(1, list(2L)), bad),
    list(with_arg(1, sum), bad),
    list(with_arg(1, quote(x)), bad),
    list(with_arg(3, as.name("x")), bad),
    list(with_arg(3, new("externalptr")), no_list),
    list(with_arg(3, new.env()), c("ok", "")),
    # the fifth argument is converted first, the first last
    list(replace(with_arg(5, letters), 2, list(c(5L, 6L))), bad),
    list(replace(with_arg(2, c(5L, 6L)), 1, list("a")), single),
    list(replace(with_arg(4, "a"), 3, list(as.name("x"))), bad)
  )
  for (case in cases) {
    got <- outcome(do.call(btfft, case[[1]], quote = TRUE))
    want <- do.call(literal_btfft, case[[1]], quote = TRUE)
    label <- deparse(case[[1]], width.cutoff = 200L)
    expect_identical(got, want, label = label)
    if (case[[2]][1] != "ok") expect_identical(got$error, case[[2]], label = label)
  }
})

test_that("with several faults the first one of the loop's order is reported", {
  oob <- c("Rcpp::index_out_of_bounds", "index out of bounds")
  bad <- c("Rcpp::not_compatible", "not compatible with requested type")
  cases <- list(
    # block 0 is read before grid[1]: its type fails first
    list(list(2L, 5L, list("a", c(2, 5)), 0, c(10, 20)), bad),
    # grid[1] is read before block 1
    list(list(2L, 5L, list(c(0, 2), "a"), 0, c(10, 20)), oob),
    # a bad block is met at the first interior point, before a later point
    # runs past the end of the grid
    list(list(2L, 5L, list(c(0, 2), "a"), c(0, 1), c(10, 20)), bad),
    list(list(2L, 5L, list(c(0, 2), c(2, 5)), c(0, 1), c(10, 20)), oob),
    # element 1 of block 0 is needed at point 1 before block 1 is read
    list(list(2L, 5L, list(0, "a"), g5, c(10, 20)), oob),
    list(list(2L, 5L, list(5, "a"), g5, c(10, 20)), bad),
    # a single-element block fails only once some interior point reaches it
    list(list(2L, 5L, list(c(0, 2), 3), g5, c(10, 20)), oob),
    list(list(2L, 5L, list(c(0, 2), 3.5), g5, c(10, 20)), c("ok", "")),
    list(list(2L, 5L, list(c(0, 2), 3), c(0, 1, 2, 2.5, 100), c(10, 20)), c("ok", "")),
    list(list(2L, 5L, list(c(0, 2), NaN), g5, c(10, 20)), c("ok", "")),
    # an infinite point reaches no lower bound that is missing or NaN
    list(list(2L, 5L, list(c(0, 2), c(2, 5)), c(0, 1, 2, Inf, 5), c(10, 20)), c("ok", "")),
    list(list(2L, 5L, list(NaN, c(0, 10)), c(0, 1, 2, Inf, 5), c(10, 20)), c("ok", "")),
    list(list(2L, 5L, list(c(0, 10), 1e308), c(0, 1, 2, Inf, 5), c(10, 20)), c("Rcpp::index_out_of_bounds", "index out of bounds")),
    # a list shorter than n_blocks fails at the first visit past its end
    list(list(3L, 5L, list(c(0, 2), c(2, 5)), g5, c(10, 20, 30)), oob),
    list(list(3L, 5L, list("a", c(2, 5)), g5, c(10, 20, 30)), bad),
    # with n_grid < 3 nothing but the ends is touched
    list(list(3L, 2L, list("a"), numeric(), c(10, 20, 30)), c("ok", ""))
  )
  for (case in cases) {
    got <- outcome(do.call(btfft, case[[1]], quote = TRUE))
    label <- deparse(case[[1]], width.cutoff = 200L)
    expect_identical(got, do.call(literal_btfft, case[[1]], quote = TRUE), label = label)
    if (case[[2]][1] != "ok") expect_identical(got$error, case[[2]], label = label)
    if (case[[2]][1] == "ok") expect_null(got$error, label = label)
  }
})

test_that("the condition carries the message, the calling function's call and no stack", {
  caller <- function(n) btfft(2L, n, list(c(0, 2), c(2, 5)), g5, c(10, 20))
  e <- tryCatch(caller(0L), error = identity)
  expect_identical(class(e), c("Rcpp::index_out_of_bounds", "C++Error", "error", "condition"))
  expect_named(unclass(e), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(e), "index out of bounds")
  expect_null(e$cppstack)
  expect_identical(conditionCall(e), quote(btfft(2L, n, list(c(0, 2), c(2, 5)), g5, c(10, 20))))
  e <- tryCatch(btfft(2L, 5L, list(c(0, 2), "x"), g5, c(10, 20)), error = identity)
  expect_identical(class(e)[1:2], c("Rcpp::not_compatible", "C++Error"))

  # every failure but a negative n_grid is a "C++Error"
  caught <- tryCatch(btfft(2L, c(1L, 2L), list(), g5, 1), "C++Error" = function(e) "caught")
  expect_identical(caught, "caught")
  e <- tryCatch(btfft(2L, -1L, list(c(0, 2), c(2, 5)), g5, c(10, 20)), "C++Error" = function(e) "caught",
                error = identity)
  expect_s3_class(e, "simpleError")
  expect_identical(conditionMessage(e), "negative length vectors are not allowed")
  e <- tryCatch(btfft(2L, NA, list(c(0, 2), c(2, 5)), g5, c(10, 20)), error = identity)
  expect_identical(conditionMessage(e), "negative length vectors are not allowed")
})

test_that("block_bounds is converted as data, never evaluated", {
  trace <- new.env()
  trace$hit <- FALSE
  bomb <- quote(assign("hit", TRUE, envir = trace))
  e <- tryCatch(btfft(2L, 5L, bomb, g5, c(10, 20)), error = identity)
  expect_false(trace$hit)
  expect_identical(conditionMessage(e), "not compatible with requested type")
  # a symbol becomes a list holding the symbol, not the value it names
  hit <- list(c(0, 2), c(2, 5))
  e <- tryCatch(btfft(2L, 5L, as.name("hit"), g5, c(10, 20)), error = identity)
  expect_identical(conditionMessage(e), "not compatible with requested type")
  # a formula is a call too
  e <- tryCatch(btfft(2L, 5L, y ~ assign("hit", TRUE, envir = trace), g5, c(10, 20)), error = identity)
  expect_false(trace$hit)
  expect_s3_class(e, "C++Error")
})

test_that("as.list() methods are used, their failures and interrupts reported", {
  methods <- list(
    kelvo_test_blocks = function(x, ...) list(c(0, 2), c(2, 5)),
    kelvo_test_broken = function(x, ...) stop("broken"),
    kelvo_test_not_a_list = function(x, ...) 42,
    kelvo_test_interrupt = function(x, ...) {
      signalCondition(structure(list(message = "", call = NULL), class = c("interrupt", "condition")))
    }
  )
  for (cls in names(methods)) registerS3method("as.list", cls, methods[[cls]], envir = globalenv())
  expect_identical(btfft(2L, 5L, structure(1, class = "kelvo_test_blocks"), g5, c(10, 20)),
                   c(10, 10, 20, 20, 20))
  for (cls in c("kelvo_test_broken", "kelvo_test_not_a_list")) {
    e <- tryCatch(btfft(2L, 5L, structure(1, class = cls), g5, c(10, 20)), error = identity)
    expect_identical(conditionMessage(e), "could not convert using R function : as.list", label = cls)
    expect_s3_class(e, "Rcpp::not_compatible")
  }
  got <- tryCatch(btfft(2L, 5L, structure(1, class = "kelvo_test_interrupt"), g5, c(10, 20)),
                  interrupt = function(e) "interrupted", error = function(e) "error")
  expect_identical(got, "interrupted")
})

test_that("leaving an as.list() method by a handler of the caller's releases everything", {
  registerS3method("as.list", "kelvo_test_warns", function(x, ...) {
    warning("leaving through the caller's handler")
    list()
  }, envir = globalenv())
  bounds <- structure(1, class = "kelvo_test_warns")
  values <- seq_len(2e5)  # converted to a new double vector before block_bounds
  used <- function() {
    gc()
    sum(gc()[, 2])
  }
  before <- used()
  for (i in 1:50) {
    got <- tryCatch(btfft(2L, 5L, bounds, g5, values), warning = function(w) "left")
    expect_identical(got, "left")
  }
  # 50 leaked copies of `values` would hold 80 MB
  expect_lt(used() - before, 20)
})
