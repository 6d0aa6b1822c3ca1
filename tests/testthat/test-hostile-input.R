# Hostile input for every entry point: each case must end in a clear R
# condition (or the documented result), the session must go on, and the
# caller's objects must be left as they were.

setClass("kelvoHostileS4", representation(x = "numeric"))
setClass("kelvoHostileNumeric", contains = "numeric")

hostile_values <- function() {
  env <- new.env(parent = emptyenv())
  env$bounds <- c(0, 1)
  closure <- function(x) x
  environment(closure) <- baseenv()
  list(
    null = NULL, na = NA, na_real = NA_real_, nan = NaN, empty_list = list(),
    character = c("0", "1"), factor = factor(c("a", "b")), complex = c(1 + 2i, 3i),
    raw = as.raw(c(1, 2)), environment = env, closure = closure, builtin = sum,
    call = quote(stop("a language object was evaluated")), symbol = quote(not_bound_anywhere),
    formula = y ~ x, expression = expression(stop("evaluated")), pairlist = as.pairlist(list(1, 2)),
    s4 = new("kelvoHostileS4", x = 1), s4_numeric = new("kelvoHostileNumeric", c(0, 1, 2)),
    external_pointer = new("externalptr"), data_frame = data.frame(a = 1:2, b = c(0.5, 3)),
    matrix = matrix(c(0, 1, 2, 3), 2), nested = list(list(c(0, 1))),
    int_max = .Machine$integer.max, int_min = -.Machine$integer.max, beyond_int = 2^31,
    long_na = rep(NA_real_, 40)
  )
}

valid_btfft <- list(n_blocks = 2L, n_grid = 5L, block_bounds = list(c(0, 2), c(2, 5)),
                    grid = c(0, 1, 2, 3, 4), block_values = c(10, 20))

btfft_cases <- function() {
  cases <- list()
  hostile <- hostile_values()
  for (arg in names(valid_btfft)) {
    # A grid size of 2^31 - 1 makes the reference fill 16 GB; it has a test
    # of its own below.
    for (value in setdiff(names(hostile), if (arg == "n_grid") "int_max")) {
      args <- valid_btfft
      args[arg] <- list(hostile[[value]])
      cases[[paste(arg, "=", value)]] <- args
    }
  }
  # Several hostile arguments at once: the highest-numbered one is reported.
  cases[["all hostile"]] <- list(quote(x), hostile$environment, sum, "grid", list())
  cases[["blocks of hostile elements"]] <- replace(valid_btfft, "block_bounds",
    list(list(quote(stop("evaluated")), hostile$environment)))
  cases[["list shorter than n_blocks"]] <- replace(valid_btfft, "block_bounds", list(list(c(0, 2))))
  cases[["n_blocks beyond the values"]] <- replace(valid_btfft, "n_blocks", list(.Machine$integer.max))
  cases
}

test_that("kelvo_BTFft turns every hostile argument into an R condition, as the reference does", {
  cases <- btfft_cases()
  for (name in names(cases)) {
    args <- cases[[name]]
    before <- snapshot(args)
    cond <- tryCatch(suppressWarnings(do.call("call_btfft", args, quote = TRUE)), condition = identity)
    want <- tryCatch(suppressWarnings(do.call(literal_btfft, args, quote = TRUE)),
                     error = function(e) outcome(stop(e)))
    if (inherits(cond, "condition")) {
      got <- list(value = NULL, error = c(class(cond)[1], conditionMessage(cond)))
      expect_s3_class(cond, "error")
      if (inherits(cond, "C++Error")) {
        expect_identical(class(cond)[-1], c("C++Error", "error", "condition"), label = name)
        expect_identical(names(unclass(cond)), c("message", "call", "cppstack"), label = name)
        expect_identical(conditionCall(cond)[[1]], quote(call_btfft), label = name)
      }
    } else {
      got <- list(value = cond, error = NULL)
    }
    expect_true(same_outcome(got, want), label = paste(name, ":", show_args(got), "vs", show_args(want)))
    expect_true(unchanged(args, before), label = paste(name, "(arguments afterwards)"))
  }
  # Nothing was evaluated, and R's heap is still sound.
  expect_false(exists("not_bound_anywhere"))
  expect_silent(gc())
})

test_that("a language object as block_bounds is converted, never evaluated", {
  flag <- new.env()
  flag$evaluated <- FALSE
  mark <- bquote(assign("evaluated", TRUE, envir = .(flag)))
  for (bounds in list(mark, as.call(list(quote(list), mark, mark)), quote(sym_nowhere), expression(mark))) {
    res <- outcome(call_btfft(1L, 5L, bounds, c(0, 1, 2, 3, 4), 1))
    expect_false(flag$evaluated)
    expect_true(same_outcome(res, literal_btfft(1L, 5L, bounds, c(0, 1, 2, 3, 4), 1)))
  }
})

test_that("as.list() methods that fail or misbehave give the conversion error", {
  methods <- list(
    error = function(x, ...) stop("as.list failed"),
    not_a_list = function(x, ...) 1:3,
    null = function(x, ...) NULL,
    # an error that some handler inside the method turns into a value is fine
    handled = function(x, ...) tryCatch(stop("inner"), error = function(e) list(c(0, 10)))
  )
  for (name in names(methods)) {
    registerS3method("as.list", "kelvo_hostile", methods[[name]], envir = globalenv())
    x <- structure(1, class = "kelvo_hostile")
    res <- outcome(call_btfft(1L, 5L, x, c(0, 1, 2, 3, 4), 7))
    expect_true(same_outcome(res, literal_btfft(1L, 5L, x, c(0, 1, 2, 3, 4), 7)), label = name)
  }
})

test_that("a negative grid size is R's own error, and the session goes on", {
  for (n_grid in list(-1L, NA_integer_, -2^31 + 1, 2^31)) {
    err <- tryCatch(suppressWarnings(call_btfft(1L, n_grid, list(c(0, 1)), c(0, 1), 1)),
                    error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "negative length")
  }
  expect_identical(call_btfft(1L, 3L, list(c(0, 10)), c(0, 1, 2), 5), c(5, 5, 5))
})

test_that("a grid size at the 32-bit limit fails cleanly", {
  # R is asked for a vector of 2^31 - 1 doubles before anything is checked;
  # whether or not it can have one, the call ends in an R error and the
  # memory is given back.
  err <- tryCatch(call_btfft(1L, .Machine$integer.max, list(c(0, 1)), double(0), double(0)),
                  error = identity)
  expect_s3_class(err, "error")
  expect_true(conditionMessage(err) %in% c("index out of bounds") ||
                grepl("cannot allocate", conditionMessage(err)))
  gc()
  expect_lt(sum(gc()[, 2]), 2000)  # megabytes in use: the big vector is gone
})

test_that("kelvo_BTFft shares the caller's double vectors but never changes them", {
  grid <- c(0, 1, 2, 3, 4)
  values <- c(10, 20)
  bounds <- list(c(0, 2), c(2L, 5L))
  keep <- snapshot(list(grid, values, bounds))
  res <- call_btfft(2L, 5L, bounds, grid, values)
  expect_identical(res, c(10, 10, 20, 20, 20))
  res[] <- -1
  expect_true(unchanged(list(grid, values, bounds), keep))
  # The result is a new vector without attributes, even for classed input.
  res <- call_btfft(2L, 5L, bounds, structure(grid, class = "foo", names = letters[1:5]),
                    structure(values, names = c("a", "b")))
  expect_null(attributes(res))
})

# The exported R functions, once they are in the package. Each hostile value
# replaces one argument of a valid call; the call must fail with a
# "kelvo_error" that names the argument.

cells_call <- function(per_entry) {
  list(covar = if (per_entry) cbind(c(5, 15, 25), c(25, 5, 15)) else c(5, 15, 25),
       grid = c(0, 10, 20), mark = matrix(1, 3, 2), count = matrix(1L, 3, 2))
}

expect_kelvo_error <- function(fun, args, arg, label) {
  before <- snapshot(args)
  err <- tryCatch(do.call(fun, args, quote = TRUE), error = identity, warning = identity)
  expect_s3_class(err, "kelvo_error")
  if (inherits(err, "kelvo_error")) {
    expect_identical(class(err), c("kelvo_error", "error", "condition"), label = label)
    expect_match(conditionMessage(err), arg, fixed = TRUE, label = label)
  }
  expect_true(unchanged(args, before), label = paste(label, "(arguments afterwards)"))
}

test_that("cell_sums() and cell_sums_td() refuse hostile arguments with a kelvo_error", {
  for (fun_name in c("cell_sums", "cell_sums_td")) {
    fun <- getExportedValue("kelvo", fun_name)
    valid <- cells_call(per_entry = fun_name == "cell_sums_td")
    expect_s3_class(do.call(fun, valid), "kelvo_cells")
    hostile <- hostile_values()
    for (arg in c("covar", "grid", "mark", "count")) {
      for (value in setdiff(names(hostile), c("data_frame", "matrix", "s4_numeric", "int_max",
                                              "int_min", "beyond_int"))) {
        args <- valid
        args[arg] <- list(hostile[[value]])
        expect_kelvo_error(fun, args, arg, paste(fun_name, arg, "=", value))
      }
    }
    # an init with a column more than mark
    wider <- replace(valid, c("mark", "count"), list(matrix(1, 3, 3), matrix(1L, 3, 3)))
    if (fun_name == "cell_sums_td") wider$covar <- matrix(5, 3, 3)
    odd <- list(
      list("covar", c(5, 15)), list("grid", 5), list("grid", c(20, 10, 0)), list("grid", c(0, NA, 20)),
      list("mark", matrix(1, 2, 2)), list("mark", array(1, c(3, 2, 1))),
      list("count", matrix(1L, 3, 3)), list("count", matrix(2^31, 3, 2)),
      list("count", matrix(0.5, 3, 2)), list("count", matrix(c(1, 2, 3, 4, 5, 1e10), 3, 2)),
      list("init", list(1)), list("init", "cells"), list("init", new.env()),
      list("init", do.call(fun, replace(valid, "grid", list(c(0, 10, 30))))),
      list("init", do.call(fun, wider)),
      list("init", structure(list(grid = 1), class = "kelvo_cells")),
      list("na.rm", NA), list("na.rm", "yes"), list("na.rm", c(TRUE, FALSE)), list("na.rm", NULL)
    )
    for (case in odd) {
      args <- valid
      args[case[[1]]] <- list(case[[2]])
      expect_kelvo_error(fun, args, case[[1]], paste(fun_name, case[[1]], "=", show_args(case[2])))
    }
    # A tampered init: its sums no longer fit its grid.
    init <- do.call(fun, valid)
    init$mark_sum <- init$mark_sum[-1, , drop = FALSE]
    expect_kelvo_error(fun, c(valid, list(init = init)), "init", paste(fun_name, "tampered init"))
  }
})

test_that("blocks_to_grid() refuses hostile arguments with a kelvo_error", {
  valid <- list(bounds = list(c(0, 2), c(2, 5)), values = c(10, 20), grid = c(0, 1, 2, 3, 4))
  expect_identical(do.call(blocks_to_grid, valid), c(10, 10, 20, 20, 20))
  hostile <- hostile_values()
  skip_valid <- list(bounds = c("data_frame", "matrix", "nested", "empty_list"),
                     values = c("s4_numeric", "int_max", "int_min", "beyond_int", "na", "na_real",
                                "nan"),
                     grid = c("s4_numeric", "null", "int_max", "int_min", "beyond_int"))
  for (arg in names(valid)) {
    for (value in setdiff(names(hostile), skip_valid[[arg]])) {
      args <- valid
      args[arg] <- list(hostile[[value]])
      expect_kelvo_error(blocks_to_grid, args, arg, paste("blocks_to_grid", arg, "=", value))
    }
  }
  odd <- list(
    list("bounds", list()), list("bounds", list(c(0, NA), c(2, 5))), list("bounds", matrix(0, 2, 3)),
    list("bounds", list(c(0, 1, 2), c(2, 5))), list("values", c(1, 2, 3)), list("values", 1),
    list("grid", c(3, 2, 1)), list("grid", c(0, NaN))
  )
  for (case in odd) {
    args <- valid
    args[case[[1]]] <- list(case[[2]])
    expect_kelvo_error(blocks_to_grid, args, case[[1]], paste("blocks_to_grid", case[[1]], "=",
                                                              show_args(case[2])))
  }
})

test_that("RPA_ti and RPA_td through .C: R refuses missing and infinite values, copies the rest", {
  # The routines trust their lengths and types; what R's .C itself guards is
  # tried here, with every vector as long as the routine will read.
  grid <- c(0, 10, 20)
  mark_sum <- c(1, 2, 3)
  count_sum <- c(4L, 5L, 6L)
  keep <- snapshot(list(grid, mark_sum, count_sum))
  for (routine in c("RPA_ti", "RPA_td")) {
    for (bad in list(list(4, NA_real_), list(4, Inf), list(5, NaN), list(6, -Inf), list(7, NA_integer_),
                     list(8, NA_real_))) {
      args <- list(1L, 1L, 3L, 5, grid, 1, 1L, mark_sum, count_sum)
      args[bad[[1]]] <- list(bad[[2]])
      err <- tryCatch(do.call(.C, c(list(routine), args, PACKAGE = "kelvo")), error = identity)
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), "^(NA/NaN/Inf|NAs) in foreign function call")
    }
    res <- .C(routine, 1L, 1L, 3L, 15, grid, 1, 7L, mark_sum, count_sum, PACKAGE = "kelvo")
    expect_identical(res[8:9], list(c(1, 3, 3), c(4L, 12L, 6L)))
    expect_true(unchanged(list(grid, mark_sum, count_sum), keep), label = routine)
  }
})
