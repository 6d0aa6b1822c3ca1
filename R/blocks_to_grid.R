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
  if (missing(bounds) || missing(values) || missing(grid)) {
    return(blocks_to_grid_checked(bounds, values, grid, sys.call()))
  }
  res <- .Call(C_kelvo_plain_blocks_to_grid, bounds, values, grid)
  if (!is.null(res)) return(res)
  blocks_to_grid_checked(bounds, values, grid, sys.call())
}

# Plain arguments, valid as they stand, are expanded in the one native call
# above; it declines everything else (NULL), and these checks then take
# the same values.
blocks_to_grid_checked <- function(bounds, values, grid, call) {
  absent <- c(bounds = missing(bounds), values = missing(values), grid = missing(grid))
  if (any(absent)) {
    kelvo_abort(paste0(arg_text(names(absent)[absent][1]), " is missing, with no default."), call)
  }
  blocks <- as_block_bounds(bounds, call)
  if (!is_plain_numeric(values) || length(attr(values, "dim", exact = TRUE)) > 1) {
    kelvo_abort(paste0("`values` must be a numeric vector, not ", type_text(values), "."), call)
  }
  if (storage_length(values) != blocks$n) {
    kelvo_abort(paste0("`values` must have one value per block of `bounds` (", blocks$n,
                       "), not ", storage_length(values), "."), call)
  }
  grid <- check_grid(grid, min_points = 0L, call = call)
  if (length(grid) == 0) return(double(0))
  raised_from(.Call(C_kelvo_blocks_to_grid, grid, blocks$lower, blocks$upper,
                    reading(as_doubles(values), "values", call)), call)
}

# Doubles as the native code reads them, a double vector as it is.
as_doubles <- function(x) if (is.double(x)) x else plain_doubles(x)

# The bounds as the kernel reads them: two double vectors, or one two-column
# double matrix in `lower` with `upper` NULL, so that a double matrix is read
# where it lies.
as_block_bounds <- function(bounds, call) {
  dims <- attr(bounds, "dim", exact = TRUE)
  if (inherits(bounds, "data.frame") || (is.list(bounds) && length(dims) <= 1 && !is.object(bounds))) {
    if (inherits(bounds, "data.frame")) {
      blocks <- bounds_from_columns(bounds, call)
    } else {
      blocks <- bounds_from_list(bounds, call)
    }
  } else if (is_plain_numeric(bounds) && length(dims) == 2 &&
               checked_dim(bounds, "bounds", call)[2] == 2) {
    blocks <- list(lower = reading(as_doubles(bounds), "bounds", call), upper = NULL, n = dims[1])
  } else {
    what <- if (is_plain_numeric(bounds) && length(dims) == 2) {
      paste("a matrix with", dims[2], "columns")
    } else if (is_plain_numeric(bounds)) {
      "a vector"
    } else {
      type_text(bounds)
    }
    kelvo_abort(paste0("`bounds` must be a two-column numeric matrix or data frame, or a list ",
                       "of c(lower, upper) vectors, not ", what, "."), call)
  }
  if (blocks$n == 0) kelvo_abort("`bounds` must describe at least one block.", call)
  if (blocks$n > .Machine$integer.max) {
    kelvo_abort("`bounds` must describe fewer than 2^31 blocks.", call)
  }
  if (reading(anyNA(blocks$lower) || anyNA(blocks$upper), "bounds", call)) {
    all_bounds <- if (is.null(blocks$upper)) blocks$lower else cbind(blocks$lower, blocks$upper)
    block <- (which(is.na(all_bounds))[1] - 1) %% blocks$n + 1
    kelvo_abort(paste0("`bounds` must not contain NA or NaN; block ", block, " has one."), call)
  }
  blocks
}

bounds_from_columns <- function(bounds, call) {
  n_cols <- storage_length(bounds)
  columns <- lapply(seq_len(n_cols), function(j) .subset2(bounds, j))
  numeric <- vapply(columns, function(col) {
    is_plain_numeric(col) && is.null(attr(col, "dim", exact = TRUE))
  }, logical(1))
  if (n_cols != 2 || !all(numeric)) {
    kelvo_abort(paste0("`bounds` must have two numeric columns (lower, upper), not ",
                       if (n_cols != 2) n_cols else "a non-numeric one", "."),
                call)
  }
  n <- .row_names_info(bounds, 2L)
  for (j in 1:2) {
    if (storage_length(columns[[j]]) != n) {
      kelvo_abort(paste0("`bounds` has ", n, " rows, but its column ", j, " holds ",
                         storage_length(columns[[j]]), " values."), call)
    }
  }
  list(lower = reading(as_doubles(columns[[1]]), "bounds", call),
       upper = reading(as_doubles(columns[[2]]), "bounds", call), n = n)
}

bounds_from_list <- function(bounds, call) {
  fits <- vapply(bounds, function(b) is_plain_numeric(b) && storage_length(b) == 2, logical(1))
  if (!all(fits)) {
    j <- which(!fits)[1]
    b <- bounds[[j]]
    what <- if (is_plain_numeric(b)) paste("of length", storage_length(b)) else type_text(b)
    kelvo_abort(paste0("`bounds` must hold numeric vectors c(lower, upper); bounds[[", j,
                       "]] is ", what, "."), call)
  }
  ends <- function(k) {
    reading(vapply(bounds, function(b) as.double(.subset2(b, k)), double(1)), "bounds", call)
  }
  list(lower = ends(1), upper = ends(2),
       n = length(bounds))
}
