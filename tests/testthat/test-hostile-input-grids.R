# Grids that lie or change: an ALTREP wrapper whose metadata claim "sorted,
# no NA" whatever it holds, and a memory-mapped grid whose file is
# rewritten after the call. Every function that takes a grid tests it on
# its points, and a result keeps a plain copy of the grid it was computed
# on: its grid and its labels never follow the caller's vector.

# A wrapper claiming "sorted increasing, no NA" in its metadata.
lying <- function(x) .Internal(wrap_meta(x, 1L, TRUE))

grid_calls <- list(
  cell_sums = function(grid) cell_sums(c(5, 15, 25), grid, c(1, 2, 3), 1:3),
  cell_sums_td = function(grid) cell_sums_td(c(5, 15, 25), grid, c(1, 1, 1), 1:3),
  cell_sums_exact = function(grid) cell_sums(c(5, 15, 25), grid, c(1, 2, 3), 1:3, exact = TRUE),
  cell_sums_by = function(grid) cell_sums(c(5, 15, 25), grid, c(1, 2, 3), 1:3, by = c("a", "b", "a")),
  cell_index = function(grid) cell_index(c(5, 15, 25), grid),
  blocks_to_grid = function(grid) blocks_to_grid(list(c(0, 12), c(12, Inf)), c(1, 2), grid)
)
called <- function(name) sub("_(exact|by)$", "", name)

test_that("a grid whose metadata claim sorted and NA-free is tested on its points by every function", {
  cases <- list(
    "NaN inside" = list(c(0, NaN, 20, 30), "`grid` must not contain NA or NaN; grid[2] is NaN."),
    "NA inside" = list(c(0, 10, NA, 30), "`grid` must not contain NA or NaN; grid[3] is NA."),
    "out of order" = list(c(0, 20, 10, 30),
                          "`grid` must be in non-decreasing order; grid[3] (10) is below grid[2] (20)."),
    "NaN and out of order" = list(c(30, NaN, 10, 0), "`grid` must not contain NA or NaN; grid[2] is NaN."),
    "NaN last" = list(c(0, 10, 20, NaN), "`grid` must not contain NA or NaN; grid[4] is NaN."),
    "descending" = list(c(30, 20, 10, 0),
                        "`grid` must be in non-decreasing order; grid[2] (20) is below grid[1] (30).")
  )
  for (name in names(cases)) {
    points <- cases[[name]][[1]]
    wrappers <- list(plain = lying(points), "without a data pointer" = lying(region_vector(points)))
    for (kind in names(wrappers)) {
      g <- wrappers[[kind]]
      expect_false(anyNA(g) || is.unsorted(g), label = paste(name, kind, "claims"))
      before <- internal_form(g)
      for (fun in names(grid_calls)) {
        label <- paste(name, kind, fun)
        e <- expect_kelvo_error(grid_calls[[fun]](g), "grid", called(fun), label = label)
        expect_identical(conditionMessage(e), cases[[name]][[2]], label = label)
      }
      expect_identical(internal_form(g), before, label = paste(name, kind, "left as it was"))
    }
  }
  # The native entry point tests the points too.
  expect_refusal(.Call("kelvo_blocks_to_grid", c(0, 30, 20), 0, 5, 1, PACKAGE = "kelvo"),
                 "^`grid` must be in non-decreasing order and free of NA and NaN\\.$")
  expect_refusal(.Call("kelvo_blocks_to_grid", c(0, NaN), 0, 5, 1, PACKAGE = "kelvo"),
                 "^`grid` must be in non-decreasing order and free of NA and NaN\\.$")
})

test_that("a wrapper that tells the truth gives the results of the plain grid", {
  points <- c(-Inf, 0, 10, 10, 20, Inf)
  for (fun in names(grid_calls)) {
    expect_same_bits(grid_calls[[fun]](lying(points)), grid_calls[[fun]](points), label = fun)
  }
})

# Whether the row labels of a result are still unwritten, as they should
# be until something reads them.
labels_unwritten <- function(sums) {
  form <- internal_form(attr(sums, "dimnames", exact = TRUE)[[1]])[1]
  grepl("kelvo cell labels", form, fixed = TRUE) && !grepl("written", form, fixed = TRUE)
}

test_that("a result keeps its grid and labels when the mapped grid of the call is rewritten", {
  points <- c(0, 0.5, 10, 20.25)
  later <- c(-7, 3e5, 1, NaN)
  calls <- grid_calls[c("cell_sums", "cell_sums_td", "cell_sums_exact", "cell_sums_by")]
  for (pointer in c(TRUE, FALSE)) {
    for (fun in names(calls)) {
      label <- paste(fun, "pointer", pointer)
      want <- calls[[fun]](points)
      g <- mapped_vector(points, pointer)
      res <- calls[[fun]](g)
      expect_true(labels_unwritten(res$mark_sum), label = paste(label, "labels lazy"))
      rewrite_mapped(g, later)
      expect_identical(g[4], NaN)
      expect_same_bits(res$grid, points, label = paste(label, "grid"))
      expect_false(any(grepl("mapped", internal_form(res$grid))), label = paste(label, "grid is plain"))
      expect_identical(rownames(res$mark_sum), rownames(want$mark_sum), label = paste(label, "labels"))
      expect_identical(rownames(res$count_sum), c("[-Inf,0.5)", "[0.5,10)", "[10,20.25)", "[20.25,Inf]"),
                       label = paste(label, "labels"))
      expect_same_bits(res, want, label = label)
    }
    blocks <- blocks_to_grid(list(c(0, 12), c(12, Inf)), c(1, 2), g <- mapped_vector(points, pointer))
    rewrite_mapped(g, later)
    expect_identical(blocks, c(1, 1, 1, 2))
  }
})

test_that("combine_cells() keeps a plain copy of the grid of a part whose grid is mapped", {
  points <- c(0, 10, 20)
  x <- cell_sums(c(5, 15, 25), points, c(1, 2, 3), 1:3, exact = TRUE)
  for (pointer in c(TRUE, FALSE)) {
    part <- x
    part$grid <- mapped_vector(points, pointer)
    both <- combine_cells(part, part)
    rewrite_mapped(part$grid, c(3, 2, 1))
    expect_same_bits(both$grid, points)
    expect_false(any(grepl("mapped", internal_form(both$grid))))
    expect_same_bits(both, combine_cells(x, x))
  }
})

test_that("combine_cells() tests the grid of every part on its points", {
  x <- cell_sums(c(5, 15, 25), c(0, 10, 20), c(1, 2, 3), 1:3, exact = TRUE)
  for (points in list(c(0, NaN, 20), c(0, 20, 10), c(NA, 10, 20))) {
    for (kind in c("lying wrapper", "plain")) {
      bad <- x
      bad$grid <- if (kind == "plain") points else lying(points)
      # the parts, and the position of the first bad one
      for (case in list(list(list(bad), 1), list(list(bad, bad), 1), list(list(x, bad), 2))) {
        e <- expect_kelvo_error(do.call("combine_cells", case[[1]]), paste0("..", case[[2]]), "combine_cells",
                                label = kind)
        expect_match(conditionMessage(e), "its grid is not in non-decreasing order or holds NA or NaN",
                     fixed = TRUE, label = kind)
      }
    }
  }
})

test_that("labels made from a grid without a data pointer copy it", {
  g <- mapped_vector(c(1, 2, 3), FALSE)
  labels <- .Call("kelvo_cell_labels", g, FALSE, PACKAGE = "kelvo")
  rewrite_mapped(g, c(5, 6, 7))
  expect_identical(labels, c("[-Inf,2)", "[2,3)", "[3,Inf]"))
})

test_that("the copy of a grid is a plain vector, read without expanding what it copies", {
  for (pointer in c(TRUE, FALSE)) {
    g <- mapped_vector(c(1, -0, NaN, NA), pointer)
    copy <- kelvo:::plain_copy(g, "grid", quote(f()))
    rewrite_mapped(g, c(5, 6, 7, 8))
    expect_same_bits(copy, c(1, -0, NaN, NA))
    expect_false(any(grepl("mapped", internal_form(copy))))
  }
  compact <- as.double(1:1e5)
  expect_identical(kelvo:::plain_copy(compact, "grid", quote(f())), as.double(1:1e5) + 0)
  expect_match(internal_form(compact)[1], "compact")
  e <- expect_kelvo_error(kelvo:::plain_copy(gone_vector(c(1, 2)), "grid", quote(f())), "grid", "f")
  expect_match(conditionMessage(e), "`grid` cannot be read: gone", fixed = TRUE)
})

test_that("the routines behind these checks are registered with their arity", {
  routines <- getDLLRegisteredRoutines("kelvo")$.Call
  arity <- c(kelvo_plain_copy = 2L, kelvo_first_bad_code = 3L, kelvo_exact_state_valid = 2L)
  for (name in names(arity)) {
    expect_identical(routines[[name]]$numParameters, arity[[name]], label = name)
    expect_error(.Call(name, 1, PACKAGE = "kelvo"), "Incorrect number of arguments", label = name)
  }
  expect_refusal(.Call("kelvo_plain_copy", 1:2, "grid", PACKAGE = "kelvo"), "`grid` must be a double vector.")
  expect_identical(.Call("kelvo_first_bad_code", c(1L, NA, 3L, 4L), 3, "by", PACKAGE = "kelvo"), 4)
  expect_refusal(.Call("kelvo_first_bad_code", 1:3 + 0, 3, "by", PACKAGE = "kelvo"), "`by` must have integer codes.")
  expect_refusal(.Call("kelvo_first_bad_code", gone_vector(1:3), 3, "by$s", PACKAGE = "kelvo"), "^`by\\$s` cannot be read: gone")
  gone <- gone_vector(1:3)
  attr(gone, "levels") <- c("a", "b", "c")
  class(gone) <- "factor"
  e <- expect_kelvo_error(cell_sums(c(1, 2, 3), c(0, 2), c(1, 1, 1), 1:3, by = gone), "by", "cell_sums")
  expect_match(conditionMessage(e), "`by` cannot be read: gone", fixed = TRUE)
  # a compact sequence of codes is read by regions, and stays compact
  codes <- 1:300000
  expect_identical(.Call("kelvo_first_bad_code", codes, 299999, "by", PACKAGE = "kelvo"), 300000)
  expect_match(internal_form(codes)[1], "compact")
})
