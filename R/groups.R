# The `by =` groups of cell_sums() and cell_sums_td(): one grouping vector, or
# a named list or data frame of them, crossed as table() crosses its
# arguments (the first variable varies fastest). Each variable's levels are
# a factor's levels in their order, unused ones included, or for other
# vectors the sorted unique values, as factor() makes them.
#
# Returns NULL for `by = NULL`, else a list with
#   code: the 1-based group of every row, an integer vector (or a factor),
#         NA for a row with an NA in some variable;
#   dim: the number of levels of each variable, named by the variables;
#   levels: the levels of each variable, a named list (the dimnames of the
#         group dimensions of the sums).
as_row_groups <- function(by, n_rows, n_grid, call) {
  if (is.null(by)) return(NULL)
  vars <- if (is.list(by) && !is.object(by) || is.data.frame(by)) {
    check_group_list(by, call)
  } else {
    list(group = by)
  }
  factors <- vector("list", length(vars))
  names(factors) <- names(vars)
  for (k in seq_along(vars)) {
    factors[[k]] <- as_group_factor(vars[[k]], names(vars)[k], length(vars) > 1, n_rows, call)
  }
  dim <- vapply(factors, nlevels, integer(1))
  n_groups <- prod(as.double(dim))
  if (n_groups * n_grid >= .Machine$integer.max) {
    kelvo_abort(paste0("`by` has ", format(n_groups, scientific = FALSE), " groups, too many for a grid of ",
                       n_grid, " points: groups times grid points must stay below 2^31 - 1."), call)
  }
  # Rows with NA are counted while they are summed (see refuse_missing_group())
  list(code = cross_codes(factors, dim), dim = dim, levels = lapply(factors, levels))
}

refuse_missing_group <- function(n_missing, call) {
  kelvo_abort(paste0("`by` is NA for ", format(n_missing, scientific = FALSE), " ",
                     if (n_missing == 1) "row" else "rows",
                     "; remove ", if (n_missing == 1) "it" else "them",
                     " or use `na.rm = TRUE` to leave ", if (n_missing == 1) "it" else "them",
                     " out."), call)
}

check_group_list <- function(by, call) {
  if (length(by) == 0) {
    kelvo_abort("`by` must hold at least one grouping vector; use `by = NULL` for no groups.", call)
  }
  vars <- as.list(by)
  nms <- names(vars)
  if (is.null(nms) || anyNA(nms) || any(nms == "")) {
    kelvo_abort("`by` must be a named list or a data frame: every grouping vector needs a name.", call)
  }
  reserved <- intersect(nms, c("cell", "lower", "upper", "column", "mark_sum", "count_sum"))
  if (length(reserved) > 0) {
    kelvo_abort(paste0("`by` must not have a variable named \"", reserved[1],
                       "\": as.data.frame() of the result has a column of that name."), call)
  }
  if (anyDuplicated(nms)) {
    kelvo_abort(paste0("`by` must have distinct names; \"", nms[anyDuplicated(nms)],
                       "\" is used more than once."), call)
  }
  vars
}

# One grouping variable as a factor, by factor()'s rules.
as_group_factor <- function(x, name, in_list, n_rows, call) {
  what <- if (in_list) paste0("`by$", name, "`") else "`by`"
  ok <- is.factor(x) ||
    (is.atomic(x) && (is.character(x) || is.integer(x) || is.logical(x)) && is.null(oldClass(x)))
  if (!ok || length(dim(x)) > 1) {
    kelvo_abort(paste0(what, " must be a factor, character, integer or logical vector, not ",
                       if (length(dim(x)) > 1) "an array" else type_text(x),
                       if (is.double(x) && is.null(oldClass(x))) "; use factor() to group by a double" else "",
                       "."), call)
  }
  if (length(x) != n_rows) {
    kelvo_abort(paste0(what, " must have one value per row of `mark` (", dim_text(n_rows),
                       "), not ", dim_text(length(x)), "."), call)
  }
  if (is.factor(x)) {
    check_group_factor(x, what, call)
  } else {
    group_factor(x, if (in_list) paste0("by$", name) else "by", call)
  }
}

# A factor as kelvo groups by it: distinct character levels, and integer
# codes that are each 1 .. nlevels() or NA. R never verifies these (a
# factor is an integer vector with two attributes that anyone can set), and
# a code beside its levels would land its row in another group, or in none.
# `what` names the factor in the messages ("`by`", "`by$sex`"). Returns x.
check_group_factor <- function(x, what, call) {
  levels <- attr(x, "levels", exact = TRUE)
  problem <- if (is.null(levels)) {
    "it has no levels"
  } else if (!is.character(levels)) {
    paste0("its levels must be a character vector, not ", type_text(levels))
  } else if (anyDuplicated(levels)) {
    paste0("its levels must be distinct, but \"", levels[anyDuplicated(levels)],
           "\" is there more than once")
  } else if (typeof(x) != "integer") {
    paste0("its codes must be stored as integers, not as ", typeof(x))
  } else {
    name <- sub("^`(.*)`$", "\\1", what)
    bad <- raised_from(.Call(C_kelvo_first_bad_code, x, length(levels), name),
                           call)
    if (bad > 0) {
      paste0("its codes must be 1 to ", length(levels), " (one per level) or NA, but ", name, "[",
             format(bad, scientific = FALSE), "] has code ", .subset2(x, bad))
    }
  }
  if (!is.null(problem)) kelvo_abort(paste0(what, " is not a valid factor: ", problem, "."), call)
  x
}

# The crossed 1-based group of every row: the first variable varies fastest.
# A single factor is its own codes: the kernel reads them where they lie.
cross_codes <- function(factors, dim) {
  if (length(factors) == 1) return(factors[[1]])
  code <- as.integer(factors[[1]])
  stride <- 1L
  for (k in seq_along(factors)[-1]) {
    stride <- stride * dim[[k - 1]]
    code <- code + stride * (as.integer(factors[[k]]) - 1L)
  }
  code
}

# The dimensions and dimnames of the sums with groups.
group_shape <- function(groups, n_grid, n_cols, dimnames) {
  list(dim = c(n_grid, as.integer(n_cols), unname(groups$dim)),
       dimnames = c(stats::setNames(dimnames, c("cell", "column")), groups$levels))
}

# The group dimensions of a result: NULL without groups, else the levels of
# each grouping variable, a named list.
sum_groups <- function(sums) {
  if (length(attr(sums, "dim", exact = TRUE)) <= 2) return(NULL)
  attr(sums, "dimnames", exact = TRUE)[-(1:2)]
}

# An `init` must have been summed over the same groups, level for level.
check_init_groups <- function(init, groups, call) {
  if (!is.double(init$mark_sum)) return(invisible())
  have <- sum_groups(init$mark_sum)
  want <- groups$levels
  if (is.null(have) && is.null(want)) return(invisible())
  if (is.null(want)) {
    kelvo_abort(paste0("`init` has groups (", groups_text(have), "), but `by` is NULL."), call)
  }
  if (is.null(have)) {
    kelvo_abort(paste0("`init` has no groups, but `by` has (", groups_text(want), ")."), call)
  }
  if (!identical(names(have), names(want))) {
    kelvo_abort(paste0("`init` has other grouping variables than `by`: ", groups_text(have),
                       " and ", groups_text(want), "."), call)
  }
  for (k in seq_along(want)) {
    if (!identical(as.character(have[[k]]), as.character(want[[k]]))) {
      kelvo_abort(paste0("`init` has other levels of \"", names(want)[k], "\" than `by`: ",
                         names_text(have[[k]]), " and ", names_text(want[[k]]), "."), call)
    }
  }
  invisible()
}

groups_text <- function(levels) {
  n <- lengths(levels)
  paste0(names(levels), " with ", n, ifelse(n == 1, " level", " levels"), collapse = ", ")
}
