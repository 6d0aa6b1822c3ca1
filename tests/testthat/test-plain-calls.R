# Plain calls of cell_sums() and cell_sums_td() are checked and summed in
# one native step; everything else declines to the R checks. Both ways must
# give the same object, and a declined call the same condition, as the
# checked R path (sum_cells()) does on its own.

# The checked R path of a call, as the exported functions run it when the
# native step declines; `call` is the call its conditions name.
checked_path <- function(args, per_entry, call) {
  args <- with_defaults(args)
  if (!"threads" %in% names(args)) args$threads <- kelvo_threads()
  kelvo:::sum_cells(args$covar, args$grid, args$mark, args$count, args$init, args$na.rm,
                    per_entry = per_entry, call = call, by = args$by, exact = args$exact,
                    threads = args$threads)
}

# args with the elements of `changes` in place of their namesakes (a NULL
# kept as a value).
overridden <- function(args, changes) {
  for (name in names(changes)) args[name] <- list(changes[[name]])
  args
}

# The arguments with the defaults of init, na.rm, by and exact where not
# given.
with_defaults <- function(args) overridden(list(init = NULL, na.rm = FALSE, by = NULL, exact = FALSE), args)

# What the native step makes of the arguments (NULL: declined), given as
# the values of a call, the default thread count where none is given.
native_step <- function(args, per_entry) {
  a <- with_defaults(args)
  threads <- if ("threads" %in% names(args)) args$threads else tryCatch(kelvo_threads(), error = function(e) NULL)
  if (is.null(threads)) return(NULL)
  .Call("kelvo_cell_sums_plain", a$covar, a$grid, a$mark, a$count, a$init, a$na.rm, a$by, a$exact,
        threads, per_entry, PACKAGE = "kelvo")
}

# The value and every condition of an expression, warnings muffled.
outcome <- function(expr) {
  conditions <- list()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) {
      conditions[[length(conditions) + 1]] <<- e
      NULL
    }),
    warning = function(w) {
      conditions[[length(conditions) + 1]] <<- w
      invokeRestart("muffleWarning")
    })
  list(value = value, conditions = conditions)
}

# Calls the exported function on `args` and checks value and conditions
# against the checked path, and that the native step took the call (or
# declined it) as `native` says (NA: either).
expect_as_checked <- function(args, per_entry, native, label) {
  fun <- if (per_entry) "cell_sums_td" else "cell_sums"
  call <- as.call(c(as.name(fun), args))
  got <- outcome(eval(call))
  want <- outcome(checked_path(args, per_entry, call))
  expect_identical(got, want, label = label)
  if (!is.na(native)) {
    expect_identical(!is.null(native_step(args, per_entry)), native, label = paste(label, "(native)"))
  }
  invisible(got)
}

# The data of a small call: n rows of n_cols columns, a covariate per row
# on and beyond a uniform grid of n_grid points.
small_call <- function(n, n_cols, n_grid) {
  list(covar = runif(n, -5, 105), grid = seq(0, 100, length.out = n_grid),
       mark = matrix(runif(n * n_cols), n, n_cols), count = matrix(sample(0:3, n * n_cols, TRUE), n, n_cols))
}

test_that("plain calls give the checked path's result", {
  set.seed(2201)
  n <- 100
  base <- small_call(n, 3, 11)
  covar <- base$covar
  grid <- base$grid
  mark <- base$mark
  count <- base$count
  named <- mark
  dimnames(named) <- list(paste0("r", seq_len(n)), c("a", "b", "c"))
  nan_covar <- replace(covar, c(3, 50), c(NaN, NA))
  cases <- list(
    "100 x 3" = list(covar, grid, mark, count),
    "double counts" = list(covar, grid, mark, count + 0),
    "named dims" = list(covar, grid, named, count),
    "names of the dimnames" = list(covar, grid, structure(mark, dimnames = list(NULL, vars = c("x", "y", "z"))),
                                   count),
    "one column vector" = list(covar, grid, mark[, 1], count[, 1]),
    "one column matrix" = list(covar, grid, mark[, 2, drop = FALSE], count[, 2, drop = FALSE]),
    "a 1-d array" = list(covar, grid, array(mark[, 1], n), count[, 1]),
    "0 rows" = list(double(0), grid, mark[0, ], count[0, ]),
    "0 columns" = list(covar, grid, mark[, 0], count[, 0]),
    "0 columns, names" = list(covar, grid, named[, 0], count[, 0]),
    "one row" = list(covar[1], grid, mark[1, , drop = FALSE], count[1, , drop = FALSE]),
    "two grid points" = list(covar, c(0, 50), mark, count),
    "integer grid" = list(covar, c(0L, 10L, 50L, 50L, 100L), mark, count),
    "infinite grid points" = list(covar, c(-Inf, 0, 50, Inf), mark, count),
    "compact covariate" = list(as.double(seq_len(n)), grid, mark, count),
    "compact counts" = list(covar, grid, mark[, 1], seq_len(n)),
    "covariate with attributes" = list(structure(covar, names = paste0("r", seq_len(n)), unit = "y"),
                                       grid, mark, count),
    "NA and NaN in mark and count" = list(covar, grid, replace(mark, c(1, 7), c(NA, NaN)),
                                          replace(count, 5, NA)),
    "NaN covariates, na.rm" = list(nan_covar, grid, mark, count, na.rm = TRUE),
    "na.rm = TRUE, nothing missing" = list(covar, grid, mark, count, na.rm = TRUE),
    "threads = 1" = list(covar, grid, mark, count, threads = 1),
    "threads = 2L" = list(covar, grid, mark, count, threads = 2L),
    "threads = 64" = list(covar, grid, mark, count, threads = 64),
    "defaults spelled out" = list(covar, grid, mark, count, init = NULL, by = NULL, exact = FALSE)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    names(args)[seq_len(4)] <- c("covar", "grid", "mark", "count")
    expect_as_checked(args, per_entry = FALSE, native = TRUE, label = name)
    # The same shapes per entry: a covariate per entry, marks of 0 and 1.
    entries <- args
    entries$covar <- if (is.matrix(args$mark)) {
      array(runif(length(args$mark), -5, 105), dim(args$mark))
    } else {
      runif(length(args$mark), -5, 105)
    }
    if (name == "NaN covariates, na.rm") entries$covar[c(2, 9)] <- c(NA, NaN)
    entries$mark <- args$mark
    entries$mark[] <- as.double(seq_along(args$mark) %% 3 != 0)
    expect_as_checked(entries, per_entry = TRUE, native = TRUE, label = paste(name, "(entries)"))
  }
})

test_that("the result of the native step is the checked path's, labels unwritten", {
  set.seed(2202)
  grid <- c(0, 1.5, 3, 10)
  args <- list(covar = runif(20, -1, 11), grid = grid, mark = cbind(a = runif(20), b = 1),
               count = cbind(a = 1:20, b = 2L), threads = 1)
  cells <- do.call(cell_sums, args)
  # Nothing has read the labels yet: they still refer to the result's grid.
  for (sums in list(cells$mark_sum, cells$count_sum)) {
    form <- internal_form(dimnames(sums)[[1]])
    expect_true(any(grepl("kelvo cell labels", form, fixed = TRUE)))
    expect_false(any(grepl("(written)", form, fixed = TRUE)))
  }
  expect_identical(cells, checked_path(args, FALSE, NULL))
  expect_identical(names(cells), c("grid", "mark_sum", "count_sum"))
  expect_identical(attributes(cells$grid), NULL)
  expect_identical(names(attributes(cells)), c("names", "class"))
})

test_that("other calls decline to the checked path and raise what it raises", {
  set.seed(2203)
  n <- 30
  base <- small_call(n, 2, 6)
  with_args <- function(...) with_defaults(overridden(base, list(...)))
  covar <- base$covar
  grid <- base$grid
  mark <- base$mark
  count <- base$count
  first <- do.call(cell_sums, base)
  cases <- list(
    # taken by the checked path, which succeeds
    "data frame mark" = with_args(mark = as.data.frame(mark), count = as.data.frame(count)),
    "integer mark" = with_args(mark = matrix(1:(2 * n), n)),
    "integer covariate" = with_args(covar = sample(0:100, n, TRUE)),
    "compact grid" = with_args(grid = 0:100),
    "classed covariate" = with_args(covar = structure(covar, class = "my_number")),
    "init" = with_args(init = first),
    "by" = with_args(by = rep(c("a", "b"), length.out = n)),
    "exact" = with_args(exact = TRUE),
    # errors
    "na.rm = NA" = with_args(na.rm = NA),
    "na.rm = 'yes'" = with_args(na.rm = "yes"),
    "exact = NA" = with_args(exact = NA),
    "grid out of order" = with_args(grid = rev(grid)),
    "NaN in the grid" = with_args(grid = replace(grid, 3, NaN)),
    "NA in an integer grid" = with_args(grid = c(0L, NA, 100L)),
    "one grid point" = with_args(grid = 5),
    "grid matrix" = with_args(grid = matrix(grid, 2)),
    "character mark" = with_args(mark = "a"),
    "array mark" = with_args(mark = array(1, c(n, 1, 1)), count = array(1L, c(n, 1, 1))),
    "count of another shape" = with_args(count = count[, 1]),
    "count not whole" = with_args(count = replace(count + 0, 7, 0.5)),
    "count beyond int" = with_args(count = replace(count + 0, 8, 2^31)),
    "count sums overflow" = with_args(covar = replace(covar, 1:2, 50),
                                      count = replace(count, 1:2, .Machine$integer.max)),
    "covariate too short" = with_args(covar = covar[-1]),
    "NaN covariate" = with_args(covar = replace(covar, 4, NaN)),
    "NA covariate" = with_args(covar = replace(covar, 4:5, NA)),
    "init not a result" = with_args(init = list(1)),
    "threads = 0" = with_args(threads = 0),
    "threads = 1.5" = with_args(threads = 1.5),
    "threads = NA" = with_args(threads = NA_real_),
    "threads = '2'" = with_args(threads = "2"),
    "threads = c(1, 2)" = with_args(threads = c(1, 2)),
    "threads = NULL" = c(base, list(threads = NULL)),
    "threads = 2^31" = with_args(threads = 2^31)
  )
  for (name in names(cases)) {
    # Exact sums, data frames of plain columns and a single `by` vector are
    # summed in the native step too.
    expect_as_checked(cases[[name]], per_entry = FALSE, native = name %in% c("exact", "data frame mark", "by"),
                      label = name)
  }
})

test_that("other calls per entry decline to the checked path and raise what it raises", {
  set.seed(2205)
  n <- 30
  covar <- matrix(runif(n * 2, -5, 105), n)
  mark <- matrix(rep(c(1, 0, 1), length.out = n * 2), n)
  count <- matrix(sample(0:3, n * 2, TRUE), n, 2)
  base <- list(covar = covar, grid = seq(0, 100, length.out = 6), mark = mark, count = count)
  with_args <- function(...) with_defaults(overridden(base, list(...)))
  cases <- list(
    "data frame covariate" = with_args(covar = as.data.frame(covar)),
    "integer covariate" = with_args(covar = matrix(sample(0:100, n * 2, TRUE), n)),
    "classed covariate" = with_args(covar = structure(covar, class = "my_number")),
    "by" = with_args(by = rep(c("a", "b"), length.out = n)),
    "exact" = with_args(exact = TRUE),
    "covariate of another shape" = with_args(covar = as.vector(covar)),
    "covariate of too few rows" = with_args(covar = covar[-1, ]),
    "NaN covariate of an entry marked 1" = with_args(covar = replace(covar, 1, NaN)),
    "grid out of order" = with_args(grid = c(3, 2, 1)),
    "count not whole" = with_args(count = replace(count + 0, 3, 1.25))
  )
  for (name in names(cases)) {
    expect_as_checked(cases[[name]], per_entry = TRUE,
                      native = name %in% c("exact", "data frame covariate", "by"), label = name)
  }
  # A NaN covariate of an entry not marked 1 does not matter.
  expect_as_checked(with_args(covar = replace(covar, 2, NaN)), per_entry = TRUE, native = TRUE,
                    label = "NaN covariate of an entry marked 0")
})

test_that("a call evaluates every argument once, in the order of the arguments", {
  seen <- character(0)
  note <- function(name, value) {
    seen <<- c(seen, name)
    value
  }
  grid <- c(0, 5, 10)
  # As R evaluates the arguments of any function: each once, whether the
  # call is refused, declined to the checks, or summed at once.
  all_args <- c("covar", "grid", "mark", "count", "init", "na.rm", "by", "exact", "threads")
  cases <- list(
    list(stop_at = "grid", grid = c(5, 0), want = all_args),
    list(stop_at = "count", count = "x", want = all_args),
    list(stop_at = "covar", covar = 1, want = all_args),
    list(stop_at = "by", by = c("a", "b", "a"), want = all_args),
    list(stop_at = "none", want = all_args)
  )
  for (case in cases) {
    seen <- character(0)
    value <- function(name, otherwise) if (is.null(case[[name]])) otherwise else case[[name]]
    outcome(cell_sums(note("covar", value("covar", c(1, 7, 12))), note("grid", value("grid", grid)),
                      note("mark", value("mark", c(1, 2, 3))), note("count", value("count", 1:3)),
                      init = note("init", NULL), na.rm = note("na.rm", FALSE),
                      by = note("by", value("by", NULL)), exact = note("exact", FALSE),
                      threads = note("threads", 1)))
    expect_identical(seen, case$want, label = case$stop_at)
  }
})

test_that("errors in evaluating the arguments pass through as they are", {
  grid <- c(0, 5, 10)
  missing_threads <- function(t) cell_sums(c(1, 7), grid, c(1, 2), 1:2, threads = t)
  cases <- list(
    "an argument that fails" = quote(cell_sums(c(1, 7), grid, stop("no mark"), 1:2)),
    "an object that is not there" = quote(cell_sums(c(1, 7), grid, c(1, 2), 1:2, na.rm = no_such_object)),
    "a missing argument passed on" = quote(missing_threads())
  )
  for (name in names(cases)) {
    e <- condition_of(eval(cases[[name]]))
    expect_s3_class(e, "error")
    expect_false(inherits(e, "kelvo_error"), label = name)
  }
  expect_match(conditionMessage(condition_of(eval(cases[[1]]))), "no mark", fixed = TRUE)
  expect_match(conditionMessage(condition_of(eval(cases[[3]]))), "\"t\" is missing", fixed = TRUE)
  expect_kelvo_error(cell_sums(c(1, 7), grid, c(1, 2)), "count", "cell_sums")
})

test_that("plain calls leave their inputs as they were", {
  set.seed(2204)
  n <- 40
  mark <- matrix(runif(n * 2), n, 2, dimnames = list(NULL, c("a", "b")))
  count <- matrix(sample(0:3, n * 2, TRUE), n, 2)
  grid <- c(0, 25, 50, 75, 100)
  covar <- runif(n, -5, 105)
  for (per_entry in c(FALSE, TRUE)) {
    fun <- if (per_entry) cell_sums_td else cell_sums
    x <- if (per_entry) matrix(runif(n * 2, -5, 105), n) else covar
    expect_args_untouched(fun, list(x, grid, mark, count))
    expect_args_untouched(fun, list(x, grid, mark, count + 0, na.rm = TRUE))
    expect_args_untouched(fun, list(x, 0:100, mark, count))
  }
  compact_grid <- 0:100
  compact_covar <- as.double(seq_len(n))
  cell_sums(compact_covar, compact_grid, mark, count)
  expect_false(is_expanded(compact_grid))
  expect_false(is_expanded(compact_covar))
})

test_that("the default thread count found natively is the one the R rules give", {
  cores <- .Call("kelvo_hardware_threads", PACKAGE = "kelvo")
  no_limits <- c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA, KELVO_NUM_THREADS = NA)
  settings <- list(
    list(),
    list(option = 3L),
    list(option = 5),
    list(option = 0),
    list(option = 2.5),
    list(option = "4"),
    list(option = c(a = 2)),
    list(option = NA_integer_),
    list(option = factor("3")),
    list(env = c(KELVO_NUM_THREADS = "3")),
    list(env = c(KELVO_NUM_THREADS = "007")),
    list(env = c(KELVO_NUM_THREADS = " 4")),
    list(env = c(KELVO_NUM_THREADS = "4.0")),
    list(env = c(KELVO_NUM_THREADS = "1e1")),
    list(env = c(KELVO_NUM_THREADS = "0")),
    list(env = c(KELVO_NUM_THREADS = "many")),
    list(env = c(KELVO_NUM_THREADS = "12345678901")),
    list(env = c(KELVO_NUM_THREADS = "")),
    list(option = 7L, env = c(KELVO_NUM_THREADS = "many")),
    list(option = 9L, env = c(OMP_THREAD_LIMIT = "4")),
    list(option = 9L, env = c(OMP_THREAD_LIMIT = "0")),
    list(option = 9L, env = c(OMP_THREAD_LIMIT = "abc")),
    list(option = 9L, env = c(OMP_THREAD_LIMIT = " 3")),
    list(option = 9L, env = c(OMP_THREAD_LIMIT = "2.0")),
    list(option = 9L, env = c(`_R_CHECK_LIMIT_CORES_` = "TRUE")),
    list(option = 9L, env = c(`_R_CHECK_LIMIT_CORES_` = "false")),
    list(option = 9L, env = c(`_R_CHECK_LIMIT_CORES_` = "FaLsE")),
    list(option = 9L, env = c(`_R_CHECK_LIMIT_CORES_` = "no")),
    list(option = 9L, env = c(`_R_CHECK_LIMIT_CORES_` = "")),
    list(option = 9L, env = c(`_R_CHECK_LIMIT_CORES_` = "TRUE", OMP_THREAD_LIMIT = "1")),
    list(env = c(KELVO_NUM_THREADS = "3", OMP_THREAD_LIMIT = "2"))
  )
  for (setting in settings) {
    label <- paste(deparse(setting), collapse = "")
    local({
      env <- no_limits
      env[names(setting$env)] <- setting$env
      local_thread_settings(option = setting$option, env = env)
      expect_identical(outcome(kelvo_threads()), outcome(kelvo:::default_threads(quote(kelvo_threads()))),
                       label = label)
      # A call that leaves threads to its default takes the same count, or
      # the same error.
      args <- list(covar = c(1, 7), grid = c(0, 5), mark = c(1, 2), count = 1:2)
      expect_as_checked(args, per_entry = FALSE, native = NA, label = label)
    })
  }
  expect_identical(max(1L, cores %/% 2L), local({
    local_thread_settings(env = no_limits)
    kelvo_threads()
  }))
})

test_that("data frames of plain columns give the checked path's result, and others decline", {
  set.seed(2207)
  n <- 20
  mark <- matrix(runif(n * 2), n)
  count <- matrix(sample(0:3, n * 2, TRUE), n)
  base <- list(covar = runif(n, -5, 105), grid = seq(0, 100, length.out = 6), mark = mark, count = count)
  frame <- function(...) data.frame(..., check.names = FALSE)
  with_args <- function(...) with_defaults(overridden(base, list(...)))
  lying <- structure(list(a = mark[, 1], b = mark[-1, 2]), class = "data.frame", row.names = c(NA, -n))
  cases <- list(
    "double columns" = list(with_args(mark = frame(a = mark[, 1], b = mark[, 2])), TRUE),
    "integer mark column with NA" = list(with_args(mark = frame(a = replace(count[, 1], 3, NA), b = mark[, 2])),
                                         TRUE),
    "integer counts" = list(with_args(count = frame(a = count[, 1], b = count[, 2])), TRUE),
    "mixed counts" = list(with_args(count = frame(a = count[, 1] + 0, b = count[, 2])), TRUE),
    "counts not whole" = list(with_args(count = frame(a = count[, 1] + 0.5, b = count[, 2])), FALSE),
    "subclass" = list(with_args(mark = structure(frame(a = mark[, 1], b = mark[, 2]),
                                                 class = c("my_frame", "data.frame"))), TRUE),
    "duplicated names" = list(with_args(mark = frame(a = mark[, 1], a = mark[, 2])), FALSE),
    "empty name" = list(with_args(mark = frame(a = mark[, 1], ` ` = mark[, 2])), TRUE),
    "non-ASCII names" = list(with_args(mark = stats::setNames(frame(a = mark[, 1], b = mark[, 2]),
                                                              c("\u00e9", "b"))), FALSE),
    "factor column" = list(with_args(mark = frame(a = mark[, 1], b = factor(count[, 2]))), FALSE),
    "compact column" = list(with_args(count = frame(a = seq_len(n), b = count[, 2])), FALSE),
    "short column" = list(with_args(mark = lying), FALSE),
    "no columns" = list(with_args(mark = frame(a = mark[, 1])[, 0, drop = FALSE], count = count[, 0]), FALSE),
    "one column, other shape" = list(with_args(mark = frame(a = mark[, 1])), FALSE)
  )
  for (name in names(cases)) {
    expect_as_checked(cases[[name]][[1]], per_entry = FALSE, native = cases[[name]][[2]], label = name)
  }
})

test_that("a single `by` vector gives the checked path's result, and others decline", {
  set.seed(2208)
  n <- 24
  base <- list(covar = runif(n, -5, 105), grid = seq(0, 100, length.out = 6), mark = matrix(runif(n * 2), n),
               count = matrix(sample(0:3, n * 2, TRUE), n))
  with_args <- function(...) with_defaults(overridden(base, list(...)))
  sex <- sample(c("F", "M"), n, TRUE)
  f <- factor(sex, levels = c("M", "F", "X"))
  bad_codes <- f
  attributes(bad_codes) <- NULL
  bad_codes <- structure(replace(bad_codes, 2, 7L), levels = c("M", "F", "X"), class = "factor")
  cases <- list(
    "character" = list(with_args(by = sex), TRUE),
    "character with NA, na.rm" = list(with_args(by = replace(sex, 3, NA), na.rm = TRUE), TRUE),
    "character with NA" = list(with_args(by = replace(sex, 3, NA)), FALSE),
    "named character" = list(with_args(by = stats::setNames(sex, seq_len(n))), TRUE),
    "integer" = list(with_args(by = sample(c(-3L, 10L, 1e6L), n, TRUE)), TRUE),
    "logical" = list(with_args(by = sample(c(TRUE, FALSE, NA), n, TRUE), na.rm = TRUE), TRUE),
    "factor with unused level" = list(with_args(by = f), TRUE),
    "ordered factor" = list(with_args(by = factor(sex, ordered = TRUE)), TRUE),
    "factor with a bad code" = list(with_args(by = bad_codes), FALSE),
    "factor with repeated levels" = list(with_args(by = structure(c(1L, 2L), levels = c("a", "a"),
                                                                  class = "factor")[rep(1:2, n / 2)]), FALSE),
    "double" = list(with_args(by = runif(n)), FALSE),
    "too short" = list(with_args(by = sex[-1]), FALSE),
    "list" = list(with_args(by = list(sex = sex)), FALSE),
    "exact" = list(with_args(by = f, exact = TRUE), TRUE),
    "data frame mark" = list(with_args(by = sex, mark = as.data.frame(base$mark)), TRUE)
  )
  for (name in names(cases)) {
    expect_as_checked(cases[[name]][[1]], per_entry = FALSE, native = cases[[name]][[2]], label = name)
  }
  expect_as_checked(with_args(by = sex, covar = matrix(runif(n * 2, -5, 105), n),
                              mark = matrix(sample(c(0, 1), n * 2, TRUE), n)),
                    per_entry = TRUE, native = TRUE, label = "per entry")
})
