# The grid shared by the summing functions and blocks_to_grid(): checked in
# O(length(grid)) and returned as a plain double vector.

check_grid <- function(grid, min_points, call) {
  if (!is.numeric(grid) || !is.atomic(grid) || length(dim(grid)) > 1) {
    kelvo_abort(paste0("`grid` must be a numeric vector, not ", type_text(grid), "."), call)
  }
  n <- length(grid)
  if (n < min_points) {
    kelvo_abort(paste0("`grid` must have at least ", min_points, " points, not ", n, "."), call)
  }
  if (n > .Machine$integer.max) {
    kelvo_abort("`grid` must have fewer than 2^31 points.", call)
  }
  if (anyNA(grid)) {
    kelvo_abort(paste0("`grid` must not contain NA or NaN; grid[", which(is.na(grid))[1],
                       "] is ", grid[which(is.na(grid))[1]], "."), call)
  }
  if (is.unsorted(grid)) {
    i <- which(grid[-1] < grid[-n])[1] + 1
    kelvo_abort(paste0("`grid` must be in non-decreasing order; grid[", i, "] (",
                       number_text(grid[i]), ") is below grid[", i - 1, "] (",
                       number_text(grid[i - 1]), ")."), call)
  }
  as.vector(grid, "double")
}

# Interval labels of the cells, in the style of cut(x, right = FALSE,
# include.lowest = TRUE) for the breaks c(-Inf, grid[-1], Inf): cell 1
# reaches down to -Inf, the last cell up to and including Inf. As cut()
# does, digits are added until neighbouring distinct break points read
# differently (up to 17, where cut() stops at 12 and falls back to
# "Range_1", ...). Unless `written`, the labels are written only when first
# read: on a fine grid they would cost more than the sums.
cell_labels <- function(grid, written = FALSE) {
  .Call("kelvo_cell_labels", grid, written, PACKAGE = "kelvo")
}

# Lower and upper end of every cell, as the labels show them.
cell_bounds <- function(grid) {
  list(lower = c(-Inf, grid[-1]), upper = c(grid[-1], Inf))
}
