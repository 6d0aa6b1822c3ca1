#' Sum rows into the cells of a covariate grid
#'
#' `cell_sums()` places every row of `mark` and `count` into the cell of its
#' covariate value and adds the rows up per cell and column. `cell_sums_td()`
#' does the same for a covariate that changes from column to column (one
#' value per entry); there only the entries whose `mark` is exactly 1 take
#' part, so `mark` works as a 0/1 selector.
#'
#' @section Cells:
#' A grid of `n` points has `n` cells. Cell 1 takes every value below
#' `grid[2]` (down to `-Inf`), cell `k` for `1 < k < n` takes the half-open
#' range `[grid[k], grid[k + 1])`, and cell `n` takes every value at or above
#' `grid[n]` (up to `Inf`). So a value equal to a grid point goes to the cell
#' that point opens, and `grid[1]` only names the first cell. When a point is
#' repeated, a value equal to it goes to the last of the repeats and the
#' cells in between stay empty. In base R, the cell of `x` is
#' `findInterval(x, grid[-1]) + 1`.
#'
#' @section Ordered sums, in chunks:
#' With `exact = FALSE` (the default), within each cell and column the values
#' are added in row order onto the running sum, each addition rounded: the
#' sums are the same bits as a plain loop over the rows gives. `init`
#' continues such a sum: the result of
#' `cell_sums(covar2, grid, mark2, count2, init = cell_sums(covar1, grid,
#' mark1, count1))` is, bit for bit, the result of one call on the rows of
#' both chunks stacked (first chunk first). Data too large for memory can
#' therefore be summed chunk by chunk, each chunk read, summed and dropped.
#' `init` itself is never changed.
#'
#' @section Exact sums:
#' With `exact = TRUE`, every mark sum is the exact sum of the values of its
#' cell and column (and of `init`'s sum), rounded once to the nearest double,
#' ties to even. It therefore does not depend on the order of the rows, on
#' how they were split into chunks chained through `init`, or on how they were
#' partitioned into results merged with [combine_cells()]: all of these give
#' the same bits as one call on all the rows. Special values: any `NA` gives
#' `NA`; otherwise any `NaN`, or both `Inf` and `-Inf`, gives `NaN`; otherwise
#' an infinite value gives that infinity; an exact sum beyond the largest
#' double gives the infinity of its sign. Count sums are exact either way. In
#' `cell_sums_td()` the mark sums count the entries taken, which are exact
#' either way too; `exact = TRUE` adds the exact state, to continue exactly
#' from an exact `init`.
#'
#' The result then carries, as its element `exact`, the state of its
#' accumulators in plain R storage (a list of two integer vectors, no
#' external pointer), so that it survives [saveRDS()] and [readRDS()] and can
#' be sent to other processes. It takes 4 bytes per cell and column plus 4
#' bytes per 32-bit digit of the exact sum kept: a cell whose values share
#' their order of magnitude typically needs 3 or 4 digits (about 16 to 20
#' bytes per cell and column in all), a zero sum none, and a sum that spans
#' the whole double range at most 72. The state is meant for `init` and
#' [combine_cells()] only; its integers are bit patterns, some may read as
#' `NA`.
#'
#' An `init` with an exact state is continued exactly. Its state must be
#' well formed and round, bit for bit, to the mark sums it comes with (`NA`
#' to `NA`, `NaN` to `NaN`): an `init` whose mark sums were edited, or whose
#' state was taken from another result, is an error, with `exact = TRUE` or
#' not. A state holds sums below 2^1229 in magnitude, which the rows of a
#' call never reach; sums beyond that (of crafted states, or of states added
#' to themselves some hundreds of times) are an error too. An `init` computed
#' with `exact = FALSE` has no state: with `exact = TRUE` its mark sums are
#' taken as values and added exactly. An `init` with an exact state used
#' with `exact = FALSE` is continued from its rounded mark sums, and the
#' result has no exact state.
#'
#' @section Groups:
#' `by` sums the rows of every group apart, in one pass over the rows. It is
#' one grouping vector with a value per row (a factor, character, integer or
#' logical vector), or a named list or data frame of them, crossed as
#' [table()] crosses its arguments (the first variable varies fastest). A
#' factor's levels are used in their order, unused levels included (their
#' sums are zero); other vectors have the sorted unique values as levels, as
#' [factor()] makes them. The sums are then arrays of dimensions cell x
#' column x group, one group dimension per variable, named by it (a single
#' unnamed vector is called `group`), with its levels as dimnames (the first
#' two dimensions are named `cell` and `column`): the slice of a group is,
#' bit for bit, what a call on that group's rows alone gives (row order kept
#' within the group). A factor must be a valid one: integer codes, each
#' from 1 to its number of levels or `NA`, and distinct character levels;
#' any other is an error. An `NA` in `by` is an error unless
#' `na.rm = TRUE`, which leaves those rows out. In `cell_sums_td()`, groups
#' are per row too. An `init` must have the same groups and levels.
#'
#' @section Missing values:
#' `NA` in `mark` or `count` propagates as it does in [sum()]: it makes the
#' sum of its cell and column `NA` (or `NaN`). R leaves open which of `NA`
#' and `NaN` a sum that meets both gives; here it is fixed: the first of them
#' met in row order (a missing value in `init` first) is the one the sum
#' holds, so `c(NaN, NA)` sums to `NaN` and `c(NA, NaN)` to `NA`. A column's
#' sums are therefore the same whatever columns stand beside it, however the
#' rows are split into chunks, and through the `.C` routines. A count sum that leaves R's integer range
#' becomes `NA` too, with a warning of class `"kelvo_warning"`. An `NA` or
#' `NaN` covariate of a row (or entry) that would take part is an error,
#' unless `na.rm = TRUE`, which leaves those rows (entries) out. In
#' `cell_sums_td()` a missing covariate of an entry whose `mark` is not 1 does
#' not matter.
#'
#' @param covar The covariate. For `cell_sums()`, a numeric vector with one
#'   value per row of `mark`; for `cell_sums_td()`, a numeric matrix or data
#'   frame of the shape of `mark` (a vector when `mark` is one). Infinite
#'   values are allowed.
#' @param grid A numeric vector of at least 2 points in non-decreasing order,
#'   without `NA`; infinite values are allowed.
#' @param mark A numeric matrix, vector (one column) or data frame of numeric
#'   columns, summed into `mark_sum`. In `cell_sums_td()` it also selects the
#'   entries: only those exactly equal to 1 take part.
#' @param count An integer matrix, vector or data frame of the shape of
#'   `mark`, summed into `count_sum`. Doubles are accepted when they hold
#'   whole numbers in R's integer range (or `NA`).
#' @param init `NULL`, or an earlier `"kelvo_cells"` result with the same
#'   grid and the same columns, to which the new sums are added.
#' @param exact If `FALSE`, mark sums are added in row order onto the
#'   running sum (the same bits as a plain loop); if `TRUE`, they are exact
#'   sums, rounded once, and the result carries their exact state. See the
#'   sections below.
#' @param na.rm If `TRUE`, rows (in `cell_sums_td()`, entries) with an `NA` or
#'   `NaN` covariate, and rows with an `NA` in `by`, are left out; if
#'   `FALSE`, they are an error.
#' @param by `NULL` for no groups, or the groups of the rows: a factor,
#'   character, integer or logical vector with one value per row of `mark`,
#'   or a named list or data frame of such vectors (see the section Groups).
#' @param threads The most threads to use, a whole number of at least 1; by
#'   default [kelvo_threads()]. Every thread count gives the same result, bit
#'   for bit; small calls run on one thread. See [kelvo_threads] for the
#'   default and its limits.
#'
#' @return An object of class `"kelvo_cells"`: a list with
#'   \describe{
#'     \item{`grid`}{the grid, as a plain double vector of the result's own:
#'       whatever happens to the vector given as `grid` later (a memory-mapped
#'       file rewritten), the result and its labels stay as they were;}
#'     \item{`mark_sum`}{a double matrix with one row per cell and one
#'       column per column of `mark`: the sums of `mark`;}
#'     \item{`count_sum`}{an integer matrix of the same shape: the sums of
#'       `count`;}
#'     \item{`exact`}{only with `exact = TRUE`: the exact state of the mark
#'       sums (see "Exact sums").}
#'   }
#'   Rows are named by their interval (`"[-Inf,10)"`, `"[10,20)"`, ...,
#'   `"[90,Inf]"`), each point written as R prints that number alone
#'   (`as.character(1990)` is `"1990"`, `as.character(0.125)` is `"0.125"`),
#'   so that a label never rounds a point into another number; where two
#'   neighbouring distinct points would still read alike, digits are added
#'   (up to 17); columns are named by `colnames(mark)`.
#'   The row names are written out the first time something reads them, so
#'   a fine grid costs no more than a coarse one until its labels are used;
#'   until then they hold only a reference to the result's grid.
#'   With `by`, `mark_sum` and `count_sum` are arrays with one more dimension
#'   per `by` variable. See [print.kelvo_cells()],
#'   [as.data.frame.kelvo_cells()] and [plot.kelvo_cells()].
#'
#' @section Speed and memory:
#' The data are read where they lie: a double `covar` and `mark` and an
#' integer or double `count` are not copied, whatever attributes they carry,
#' and the only memory allocated is that of the result. Vectors that R
#' keeps in another form than a plain array (compact sequences such as
#' `as.double(1:n)`, other ALTREP vectors) are read a region at a time into
#' small buffers: they are neither expanded nor changed. Data frames and
#' integer `mark` or `covar` are converted first, which costs one copy. The
#' cell of each covariate value is found by a table lookup on the grid, so
#' the cost grows little with the number of grid points.
#'
#' @section Errors:
#' Every mistake in the arguments raises an error of class `"kelvo_error"`
#' whose message names the argument; the arguments are never modified.
#'
#' @seealso [cell_index()] for the cell of every value; [combine_cells()] to
#'   add up results computed apart; [blocks_to_grid()] to spread values of
#'   covariate ranges back onto the grid.
#' @examples
#' grid <- c(0, 10, 20, 30)
#' covar <- c(5, 10, 25, 35, 12)
#' mark <- cbind(exposure = c(0.5, 1, 1, 0.25, 1), weight = 1)
#' count <- cbind(exposure = c(0L, 1L, 2L, 0L, 1L), weight = 1L)
#' cells <- cell_sums(covar, grid, mark, count)
#' cells
#' cells$mark_sum
#' cells$count_sum
#'
#' # The same sums, two rows at a time
#' chunks <- split(seq_along(covar), c(1, 1, 2, 2, 3))
#' acc <- NULL
#' for (rows in chunks) {
#'   acc <- cell_sums(covar[rows], grid, mark[rows, , drop = FALSE],
#'                    count[rows, , drop = FALSE], init = acc)
#' }
#' identical(acc, cells)
#'
#' # Exact sums do not depend on the order of the rows
#' x <- c(1e16, 1, -1e16)
#' cell_sums(c(5, 5, 5), grid, x, 1:3)$mark_sum[1]
#' cell_sums(c(5, 5, 5), grid, x, 1:3, exact = TRUE)$mark_sum[1]
#'
#' # A covariate per entry: only entries marked 1 take part
#' covar_td <- cbind(c(5, 15, 25), c(15, 25, NA))
#' selected <- cbind(c(1, 1, 0), c(1, 1, 0))
#' cell_sums_td(covar_td, grid, selected, matrix(1L, 3, 2))$count_sum
#'
#' # Missing covariates are left out on request
#' cell_sums(c(5, NA, 25), grid, c(1, 1, 1), c(1L, 1L, 1L), na.rm = TRUE)$count_sum
#'
#' # Sums per group, and crossed groups
#' sex <- c("F", "M", "F", "F", "M")
#' by_sex <- cell_sums(covar, grid, mark, count, by = sex)
#' by_sex$count_sum[, "exposure", "F"]
#' # the slice of a group holds the sums of that group's rows alone
#' men <- cell_sums(covar[sex == "M"], grid, mark[sex == "M", ], count[sex == "M", ])
#' identical(as.vector(by_sex$mark_sum[, , "M"]), as.vector(men$mark_sum))
#' region <- factor(c("n", "s", "s", "n", "n"), levels = c("n", "s", "w"))
#' crossed <- cell_sums(covar, grid, mark, count, by = list(sex = sex, region = region))
#' dim(crossed$mark_sum)
#' crossed
#' @export
cell_sums <- function(covar, grid, mark, count, init = NULL, na.rm = FALSE, by = NULL,
                      exact = FALSE, threads = kelvo_threads()) {
  if (missing(covar) || missing(grid) || missing(mark) || missing(count)) {
    check_present(missing(covar), missing(grid), missing(mark), missing(count), call = sys.call())
  }
  cells <- .Call(C_kelvo_cell_sums_plain, covar, grid, mark, count, init, na.rm, by, exact, threads, FALSE)
  if (!is.null(cells)) return(cells)
  sum_cells(covar, grid, mark, count, init, na.rm, per_entry = FALSE, call = sys.call(), by = by,
            exact = exact, threads = threads)
}

#' @rdname cell_sums
#' @export
cell_sums_td <- function(covar, grid, mark, count, init = NULL, na.rm = FALSE, by = NULL,
                         exact = FALSE, threads = kelvo_threads()) {
  if (missing(covar) || missing(grid) || missing(mark) || missing(count)) {
    check_present(missing(covar), missing(grid), missing(mark), missing(count), call = sys.call())
  }
  cells <- .Call(C_kelvo_cell_sums_plain, covar, grid, mark, count, init, na.rm, by, exact, threads, TRUE)
  if (!is.null(cells)) return(cells)
  sum_cells(covar, grid, mark, count, init, na.rm, per_entry = TRUE, call = sys.call(), by = by,
            exact = exact, threads = threads)
}

# Each argument is evaluated once, as R evaluates the arguments of any
# function. A plain call (double vectors and matrices, integer or double
# counts, no init, no groups) whose values pass as they stand
# is checked and summed in one native step; for any other (NULL from it)
# the checks below take the same values and raise what they raise.

check_present <- function(covar, grid, mark, count, call) {
  absent <- c(covar = covar, grid = grid, mark = mark, count = count)
  if (any(absent)) {
    kelvo_abort(paste0(arg_text(names(absent)[absent][1]), " is missing, with no default."), call)
  }
}

sum_cells <- function(covar, grid, mark, count, init, na.rm, per_entry, call, by = NULL,
                      exact = FALSE, threads = 1L) {
  input <- check_sum_input(covar, grid, mark, count, init, na.rm, per_entry, by, exact, threads, call)
  # A refusal is an argument that is not what the checks above saw: they
  # were told otherwise by metadata or a method.
  res <- raised_from(native_sums(input, per_entry, exact, call), call)
  check_sum_report(res$report, input$count, na.rm, per_entry, call)
  new_kelvo_cells(input$grid, res$mark_sum, res$count_sum, exact = res$state)
}

# The arguments of the summing functions, checked, in the form the native
# code reads them.
check_sum_input <- function(covar, grid, mark, count, init, na.rm, per_entry, by, exact, threads,
                            call) {
  if (!is.logical(na.rm) || length(na.rm) != 1 || is.na(na.rm)) {
    kelvo_abort("`na.rm` must be TRUE or FALSE.", call)
  }
  check_exact_flag(exact, call)
  grid <- check_grid(grid, min_points = 2L, call = call)
  mark <- as_sum_input(mark, "mark", call)
  count <- as_sum_input(count, "count", call)
  if (!identical(count$dim, mark$dim)) {
    kelvo_abort(paste0("`count` must have the shape of `mark` (", dim_text(mark$dim),
                       "), not ", dim_text(count$dim), "."), call)
  }
  covar <- if (per_entry) {
    as_entry_covar(covar, mark, call)
  } else {
    as_row_covar(covar, mark, call)
  }
  groups <- as_row_groups(by, mark$dim[1], length(grid), call)
  init <- check_init(init, grid, mark, call, groups)
  list(covar = covar, grid = grid, mark = mark, count = count, groups = groups, init = init,
       threads = check_threads(threads, call))
}

# The result of the native code for checked input: the sums and the report
# of what it saw, or a refusal.
native_sums <- function(input, per_entry, exact, call) {
  grid <- input$grid
  mark <- input$mark
  groups <- input$groups
  init <- input$init
  # Labels always come from the grid: init has passed the checks, so its
  # sums belong to this grid, whatever its labels were edited to.
  dimnames <- list(cell_labels(grid, call = call), mark$colnames)
  shape <- if (!is.null(groups)) group_shape(groups, length(grid), mark$dim[2], dimnames)
  if (exact) {
    # The exact state of init, when it has one, continues it exactly; its
    # rounded sums otherwise.
    .Call(C_kelvo_exact_cell_sums, input$covar, grid, mark$data, input$count$data,
          as.double(mark$dim), per_entry, init$mark_sum, init$count_sum, init$exact,
          if (is.null(groups)) dimnames else shape$dimnames, groups$code, shape$dim, input$threads)
  } else if (is.null(groups)) {
    .Call(C_kelvo_cell_sums, input$covar, grid, mark$data, input$count$data, as.double(mark$dim),
          per_entry, init$mark_sum, init$count_sum, dimnames, input$threads)
  } else {
    .Call(C_kelvo_cell_sums_by, input$covar, grid, mark$data, input$count$data,
          as.double(mark$dim), per_entry, init$mark_sum, init$count_sum, shape$dimnames,
          groups$code, shape$dim, input$threads)
  }
}

# What the native code saw while it read the data, as the errors and the
# warning of the summing functions.
check_sum_report <- function(report, count, na.rm, per_entry, call) {
  if (report[["bad_count"]] > 0) refuse_count(count, report[["bad_count"]], call)
  if (report[["no_group"]] > 0 && !na.rm) refuse_missing_group(report[["no_group"]], call)
  if (report[["nan_covariates"]] > 0 && !na.rm) {
    refuse_missing_covar(report[["nan_covariates"]], per_entry, call)
  }
  # Only a grid out of order leaves rows without a cell, and the grid was
  # verified; a row placed nowhere is never dropped in silence.
  if (report[["unplaced"]] > 0) {
    kelvo_abort(paste0("`grid` placed ", format(report[["unplaced"]], scientific = FALSE),
                       " rows in no cell; it must be in non-decreasing order."), call)
  }
  if (report[["count_overflow"]] > 0) {
    kelvo_warn("Some sums of `count` left R's integer range and are NA.", call)
  }
}

# A numeric matrix, vector or data frame as the data the kernel reads and
# its shape. Data of the right storage type is passed on as it is, with
# whatever attributes it has, so that nothing is copied; data frames and
# integer marks need a copy in any case.
as_sum_input <- function(x, arg, call, counts = arg == "count") {
  if (inherits(x, "data.frame")) {
    frame <- data_frame_columns(x, arg, call)
    dim <- c(frame$n_rows, length(frame$columns))
    colnames <- frame$names
    x <- if (length(frame$columns) > 0) {
      reading(unlist(frame$columns, use.names = FALSE), arg, call)
    } else {
      double(0)
    }
    if (is.null(x)) x <- double(0)
  } else {
    dims <- attr(x, "dim", exact = TRUE)
    if (!is_plain_numeric(x) || length(dims) > 2) {
      what <- if (counts) "an integer or whole-number double" else "a numeric"
      kelvo_abort(paste0(arg_text(arg), " must be ", what,
                         " matrix, vector or data frame, not ",
                         if (length(dims) > 2) "an array" else type_text(x), "."), call)
    }
    dims <- checked_dim(x, arg, call)
    dim <- if (length(dims) == 2) dims else c(storage_length(x), 1)
    colnames <- if (length(dims) == 2) attr(x, "dimnames", exact = TRUE)[[2]]
  }
  if (!counts && is.integer(x)) x <- reading(plain_doubles(x), arg, call)
  list(data = x, dim = as.double(dim), colnames = colnames)
}

dim_text <- function(dim) paste(format(dim, scientific = FALSE, trim = TRUE), collapse = " x ")

as_row_covar <- function(covar, mark, call) {
  if (!is_plain_numeric(covar)) {
    kelvo_abort(paste0("`covar` must be a numeric vector, not ", type_text(covar), "."), call)
  }
  if (storage_length(covar) != mark$dim[1]) {
    kelvo_abort(paste0("`covar` must have one value per row of `mark` (", dim_text(mark$dim[1]),
                       "), not ", dim_text(storage_length(covar)), "."), call)
  }
  if (is.integer(covar)) reading(plain_doubles(covar), "covar", call) else covar
}

as_entry_covar <- function(covar, mark, call) {
  covar <- as_sum_input(covar, "covar", call, counts = FALSE)
  if (!identical(covar$dim, mark$dim)) {
    kelvo_abort(paste0("`covar` must have the shape of `mark` (", dim_text(mark$dim),
                       "), not ", dim_text(covar$dim), "."), call)
  }
  covar$data
}

check_init <- function(init, grid, mark, call, groups = NULL) {
  if (is.null(init)) return(list(mark_sum = NULL, count_sum = NULL))
  parts <- init_parts(init, call)
  check_init_groups(parts, groups, call)
  check_init_sums(parts, grid, mark, groups, call)
  parts$exact <- .subset2(init, "exact")
  check_exact_state(parts, "init", call)
  parts
}

# The grid and the sums of an init. The parts are read without dispatch: a
# `$` method of a subclass, or edited parts, must not decide what is added
# to.
init_parts <- function(init, call) {
  if (!inherits(init, "kelvo_cells")) {
    kelvo_abort(paste0("`init` must be NULL or a \"kelvo_cells\" result of an earlier call, not ",
                       type_text(init), "."), call)
  }
  if (!is.list(init)) {
    kelvo_abort("`init` is not a valid \"kelvo_cells\" object: it is not a list.", call)
  }
  list(grid = .subset2(init, "grid"), mark_sum = .subset2(init, "mark_sum"),
       count_sum = .subset2(init, "count_sum"))
}

# Whether the sums of an init are sums on `grid` of the columns of `mark`
# (and of the groups), in the storage the native code adds to.
check_init_sums <- function(parts, grid, mark, groups, call) {
  init_grid <- parts$grid
  if (is.object(init_grid)) oldClass(init_grid) <- NULL
  if (!identical(init_grid, grid)) {
    kelvo_abort("`init` was computed on a different grid than `grid`.", call)
  }
  mark_dim <- attr(parts$mark_sum, "dim", exact = TRUE)
  if (typeof(parts$mark_sum) == "double" && length(mark_dim) >= 2 && mark_dim[2] != mark$dim[2]) {
    kelvo_abort(paste0("`init` has ", mark_dim[2], " columns, but `mark` has ",
                       dim_text(mark$dim[2]), "."), call)
  }
  shape <- c(length(grid), mark$dim[2], unname(groups$dim))
  valid <- typeof(parts$grid) == "double" &&
    sums_fit(parts$mark_sum, "double", shape) && sums_fit(parts$count_sum, "integer", shape)
  if (!valid) {
    kelvo_abort("`init` is not a valid \"kelvo_cells\" object: its sums do not fit its grid.", call)
  }
  init_colnames <- attr(parts$mark_sum, "dimnames", exact = TRUE)[[2]]
  if (!identical(init_colnames, mark$colnames)) {
    kelvo_abort(paste0("`init` has other column names than `mark`: ",
                       names_text(init_colnames), " and ", names_text(mark$colnames),
                       "."), call)
  }
}

# Whether x is an array of `type` of dimensions `shape` that holds them all.
sums_fit <- function(x, type, shape) {
  dims <- attr(x, "dim", exact = TRUE)
  typeof(x) == type && is.numeric(dims) && length(dims) == length(shape) &&
    identical(as.double(dims), shape) && storage_length(x) == prod(shape)
}

names_text <- function(x) {
  if (is.null(x)) return("none")
  shown <- paste0("\"", utils::head(x, 5), "\"", collapse = ", ")
  if (length(x) > 5) paste0(shown, ", ...") else shown
}

refuse_count <- function(count, position, call) {
  n_rows <- count$dim[1]
  row <- (position - 1) %% n_rows + 1
  col <- (position - 1) %/% n_rows + 1
  where <- if (count$dim[2] == 1) paste0("[", row, "]") else paste0("[", row, ", ", col, "]")
  kelvo_abort(paste0("`count` must hold whole numbers in R's integer range or NA; count", where,
                     " is ", number_text(.subset2(count$data, position)), "."), call)
}

refuse_missing_covar <- function(n_missing, per_entry, call) {
  what <- if (per_entry) {
    paste(if (n_missing == 1) "entry" else "entries", "whose `mark` is 1")
  } else {
    if (n_missing == 1) "row" else "rows"
  }
  kelvo_abort(paste0("`covar` is NA or NaN for ", format(n_missing, scientific = FALSE), " ", what,
                     "; remove ", if (n_missing == 1) "it" else "them",
                     " or use `na.rm = TRUE` to leave ", if (n_missing == 1) "it" else "them",
                     " out."), call)
}
