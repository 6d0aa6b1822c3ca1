#' kelvo: fast per-cell sums over a covariate grid
#'
#' Sums the rows of a double and an integer matrix into the cells of a sorted
#' covariate grid, per cell and column, and spreads values attached to
#' covariate ranges ("blocks") back onto the grid points.
#'
#' @keywords internal
#' @useDynLib kelvo
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
