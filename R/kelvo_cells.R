# The "kelvo_cells" class: what cell_sums() and cell_sums_td() return.

new_kelvo_cells <- function(grid, mark_sum, count_sum, exact = NULL) {
  x <- list(grid = grid, mark_sum = mark_sum, count_sum = count_sum)
  if (!is.null(exact)) x$exact <- exact
  structure(x, class = "kelvo_cells")
}

column_names <- function(x) {
  names <- colnames(x$mark_sum)
  if (is.null(names)) paste0("V", seq_len(ncol(x$mark_sum))) else names
}

#' Print per-cell sums
#'
#' Shows a compact summary of a `"kelvo_cells"` object: its grid, and for
#' each column the totals over all cells and the number of cells whose sums
#' are not both zero. The per-cell sums themselves are in `x$mark_sum` and
#' `x$count_sum`, or in long format from [as.data.frame.kelvo_cells()].
#'
#' With groups (`by =`), the totals over all cells are shown per group, one
#' row per group and one column per column of sums, first for `mark_sum` and
#' then for `count_sum`; at most `max_groups` groups are shown.
#'
#' @param x A `"kelvo_cells"` object from [cell_sums()] or [cell_sums_td()].
#' @param max_columns The number of columns shown at most.
#' @param max_groups The number of groups shown at most.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @examples
#' cells <- cell_sums(c(1, 5, 12), c(0, 4, 8), cbind(a = 1:3, b = 0.5),
#'                    cbind(a = c(1L, 0L, 3L), b = 2L))
#' print(cells)
#'
#' # with groups
#' print(cell_sums(c(1, 5, 12), c(0, 4, 8), cbind(a = 1:3, b = 0.5),
#'                 cbind(a = c(1L, 0L, 3L), b = 2L), by = c("x", "y", "x")))
#' @export
print.kelvo_cells <- function(x, max_columns = 6, max_groups = 10, ...) {
  if (!is.numeric(max_columns) || length(max_columns) != 1 || is.na(max_columns) ||
        max_columns < 0) {
    kelvo_abort("`max_columns` must be a single non-negative number.", sys.call())
  }
  if (!is.numeric(max_groups) || length(max_groups) != 1 || is.na(max_groups) ||
        max_groups < 0) {
    kelvo_abort("`max_groups` must be a single non-negative number.", sys.call())
  }
  if (!is.null(sum_groups(x$mark_sum))) return(print_grouped_cells(x, max_columns, max_groups))
  n_cells <- nrow(x$mark_sum)
  n_cols <- ncol(x$mark_sum)
  grid <- x$grid
  cat("<kelvo_cells> ", n_cells, if (n_cells == 1) " cell" else " cells", " x ",
      n_cols, if (n_cols == 1) " column" else " columns", "\n", sep = "")
  cat("grid: ", length(grid), " points from ", format(grid[1]), " to ",
      format(grid[length(grid)]), "\n", sep = "")
  if (n_cols == 0) return(invisible(x))
  shown <- seq_len(min(n_cols, max_columns))
  filled <- x$mark_sum[, shown, drop = FALSE] != 0 | x$count_sum[, shown, drop = FALSE] != 0
  table <- rbind(
    mark_sum = format(colSums(x$mark_sum[, shown, drop = FALSE])),
    count_sum = format(colSums(x$count_sum[, shown, drop = FALSE]), scientific = FALSE),
    `cells used` = format(colSums(filled, na.rm = TRUE))
  )
  colnames(table) <- column_names(x)[shown]
  cat("totals over all cells:\n")
  print(table, quote = FALSE, right = TRUE)
  if (n_cols > length(shown)) {
    cat("... and ", n_cols - length(shown), " more columns\n", sep = "")
  }
  invisible(x)
}

#' Per-cell sums in long format
#'
#' Turns a `"kelvo_cells"` object into a data frame with one row per cell
#' and column, the cells of the first column first.
#'
#' @inheritParams print.kelvo_cells
#' @param row.names `NULL` or a character vector of row names.
#' @param optional Ignored; for compatibility with [as.data.frame()].
#' @return A data frame with columns
#'   \describe{
#'     \item{`cell`}{the cell, a factor of interval labels in grid order;}
#'     \item{`lower`, `upper`}{the cell's range: `-Inf` for the lower end of
#'       the first cell, `Inf` for the upper end of the last;}
#'     \item{`column`}{the column, a factor of the column names (`"V1"`,
#'       `"V2"`, ... when `mark` had none);}
#'     \item{one column per `by` variable}{with groups only: the group, a
#'       factor with the variable's levels in their order; the cells and
#'       columns of the first group come first;}
#'     \item{`mark_sum`, `count_sum`}{the sums.}
#'   }
#' @examples
#' cells <- cell_sums(c(1, 5, 12), c(0, 4, 8), cbind(a = 1:3, b = 0.5),
#'                    cbind(a = c(1L, 0L, 3L), b = 2L))
#' as.data.frame(cells)
#' @export
as.data.frame.kelvo_cells <- function(x, row.names = NULL, optional = FALSE, ...) {
  if (!is.null(sum_groups(x$mark_sum))) return(grouped_cells_data_frame(x, row.names))
  n_cells <- nrow(x$mark_sum)
  n_cols <- ncol(x$mark_sum)
  labels <- rownames(x$mark_sum)
  bounds <- cell_bounds(x$grid)
  columns <- column_names(x)
  n_out <- n_cells * n_cols
  if (!is.null(row.names) && (!is.character(row.names) || length(row.names) != n_out)) {
    kelvo_abort(paste0("`row.names` must be NULL or a character vector of ", n_out,
                       " names, one per cell and column."), sys.call())
  }
  if (n_cols == 0) {
    return(data.frame(cell = factor(character(0), levels = unique(labels)), lower = double(0),
                      upper = double(0), column = factor(character(0)), mark_sum = double(0),
                      count_sum = integer(0)))
  }
  data.frame(
    cell = factor(rep(labels, n_cols), levels = unique(labels)),
    lower = rep(bounds$lower, n_cols),
    upper = rep(bounds$upper, n_cols),
    column = factor(rep(columns, each = n_cells), levels = unique(columns)),
    mark_sum = as.vector(x$mark_sum),
    count_sum = as.vector(x$count_sum),
    row.names = row.names,
    stringsAsFactors = FALSE
  )
}

#' Plot per-cell sums along the grid
#'
#' Draws the sums of every column as a step line over the grid: the line
#' holds a cell's sum from the grid point that opens the cell to the next
#' point; the last cell, open upwards, is drawn as wide as an average cell.
#' Cells that start at an infinite grid point are left out.
#'
#' With groups (`by =`), every group gets a panel of its own, titled by its
#' levels, up to `max_panels` panels; beyond that, plot() refuses with an
#' error of class `"kelvo_error"` rather than draw panels too small to read.
#'
#' @inheritParams print.kelvo_cells
#' @param y Ignored.
#' @param which The sums to draw: `"mark_sum"` or `"count_sum"`.
#' @param legend_position Where the legend goes, as in [graphics::legend()];
#'   `NULL` for no legend.
#' @param max_panels The number of groups drawn at most, one panel each.
#' @param ... Further arguments to [graphics::matplot()], for instance
#'   `main`, `xlab`, `ylab`, `col` or `log`.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' age <- runif(1000, 20, 80)
#' cells <- cell_sums(age, seq(20, 80, by = 5), cbind(men = rbinom(1000, 1, 0.5),
#'                    women = rbinom(1000, 1, 0.5)), matrix(1L, 1000, 2))
#' plot(cells)
#' plot(cells, which = "count_sum", legend_position = NULL)
#'
#' # one panel per group
#' region <- sample(c("north", "south"), 1000, replace = TRUE)
#' plot(cell_sums(age, seq(20, 80, by = 5), cbind(men = rbinom(1000, 1, 0.5)),
#'                matrix(1L, 1000, 1), by = region))
#' @export
plot.kelvo_cells <- function(x, y, which = "mark_sum", legend_position = "topright",
                             max_panels = 12, ...) {
  call <- sys.call()
  if (!is.character(which) || length(which) != 1 || !which %in% c("mark_sum", "count_sum")) {
    kelvo_abort("`which` must be \"mark_sum\" or \"count_sum\".", call)
  }
  if (!is.null(sum_groups(x$mark_sum))) {
    return(plot_grouped_cells(x, which, legend_position, max_panels, call, ...))
  }
  keep <- is.finite(x$grid)
  if (!any(keep) || ncol(x$mark_sum) == 0) {
    kelvo_abort("`x` has no cell with a finite start or no column; there is nothing to plot.", call)
  }
  points <- x$grid[keep]
  sums <- x[[which]][keep, , drop = FALSE]
  # The last cell is open upwards; draw it as wide as an average cell so
  # that its sum shows as a step like the others.
  if (keep[length(keep)] && length(points) >= 2) {
    points <- c(points, points[length(points)] + mean(diff(points)))
    sums <- rbind(sums, sums[nrow(sums), , drop = FALSE])
  }
  n_cols <- ncol(sums)
  colours <- if (n_cols <= 8) {
    grDevices::palette.colors(8)[seq_len(n_cols)]
  } else {
    grDevices::hcl.colors(n_cols, "Dark 3")
  }
  colours <- unname(colours)
  args <- utils::modifyList(
    list(x = points, y = sums, type = "s", lty = 1, lwd = 2, col = colours,
         xlab = "covariate (start of cell)", ylab = paste(which, "per cell"),
         main = paste("Per-cell", which)),
    list(...)
  )
  do.call(graphics::matplot, args)
  if (!is.null(legend_position)) {
    graphics::legend(legend_position, legend = column_names(x), col = args$col, lty = args$lty,
                     lwd = args$lwd, bty = "n", cex = 0.8, ncol = ceiling(n_cols / 10))
  }
  invisible(x)
}
