#' Add up per-cell sums computed apart
#'
#' `combine_cells()` adds `"kelvo_cells"` results of [cell_sums()] or
#' [cell_sums_td()] that were computed on different parts of the data (other
#' files, other processes, other machines) into the result for all of it.
#'
#' @section Exact and ordered sums:
#' When every argument was computed with `exact = TRUE`, the mark sums of the
#' result are exact too: they are, bit for bit, those of one call with
#' `exact = TRUE` on all the rows, whatever the order of the arguments and
#' however the rows were split between them; the result carries the exact
#' state again, so it can be combined or continued further.
#'
#' When some argument was computed with `exact = FALSE`, the mark sums are
#' added in the order of the arguments, each one rounded: the result is
#' deterministic (the same arguments in the same order always give the same
#' bits) but in general not the result of one pass over all the rows, and
#' it carries no exact state. Exact arguments then take part with their
#' rounded sums.
#'
#' An argument's exact state must round, bit for bit, to its mark sums: one
#' whose sums were edited or whose state was taken from another result is
#' an error, whichever way the sums are added, as are exact sums beyond what
#' a state holds (see "Exact sums" in [cell_sums()]).
#'
#' Count sums are added as R adds integers, in the order of the arguments:
#' `NA` is sticky, and a sum that leaves R's integer range becomes `NA`, with
#' a warning of class `"kelvo_warning"`. Count sums are exact in any case.
#'
#' @param ... One or more `"kelvo_cells"` results on the same grid with sums
#'   of the same shape and the same names (columns, and any further
#'   dimension of the sums).
#' @return A `"kelvo_cells"` object, as [cell_sums()] returns.
#' @seealso [cell_sums()], whose `init` argument continues a sum with more
#'   rows in the same process.
#' @examples
#' set.seed(1)
#' covar <- runif(1000, 0, 100)
#' mark <- cbind(a = rnorm(1000), b = rexp(1000))
#' count <- matrix(1L, 1000, 2, dimnames = list(NULL, c("a", "b")))
#' grid <- seq(0, 90, by = 10)
#' whole <- cell_sums(covar, grid, mark, count, exact = TRUE)
#'
#' # The same rows in three parts, summed apart and in any order
#' part <- sample(1:3, 1000, replace = TRUE)
#' partials <- lapply(1:3, function(k) {
#'   rows <- part == k
#'   cell_sums(covar[rows], grid, mark[rows, ], count[rows, ], exact = TRUE)
#' })
#' identical(combine_cells(partials[[3]], partials[[1]], partials[[2]]), whole)
#'
#' # A list of partials
#' identical(do.call(combine_cells, partials), whole)
#' @export
combine_cells <- function(...) {
  call <- sys.call()
  parts <- list(...)
  if (length(parts) == 0) {
    kelvo_abort("`...` must hold at least one \"kelvo_cells\" result.", call)
  }
  if (inherits(parts[[1]], "kelvo_person_time")) return(combine_person_time(parts, call))
  # The parts are read without dispatch, as init is in cell_sums().
  parts <- lapply(seq_along(parts), function(i) check_cells_part(parts[[i]], part_text(i), call))
  first <- parts[[1]]
  for (i in seq_along(parts)[-1]) check_same_cells(parts[[i]], part_text(i), first, call)

  counts <- as.double(first$count_sum)
  overflow <- FALSE
  for (part in parts[-1]) {
    counts <- counts + as.double(part$count_sum)
    over <- !is.na(counts) & abs(counts) > .Machine$integer.max
    if (any(over)) {
      overflow <- TRUE
      counts[over] <- NA
    }
  }
  if (overflow) kelvo_warn("Some sums of `count` left R's integer range and are NA.", call)
  count_sum <- first$count_sum
  count_sum[] <- as.integer(counts)

  # The result keeps a grid of its own, as the summing functions' results do.
  first$grid <- plain_copy(first$grid, "..1", call)
  states <- lapply(parts, function(part) part$exact)
  if (all(!vapply(states, is.null, logical(1)))) {
    res <- raised_from(.Call(C_kelvo_exact_combine, states, as.double(length(first$mark_sum))),
                       call)
    mark_sum <- res[[1]]
    attributes(mark_sum) <- attributes(first$mark_sum)
    return(new_kelvo_cells(first$grid, mark_sum, count_sum, exact = res[[2]]))
  }
  mark_sum <- first$mark_sum
  for (part in parts[-1]) mark_sum <- mark_sum + part$mark_sum
  new_kelvo_cells(first$grid, mark_sum, count_sum)
}

part_text <- function(i) paste0("..", i)

# The parts of x, read without dispatch, when x is a "kelvo_cells" object
# whose parts fit together.
check_cells_part <- function(x, arg, call) {
  if (!inherits(x, "kelvo_cells")) {
    kelvo_abort(paste0(arg_text(arg), " must be a \"kelvo_cells\" result of cell_sums() or ",
                       "cell_sums_td(), not ", type_text(x), "."), call)
  }
  parts <- if (is.list(x)) {
    list(grid = .subset2(x, "grid"), mark_sum = .subset2(x, "mark_sum"),
         count_sum = .subset2(x, "count_sum"), exact = .subset2(x, "exact"))
  }
  grid <- parts$grid
  if (is.object(grid)) oldClass(grid) <- NULL
  parts$grid <- grid
  dims <- attr(parts$mark_sum, "dim", exact = TRUE)
  valid <- is.list(x) && typeof(grid) == "double" && storage_length(grid) >= 2 &&
    typeof(parts$mark_sum) == "double" && is.numeric(dims) && length(dims) >= 2 &&
    dims[1] == storage_length(grid) && storage_length(parts$mark_sum) == prod(dims) &&
    typeof(parts$count_sum) == "integer" &&
    identical(attr(parts$count_sum, "dim", exact = TRUE), dims) &&
    storage_length(parts$count_sum) == prod(dims)
  if (!valid) {
    kelvo_abort(paste0(arg_text(arg), " is not a valid \"kelvo_cells\" object: ",
                       "its sums do not fit its grid."), call)
  }
  # The grid's points themselves, as for a grid given to the summing
  # functions: its metadata may claim "sorted, no NA" whatever it holds.
  points <- plain_copy(grid, arg, call)
  if (anyNA(points) || is.unsorted(points)) {
    kelvo_abort(paste0(arg_text(arg), " is not a valid \"kelvo_cells\" object: ",
                       "its grid is not in non-decreasing order or holds NA or NaN."), call)
  }
  check_exact_state(parts, arg, call)
  parts
}

# Whether x has the grid and the shape and names of the sums of `first`.
check_same_cells <- function(x, arg, first, call) {
  if (!identical(x$grid, first$grid)) {
    kelvo_abort(paste0(arg_text(arg), " was computed on a different grid than `..1`."), call)
  }
  dims <- attr(x$mark_sum, "dim", exact = TRUE)
  first_dims <- attr(first$mark_sum, "dim", exact = TRUE)
  if (!identical(dims, first_dims)) {
    kelvo_abort(paste0(arg_text(arg), " has sums of shape ", dim_text(dims), ", but `..1` has ",
                       dim_text(first_dims), "."), call)
  }
  # The cell labels follow from the grid; every further dimension must
  # carry the same names.
  for (k in seq_along(dims)[-1]) {
    names_x <- attr(x$mark_sum, "dimnames", exact = TRUE)[[k]]
    names_first <- attr(first$mark_sum, "dimnames", exact = TRUE)[[k]]
    if (!identical(names_x, names_first)) {
      what <- if (k == 2) "column names" else paste("names in dimension", k)
      kelvo_abort(paste0(arg_text(arg), " has other ", what, " than `..1`: ",
                         names_text(names_x), " and ", names_text(names_first), "."), call)
    }
  }
}

check_exact_flag <- function(exact, call) {
  if (!is.logical(exact) || length(exact) != 1 || is.na(exact)) {
    kelvo_abort("`exact` must be TRUE or FALSE.", call)
  }
}

# The exact state of a result's parts, if it has one, must fit its sums and
# round to them: a state that says otherwise than the sums shown (edited
# sums, or the state of another result) is refused, not trusted.
check_exact_state <- function(x, arg, call) {
  state <- x$exact
  if (is.null(state)) return(invisible())
  valid <- .Call(C_kelvo_exact_state_valid, state, x$mark_sum)
  if (is.character(valid)) kelvo_abort(paste0(arg_text(arg), " cannot be read: ", valid), call)
  if (!isTRUE(valid)) {
    kelvo_abort(paste0(arg_text(arg), " is not a valid \"kelvo_cells\" object: its exact state does ",
                       if (is.na(valid)) "not match its sums." else "not fit its sums."), call)
  }
}
