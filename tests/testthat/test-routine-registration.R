# Every routine is registered with its number of arguments: a call with
# another number is an R error, where it used to crash R. Each call runs in
# a child R process, so that a crash would fail the test and nothing more.

test_that("a call with the wrong number of arguments is an R error, not a crash", {
  calls <- c(
    '.Call("kelvo_BTFft", 1L, 3L)',
    '.Call("kelvo_BTFft", 1L, 3L, list(), 0, 1, 2, PACKAGE = "kelvo")',
    '.Call("kelvo_cell_sums", 1)',
    '.Call("kelvo_cell_sums_plain", environment())',
    '.Call("kelvo_default_threads", 1)',
    '.Call("kelvo_cell_labels")',
    '.Call("kelvo_cell_sums_by", 1, 2, 3)',
    '.Call("kelvo_cell_index", 1)',
    '.Call("kelvo_exact_cell_sums", 1, 2)',
    '.Call("kelvo_exact_combine", list())',
    '.Call("kelvo_exact_state_valid", 1, 2, 3)',
    '.Call("kelvo_hardware_threads", 1)',
    '.Call("kelvo_blocks_to_grid", 1, 2)',
    '.Call("kelvo_plain_blocks_to_grid", 1, 2)',
    '.C("RPA_ti", 1L, 1L, 2L, PACKAGE = "kelvo")',
    '.C("RPA_td", 1L)'
  )
  code <- c(
    sprintf('e <- tryCatch(%s, error = function(e) e); stopifnot(inherits(e, "error")); cat("refused:", conditionMessage(e), "\\n")',
            calls),
    'cat("session still alive\\n")'
  )
  res <- run_in_child(code)
  expect_identical(res$status, 0L, label = paste(res$output, collapse = "\n"))
  expect_identical(sum(grepl("^refused:", res$output)), length(calls))
  expect_identical(sum(grepl("Incorrect number of arguments", res$output)), length(calls))
  expect_true("session still alive" %in% res$output)
})

test_that("routines are registered and still found by name, with or without PACKAGE", {
  routines <- getDLLRegisteredRoutines("kelvo")
  expect_identical(sort(names(routines$.C)), c("RPA_td", "RPA_ti"))
  expect_true(all(c("kelvo_BTFft", "kelvo_blocks_to_grid", "kelvo_cell_index", "kelvo_cell_labels",
                    "kelvo_cell_sums", "kelvo_cell_sums_by", "kelvo_exact_cell_sums",
                    "kelvo_exact_combine", "kelvo_exact_state_valid", "kelvo_hardware_threads",
                    "kelvo_cell_sums_plain", "kelvo_default_threads") %in%
                    names(routines$.Call)))
  expect_identical(routines$.C$RPA_ti$numParameters, 9L)
  expect_identical(routines$.C$RPA_td$numParameters, 9L)
  expect_identical(routines$.Call$kelvo_BTFft$numParameters, 5L)
  # the summing routines and cell_index() take the thread count last
  expect_identical(routines$.Call$kelvo_cell_sums$numParameters, 10L)
  expect_identical(routines$.Call$kelvo_cell_sums_by$numParameters, 12L)
  expect_identical(routines$.Call$kelvo_cell_index$numParameters, 3L)
  expect_identical(routines$.Call$kelvo_exact_cell_sums$numParameters, 13L)
  expect_identical(routines$.Call$kelvo_hardware_threads$numParameters, 0L)
  expect_identical(routines$.Call$kelvo_cell_sums_plain$numParameters, 10L)
  expect_identical(routines$.Call$kelvo_default_threads$numParameters, 0L)
  expect_identical(routines$.Call$kelvo_plain_blocks_to_grid$numParameters, 3L)
  want <- c(7, 7, 7)
  expect_identical(.Call("kelvo_BTFft", 1L, 3L, list(c(0, 10)), c(0, 1, 2), 7), want)
  expect_identical(.Call("kelvo_BTFft", 1L, 3L, list(c(0, 10)), c(0, 1, 2), 7, PACKAGE = "kelvo"), want)
  args <- list(2L, 1L, 3L, c(5, 15), c(0, 10, 20), c(1, 2), c(1L, 1L), double(3), integer(3))
  by_name <- do.call(.C, c(list("RPA_ti"), args))
  with_package <- do.call(.C, c(list("RPA_ti"), args, list(PACKAGE = "kelvo")))
  expect_identical(by_name, with_package)
  expect_identical(by_name[[8]], c(1, 2, 0))
  expect_false(is.null(getNativeSymbolInfo("RPA_ti", "kelvo")$address))
})
