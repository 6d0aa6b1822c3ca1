# The grid shared by the summing functions and blocks_to_grid(): checked in
# O(length(grid)) and returned as a plain double vector.

check_grid <- function(grid, min_points, call) {
  if (!is_plain_numeric(grid) || length(attr(grid, "dim", exact = TRUE)) > 1) {
    kelvo_abort(paste0("`grid` must be a numeric vector, not ", type_text(grid), "."), call)
  }
  n <- storage_length(grid)
  if (n < min_points) {
    kelvo_abort(paste0("`grid` must have at least ", min_points, " points, not ", n, "."), call)
  }
  if (n > .Machine$integer.max) {
    kelvo_abort("`grid` must have fewer than 2^31 points.", call)
  }
  if (is.object(grid)) oldClass(grid) <- NULL
  # The points are checked, used and kept as a plain copy: anyNA() and
  # is.unsorted() then read the points themselves (an ALTREP wrapper may
  # claim "sorted, no NA" in its metadata whatever it holds), and what the
  # caller's vector holds later (a memory-mapped file rewritten) changes
  # no result.
  grid <- plain_copy(reading(as.vector(grid, "double"), "grid", call), "grid", call)
  if (anyNA(grid) || is.unsorted(grid)) {
    problem <- grid_problem(grid)
    if (!is.null(problem)) kelvo_abort(problem, call)
  }
  grid
}

# A new plain double vector with the values of the double vector x, never
# x itself; `arg` names x in the refusals.
plain_copy <- function(x, arg, call) {
  raised_from(.Call(C_kelvo_plain_copy, x, arg), call)
}

# What is wrong with a grid, found point by point: NULL when nothing is.
# Also words the refusal that blocks_to_grid()'s native check raises.
grid_problem <- function(grid) {
  n <- length(grid)
  missing <- which(is.na(grid))
  if (length(missing) > 0) {
    return(paste0("`grid` must not contain NA or NaN; grid[", missing[1], "] is ",
                  grid[missing[1]], "."))
  }
  down <- which(grid[-1] < grid[-n])
  if (length(down) > 0) {
    i <- down[1] + 1
    return(paste0("`grid` must be in non-decreasing order; grid[", i, "] (",
                  number_text(grid[i]), ") is below grid[", i - 1, "] (",
                  number_text(grid[i - 1]), ")."))
  }
  NULL
}

# Interval labels of the cells, "[a,b)", for the breaks c(-Inf, grid[-1],
# Inf), the last closed ("[a,Inf]"): every break as R prints that number
# alone (15 significant digits, R's choice of fixed or scientific
# notation), with digits added where neighbouring distinct breaks would
# read alike (up to 17). Unless `written`, the labels are written only when
# first read: on a fine grid they would cost more than the sums. `call` is
# the call that a refusal of the grid is raised from.
cell_labels <- function(grid, written = FALSE, call = NULL) {
  raised_from(.Call(C_kelvo_cell_labels, grid, written), call)
}

# Lower and upper end of every cell, as the labels show them.
cell_bounds <- function(grid) {
  list(lower = c(-Inf, grid[-1]), upper = c(grid[-1], Inf))
}
