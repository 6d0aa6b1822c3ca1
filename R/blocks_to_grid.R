#' Spread block values onto grid points
#'
#' A block is a half-open range of covariate values, `[lower, upper)`, with
#' one value attached. `blocks_to_grid()` gives every grid point the value of
#' the block that contains it.
#'
#' The rules, in full:
#' * The first grid point takes the first block's value and the last grid
#'   point the last block's, whatever the ranges say (so the ends of the grid
#'   are always covered).
#' * Every other point takes the value of the last block, in the order given,
#'   whose range contains it, and 0 when no block contains it.
#' * A block whose lower bound is not below its upper bound is empty and
#'   contains no point. Bounds may be infinite.
#'
#' The cost is linear in the number of grid points and blocks when the blocks
#' are sorted and disjoint, and `O((n + m) log(n + m))` otherwise.
#'
#' @param bounds The blocks' ranges: a two-column numeric matrix or data frame
#'   (lower bounds in the first column, upper bounds in the second, one row
#'   per block), or a list of numeric vectors `c(lower, upper)`, one per
#'   block. At least one block; no `NA`.
#' @param values A numeric vector with one value per block.
#' @param grid A numeric vector of grid points in non-decreasing order,
#'   without `NA`; infinite values are allowed.
#' @return A double vector with one value per grid point.
#' @seealso [cell_sums()], whose cells are blocks of this kind:
#'   `[grid[k], grid[k + 1])`.
#' @examples
#' grid <- 0:4
#' blocks_to_grid(cbind(c(0, 2), c(2, 5)), c(10, 20), grid)
#'
#' # Point 2 lies in no block and gets 0; the ends take the first and last value
#' blocks_to_grid(list(c(0, 1.5), c(2.5, 5)), c(10, 20), grid)
#'
#' # Overlapping blocks: the later one wins
#' blocks_to_grid(data.frame(lower = c(0, 1), upper = c(5, 3)), c(10, 20), grid)
#'
#' # Values of age bands onto a yearly grid
#' bands <- data.frame(from = c(-Inf, 30, 50, 65), to = c(30, 50, 65, Inf))
#' blocks_to_grid(bands, c(0.8, 1, 1.3, 2.1), seq(20, 80, by = 5))
#' @export
blocks_to_grid <- function(bounds, values, grid) {
  absent <- c(bounds = missing(bounds), values = missing(values), grid = missing(grid))
  if (any(absent)) {
    kelvo_abort(paste0(arg_text(names(absent)[absent][1]), " is missing, with no default."), sys.call())
  }
  # A pairlist is a list to R's list functions.
  if (is.pairlist(bounds) && !is.null(bounds)) bounds <- as.list(bounds)
  .Call(C_kelvo_plain_blocks_to_grid, bounds, values, grid)
}
