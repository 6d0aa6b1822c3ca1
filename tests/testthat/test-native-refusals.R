# One way for the .Call entry points behind the R functions to refuse an
# argument: a "kelvo_error" holding the whole message, raised from the call
# of the R function that made the .Call.

native <- function(name, args) do.call(.Call, c(list(name), unname(args), PACKAGE = "kelvo"))

# The arguments of a sum entry point, in its order: a small valid call with
# `...` in place of its defaults.
sums_args <- function(entry, ...) {
  args <- utils::modifyList(list(
    covar = c(1, 5, 9), grid = c(0, 4, 8), mark = c(1, 2, 3), count = 1:3, shape = c(3, 1),
    per_entry = FALSE, init_mark = NULL, init_count = NULL, init_state = NULL, dimnames = NULL,
    group = c(1L, 2L, 1L), group_dim = c(3L, 1L, 2L), threads = 1L
  ), list(...), keep.null = TRUE)
  first <- c("covar", "grid", "mark", "count", "shape", "per_entry", "init_mark", "init_count")
  args[switch(entry,
    kelvo_cell_sums = c(first, "dimnames", "threads"),
    kelvo_cell_sums_by = c(first, "dimnames", "group", "group_dim", "threads"),
    kelvo_exact_cell_sums = c(first, "init_state", "dimnames", "group", "group_dim", "threads")
  )]
}

sums_call <- function(entry, ...) native(entry, sums_args(entry, ...))

test_that("every entry point refuses with one kind of error holding the whole message", {
  cases <- list(
    list("kelvo_cell_sums", list(grid = c(0, 8, 4)),
         "`grid` must be in non-decreasing order and free of NA and NaN."),
    list("kelvo_cell_sums", list(per_entry = NA), "`per_entry` must be TRUE or FALSE."),
    list("kelvo_cell_sums", list(covar = gone_vector(c(1, 5, 9))), "`covar` cannot be read: "),
    list("kelvo_cell_sums", list(mark = 1:3), "`mark` must be stored as double, not integer."),
    list("kelvo_cell_sums", list(count = c("1", "2", "3")),
         "`count` must be stored as integer or double, not character."),
    list("kelvo_cell_sums_by", list(group = 1:2), "`by` holds 2 values where its shape needs 3."),
    list("kelvo_exact_cell_sums", list(threads = 0L),
         "`threads` must be a whole number of at least 1."),
    list("kelvo_exact_cell_sums", list(grid = 1),
         "`grid` must be a double vector of 2 to 2^31 - 1 points."),
    list("kelvo_cell_index", list("a", c(0, 4), 1L),
         "`x` must be stored as double or integer, not character."),
    list("kelvo_cell_index", list(gone_vector(c(1, 2)), c(0, 4), 1L), "`x` cannot be read: "),
    list("kelvo_cell_index", list(1, c(0, NA), 1L), "`grid` must be in non-decreasing order"),
    list("kelvo_cell_index", list(1, c(0, 4), 2), "`threads` must be a whole number of at least 1."),
    list("kelvo_blocks_to_grid", list(c(0, 1), c(0, 1), c(1, 3, 5), c(10, 20)),
         "`bounds` is not the double vector of 2 values its shape claims."),
    list("kelvo_blocks_to_grid", list(c(0, 1), c(0, 1), c(1, 3), 1:2),
         "`values` must be a double vector of 1 to 2^31 - 1 values."),
    list("kelvo_blocks_to_grid", list(gone_vector(c(0, 1)), 0, 1, 10), "`grid` cannot be read: "),
    list("kelvo_exact_combine", list(list(), -1), "`states` must be a list of exact states."),
    list("kelvo_exact_combine", list(list(list(integer(2), integer(0)), list(1:2, 3L)), 2),
         "`..2` is not a valid \"kelvo_cells\" object: its exact state does not fit its sums."),
    list("kelvo_cell_labels", list(1:3, FALSE), "`grid` must be a double vector of 1 to 2^31 - 1 points."),
    list("kelvo_cell_labels", list(gone_vector(c(0, 1)), TRUE), "`grid` cannot be read: ")
  )
  sum_entries <- c("kelvo_cell_sums", "kelvo_cell_sums_by", "kelvo_exact_cell_sums")
  for (case in cases) {
    args <- if (case[[1]] %in% sum_entries) do.call(sums_args, c(case[1], case[[2]])) else case[[2]]
    e <- condition_of(native(case[[1]], args))
    label <- paste(case[[1]], case[[3]])
    expect_identical(class(e), c("kelvo_error", "error", "condition"), label = label)
    expect_true(startsWith(conditionMessage(e), case[[3]]), label = label)
  }
})

test_that("the sum entry points return the sums, the report and the state, and no refusal field", {
  fields <- c("mark_sum", "count_sum", "report", "state")
  expect_identical(names(sums_call("kelvo_cell_sums")), fields)
  expect_identical(names(sums_call("kelvo_cell_sums_by")), fields)
  exact <- sums_call("kelvo_exact_cell_sums")
  expect_identical(names(exact), fields)
  expect_identical(names(exact$state), c("header", "digits"))
  # A count that is no whole number is a figure of the report, raised by the
  # R side with its position: the sums are NULL, nothing is refused.
  bad <- sums_call("kelvo_cell_sums", count = c(1, 2.5, 3))
  expect_null(bad$mark_sum)
  expect_identical(bad$report[["bad_count"]], 2)
})

test_that("a refusal names the call of the R function that made the .Call", {
  caller <- function(x) .Call("kelvo_plain_copy", x, "x", PACKAGE = "kelvo")
  e <- expect_kelvo_error(caller(1:3), "x", "caller")
  expect_identical(conditionMessage(e), "`x` must be a double vector.")
  expect_identical(caller(c(1, 2)), c(1, 2))
  # From a helper, the helper names the user's call instead.
  helper <- function(x, call) kelvo:::raised_from(caller(x), call)
  user <- function(x) helper(x, sys.call())
  e <- expect_kelvo_error(user(1:3), "x", "user")
  expect_identical(conditionMessage(e), "`x` must be a double vector.")
})
