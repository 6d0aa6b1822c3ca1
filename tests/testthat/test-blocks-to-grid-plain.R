# The one-call path of blocks_to_grid() for plain arguments, driven on its
# own: what it gives must be what the checked path gives, and whatever it
# declines (NULL) must reach the checked path and come out as it always did.

# The native path as blocks_to_grid() calls it, with these arguments.
plain_path <- function(bounds, values, grid) {
  .Call("kelvo_plain_blocks_to_grid", bounds, values, grid, PACKAGE = "kelvo")
}

checked_path <- function(bounds, values, grid) {
  kelvo:::blocks_to_grid_checked(bounds, values, grid, quote(blocks_to_grid()))
}

# Bounds given as a matrix, in every form that the plain path takes (the
# integer ones where the bounds are whole and finite).
plain_forms <- function(m) {
  lower <- m[, 1]
  upper <- m[, 2]
  whole <- all(is.finite(m) & m == round(m))
  list(
    matrix = m,
    "matrix with dimnames" = cbind(lower = lower, upper = upper),
    "data frame" = data.frame(lower, upper),
    "data frame with row names" = data.frame(lower, upper, row.names = paste0("b", seq_along(lower))),
    "data frame subclass" = structure(data.frame(lower, upper), class = c("tbl", "data.frame")),
    list = lapply(seq_along(lower), function(j) c(lower[j], upper[j])),
    "list of integer pairs" = if (whole) {
      lapply(seq_along(lower), function(j) as.integer(c(lower[j], upper[j])))
    },
    "integer matrix" = if (whole) array(as.integer(m), dim(m)),
    "data frame of integer columns" = if (whole) {
      data.frame(lower = as.integer(lower), upper = as.integer(upper))
    },
    "named list of named pairs" = stats::setNames(
      lapply(seq_along(lower), function(j) c(from = lower[j], to = upper[j])),
      paste0("b", seq_along(lower))
    )
  )
}

test_that("plain arguments give the checked path's result, bit for bit", {
  tiles <- cbind(c(0, 2.5, 5), c(2.5, 5, 10))
  whole <- cbind(c(0, 2, 5), c(2, 5, 10))
  cases <- list(
    "one block" = list(cbind(1, 4), 7, c(0, 1, 2, 4, 9)),
    "tiles, points on the edges" = list(tiles, c(1, 2, 3), c(0, 2.5, 5, 7, 10)),
    "gaps between blocks" = list(cbind(c(0, 3, 8), c(1, 4, 9)), c(1, 2, 3), seq(0, 10, by = 0.5)),
    "overlapping, the later wins" = list(cbind(c(0, 1), c(5, 3)), c(10, 20), 0:6 + 0),
    "empty and reversed blocks" = list(cbind(c(3, 2, 0), c(1, 2, 4)), c(1, 2, 3), 0:5 + 0),
    "infinite bounds" = list(cbind(c(-Inf, 30, 50), c(30, 50, Inf)), c(0.5, 1, 2), c(20, 30, 49.9, 50, 80)),
    "infinite points" = list(tiles, c(1, 2, 3), c(-Inf, -Inf, 0, 5, Inf, Inf)),
    "missing values" = list(tiles, c(NA, NaN, 3), c(0, 1, 3, 6, 10)),
    "ties in the grid" = list(tiles, c(1, 2, 3), c(0, 2.5, 2.5, 2.5, 10)),
    "negative zero" = list(cbind(c(-1, 0), c(0, 1)), c(1, 2), c(-1, -0, 0, 0.5)),
    "no point" = list(tiles, c(1, 2, 3), numeric(0)),
    "one point" = list(tiles, c(1, 2, 3), 4),
    "two points" = list(tiles, c(1, 2, 3), c(3, 4)),
    "named values and grid" = list(tiles, c(a = 1, b = 2, c = 3), c(p = 0, q = 3, r = 10)),
    "integer blocks" = list(whole, c(1, 2, 3), c(0, 2, 4.5, 5, 10)),
    "integer values with NA" = list(whole, c(1L, NA, 3L), c(0, 2, 4.5, 5, 10)),
    "a compact integer grid" = list(whole, c(1, 2, 3), 0:10),
    "an integer grid" = list(whole, c(1, 2, 3), c(-3L, 2L, 2L, 7L, 11L))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    forms <- Filter(Negate(is.null), plain_forms(case[[1]]))
    for (form in names(forms)) {
      bounds <- forms[[form]]
      label <- paste0(name, ", ", form)
      fast <- plain_path(bounds, case[[2]], case[[3]])
      expect_false(is.null(fast), label = label)
      expect_same_bits(fast, checked_path(bounds, case[[2]], case[[3]]), label = label)
      expect_same_bits(blocks_to_grid(bounds, case[[2]], case[[3]]), fast, label = label)
    }
  }
})

test_that("numbers held outside R's memory are read without changing their form", {
  b <- cbind(c(0, 2, 5), c(2, 5, Inf))
  points <- c(-1, 0, 2, 3.5, 5, 1e300)
  values <- c(1, 2, 3)
  cases <- list(
    "a grid in a sorted wrapper" = list(b, values, sort(rev(points))),
    "a grid read by regions only" = list(b, values, region_vector(points)),
    "a mapped grid, with a pointer" = list(b, values, mapped_vector(points, TRUE)),
    "a mapped grid, read by regions only" = list(b, values, mapped_vector(points, FALSE)),
    "a compact grid" = list(b, values, -1:9),
    "an empty grid read by regions only" = list(b, values, region_vector(numeric(0))),
    "values read by regions only" = list(b, region_vector(values), points),
    "compact values" = list(b, 1:3, points),
    "a data frame column read by regions only" = list(data.frame(lo = b[, 1], up = region_vector(b[, 2])),
                                                      values, points)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    forms_before <- lapply(case, function(x) internal_form(x)[1])
    fast <- plain_path(case[[1]], case[[2]], case[[3]])
    expect_false(is.null(fast), label = name)
    expect_same_bits(fast, checked_path(case[[1]], case[[2]], case[[3]]), label = name)
    expect_identical(lapply(case, function(x) internal_form(x)[1]), forms_before, label = name)
  }
  # The points are read once, and the copy read is the copy tested.
  grid <- region_vector(points)
  region_reads()
  blocks_to_grid(b, values, grid)
  expect_identical(region_reads(), 1L)
})

test_that("random blocks give the checked path's result on both kernels' ways", {
  set.seed(29)
  for (trial in 1:60) {
    n_blocks <- sample(c(1, 3, 30), 1)
    lower <- round(runif(n_blocks, -2, 22), 1)
    if (trial %% 2 == 0) {
      upper <- lower + round(runif(n_blocks, -1, 8), 1)
    } else {
      # sorted and disjoint: the sweep, not the general painting
      lower <- sort(lower)
      upper <- c(lower[-1], 30)
    }
    grid <- sort(round(runif(sample(c(3, 50, 400), 1), -5, 30), sample(0:1, 1)))
    values <- rnorm(n_blocks)
    bounds <- cbind(lower, upper)
    expect_same_bits(plain_path(bounds, values, grid), checked_path(bounds, values, grid),
                     label = paste("trial", trial))
  }
})

test_that("anything not plainly valid is declined and comes out as the checked path has it", {
  b <- cbind(c(0, 2), c(2, 5))
  grid <- c(0, 1, 3, 4)
  classed <- structure(c(0, 1, 3, 4), class = "measure")
  cases <- list(
    "classed grid" = list(b, c(1, 2), classed),
    "classed values" = list(b, structure(c(1, 2), class = "measure"), grid),
    "classed matrix" = list(structure(b, class = "measure"), c(1, 2), grid),
    "a listed block in a region-read vector" = list(list(c(0, 2), region_vector(c(2, 5))), c(1, 2), grid),
    "a grid that cannot be read" = list(b, c(1, 2), gone_vector(grid)),
    "values that cannot be read" = list(b, gone_vector(c(1, 2)), grid),
    "a data frame column that cannot be read" = list(data.frame(a = c(0, 2), b = gone_vector(c(2, 5))),
                                                     c(1, 2), grid),
    "an integer NA bound" = list(cbind(c(0L, NA), c(2L, 5L)), c(1, 2), grid),
    "a listed integer NA bound" = list(list(c(0L, 2L), c(NA, 5L)), c(1, 2), grid),
    "an integer NA point" = list(b, c(1, 2), c(0L, NA, 3L)),
    "logical values" = list(b, c(TRUE, FALSE), grid),
    "complex values" = list(b, c(1i, 2), grid),
    "no block" = list(matrix(numeric(0), 0, 2), numeric(0), grid),
    "no listed block" = list(list(), numeric(0), grid),
    "no data frame row" = list(data.frame(a = numeric(0), b = numeric(0)), numeric(0), grid),
    "three columns" = list(cbind(b, 9), c(1, 2), grid),
    "a vector" = list(c(0, 2), 1, grid),
    "an array" = list(array(c(0, 2, 2, 5), c(1, 2, 2)), c(1, 2), grid),
    "a NaN bound" = list(cbind(c(0, NaN), c(2, 5)), c(1, 2), grid),
    "an NA upper bound" = list(cbind(c(0, 2), c(2, NA)), c(1, 2), grid),
    "a listed NA bound" = list(list(c(0, 2), c(NA, 5)), c(1, 2), grid),
    "a data frame NA bound" = list(data.frame(a = c(0, 2), b = c(2, NA)), c(1, 2), grid),
    "a listed block of three" = list(list(c(0, 2), c(2, 5, 7)), c(1, 2), grid),
    "a listed classed block" = list(list(c(0, 2), structure(c(2, 5), class = "measure")), c(1, 2), grid),
    "a listed block that is a list" = list(list(c(0, 2), list(2, 5)), c(1, 2), grid),
    "a classed list" = list(structure(list(c(0, 2), c(2, 5)), class = "spans"), c(1, 2), grid),
    "a list with a dim" = list(structure(list(c(0, 2), c(2, 5)), dim = 2L), c(1, 2), grid),
    "a pairlist" = list(as.pairlist(list(c(0, 2), c(2, 5))), c(1, 2), grid),
    "a data frame of one column" = list(data.frame(a = c(0, 2)), c(1, 2), grid),
    "a data frame with a short column" = list(structure(list(a = c(0, 2), b = 2), class = "data.frame",
                                                         row.names = c(NA, -2L)), c(1, 2), grid),
    "a data frame that is not a list" = list(structure(c(0, 2, 2, 5), class = "data.frame"), c(1, 2), grid),
    "one value too few" = list(b, 1, grid),
    "one value too many" = list(b, c(1, 2, 3), grid),
    "values with a dim" = list(b, array(c(1, 2), 2), grid),
    "values as a matrix" = list(b, matrix(c(1, 2), 1), grid),
    "a grid with a dim" = list(b, c(1, 2), array(grid, 4)),
    "a decreasing grid" = list(b, c(1, 2), c(0, 3, 1)),
    "an NA point" = list(b, c(1, 2), c(0, NA, 3)),
    "a NaN first point" = list(b, c(1, 2), c(NaN, 3)),
    "a character grid" = list(b, c(1, 2), c("0", "1"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_null(plain_path(case[[1]], case[[2]], case[[3]]), label = name)
    expect_true(same_outcome(outcome(blocks_to_grid(case[[1]], case[[2]], case[[3]])),
                             outcome(checked_path(case[[1]], case[[2]], case[[3]])),
                             missing_apart = TRUE),
                label = name)
  }
  # Arguments of no numeric kind are declined too.
  expect_null(.Call("kelvo_plain_blocks_to_grid", "bounds", "values", "grid", PACKAGE = "kelvo"))
})

test_that("errors still come from the blocks_to_grid() call", {
  e <- expect_kelvo_error(blocks_to_grid(cbind(0, NaN), 1, c(0, 1)), "bounds", "blocks_to_grid")
  expect_identical(conditionCall(e), quote(blocks_to_grid(cbind(0, NaN), 1, c(0, 1))))
  e <- expect_kelvo_error(blocks_to_grid(cbind(0, 1), 1, c(1, 0)), "grid", "blocks_to_grid")
  expect_identical(conditionCall(e), quote(blocks_to_grid(cbind(0, 1), 1, c(1, 0))))
})

test_that("the arguments are evaluated in the checked path's order, each once", {
  b <- cbind(c(0, 2), c(2, 5))
  # Each argument records when it is evaluated; evaluating "stop" fails.
  cases <- list(
    "all valid" = list(b, c(1, 2), c(0, 1, 3), c("bounds", "values", "grid")),
    "bounds fail, the rest untouched" = list(c(0, 2), "stop", "stop", "bounds"),
    "bounds evaluate to an error" = list("stop", "stop", "stop", character(0)),
    "values fail, the grid untouched" = list(b, 1, "stop", c("bounds", "values")),
    "values evaluate to an error" = list(b, "stop", "stop", "bounds"),
    "the grid fails" = list(b, c(1, 2), c(3, 1), c("bounds", "values", "grid")),
    "the grid evaluates to an error" = list(b, c(1, 2), "stop", c("bounds", "values"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    seen <- character(0)
    arg <- function(arg_name, value) {
      if (identical(value, "stop")) stop("evaluated ", arg_name)
      seen <<- c(seen, arg_name)
      value
    }
    try(blocks_to_grid(arg("bounds", case[[1]]), arg("values", case[[2]]), arg("grid", case[[3]])),
        silent = TRUE)
    expect_identical(seen, case[[4]], label = name)
  }
  expect_error(blocks_to_grid(b, c(1, 2), stop("no grid")), "no grid", class = "simpleError")
  # Each argument is evaluated as R evaluates any function's arguments: an
  # error while one is evaluated is R's own.
  expect_error(blocks_to_grid("b", stop("no values"), stop("no grid")), "no values", class = "simpleError")
})

test_that("plain calls leave their arguments as they were", {
  tiles <- cbind(c(0, 2.5, 5), c(2.5, 5, 10))
  for (form in names(plain_forms(tiles))) {
    expect_args_untouched(blocks_to_grid, list(plain_forms(tiles)[[form]], c(1, NA, 3), c(0, 2.5, 7, 10)),
                          label = form)
  }
  grid <- c(0, 2.5, 7, 10)
  values <- c(1, 2, 3)
  form_before <- internal_form(grid)
  res <- blocks_to_grid(tiles, values, grid)
  res[2] <- -1
  expect_identical(grid, c(0, 2.5, 7, 10))
  expect_identical(values, c(1, 2, 3))
  expect_identical(internal_form(grid), form_before)
})
