#' The grid cell of every value
#'
#' `cell_index()` gives the cell of every value of `x` under the rule that
#' [cell_sums()] uses: cell 1 takes every value below `grid[2]`, cell `k`
#' the half-open range `[grid[k], grid[k + 1])`, and the last cell every
#' value at or above the last point. It equals
#' `findInterval(x, grid[-1]) + 1L`, with `NA` for `NA` and `NaN`.
#'
#' @param x A numeric (double or integer) vector; long vectors are accepted.
#'   Infinite values are allowed.
#' @param grid A numeric vector of at least 2 points in non-decreasing order,
#'   without `NA`, as for [cell_sums()].
#' @param threads The most threads to use, a whole number of at least 1; by
#'   default [kelvo_threads()]. Every thread count gives the same result;
#'   short vectors, and vectors that R does not hold in memory, are done on
#'   one thread.
#' @return An integer vector of the length of `x`, with the names of `x`:
#'   the cell of each value, from 1 to `length(grid)`, or `NA`.
#'
#' @section Speed and memory:
#' `x` is read where it lies, without a copy (a compact sequence such as
#' `1:n` is read in blocks, never expanded); the result is the only memory
#' allocated. The cell is found by a table lookup on the grid.
#'
#' @seealso [cell_sums()], whose rows go to these cells;
#'   [findInterval()].
#' @examples
#' grid <- c(0, 10, 20, 30)
#' cell_index(c(a = -5, b = 0, c = 10, d = 29.99, e = 30, f = NA), grid)
#'
#' # the cell labels of cell_sums()
#' x <- c(3, 17, 45)
#' rownames(cell_sums(x, grid, rep(1, 3), rep(1L, 3))$mark_sum)[cell_index(x, grid)]
#' @export
cell_index <- function(x, grid, threads = kelvo_threads()) {
  call <- sys.call()
  if (missing(x)) kelvo_abort("`x` is missing, with no default.", call)
  if (missing(grid)) kelvo_abort("`grid` is missing, with no default.", call)
  dims <- attr(x, "dim", exact = TRUE)
  if (!is_plain_numeric(x) || length(dims) > 1) {
    kelvo_abort(paste0("`x` must be a numeric vector, not ",
                       if (length(dims) > 1) "an array" else type_text(x), "."), call)
  }
  grid <- check_grid(grid, min_points = 2L, call = call)
  threads <- check_threads(threads, call)
  res <- raised_from(.Call(C_kelvo_cell_index, x, grid, threads), call)
  x_names <- attr(x, "names", exact = TRUE)
  if (!is.null(x_names)) names(res) <- x_names
  res
}
