#' kelvo: fast per-cell sums over a covariate grid
#'
#' Sums the rows of a double and an integer matrix into the cells of a sorted
#' covariate grid, per cell and column, and spreads values attached to
#' covariate ranges ("blocks") back onto the grid points. By default, within
#' each cell and column the values are added in row order, bit for bit as a
#' plain loop over the rows adds them, so results can be built up chunk by
#' chunk; with `exact = TRUE` the sums are exact, rounded once, and the same
#' for any order or split of the rows.
#'
#' @section Functions:
#' * [cell_sums()]: sums with one covariate value per row.
#' * [cell_sums_td()]: sums with a covariate per row and column, of the
#'   entries marked 1.
#' * [combine_cells()]: adds up results computed apart.
#' * [blocks_to_grid()]: block values onto grid points.
#' * Methods for the `"kelvo_cells"` results: [print()][print.kelvo_cells],
#'   [as.data.frame()][as.data.frame.kelvo_cells] and [plot()][plot.kelvo_cells].
#'
#' @section Errors:
#' Mistakes in the arguments raise conditions of class `"kelvo_error"`, whose
#' messages name the argument at fault; catch them with
#' `tryCatch(..., kelvo_error = function(e) ...)`. Warnings (a count sum
#' leaving R's integer range) have class `"kelvo_warning"`.
#'
#' @section Native routines:
#' The package's native library also exports the routines `RPA_ti` and
#' `RPA_td` (reached with [.C()]) and `kelvo_BTFft` (reached with [.Call()]),
#' for code that calls them by name. They trust the lengths and types they
#' are given; the functions above check their arguments and are faster.
#'
#' @keywords internal
#' @useDynLib kelvo, .registration = TRUE, .fixes = "C_"
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
