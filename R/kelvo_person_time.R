# The "kelvo_person_time" class: what person_time() returns. The methods read
# the layout from the arrays themselves: the scales are names(x$breaks), the
# `by` variables are the dimensions of `time` after the scales, and a factor
# status gives the event counts one more, last dimension of event types.

# The shape of a result: scale and group dimensions, and the event types
# (NULL without a factor status).
person_time_layout <- function(x) {
  dims <- dim(x$time)
  names <- dimnames(x$time)
  on_scales <- seq_along(x$breaks)
  event_dims <- dim(x$events)
  types <- if (length(event_dims) > length(dims)) {
    type_names <- dimnames(x$events)[[length(event_dims)]]
    if (is.null(type_names)) paste0("type", seq_len(event_dims[length(event_dims)])) else type_names
  }
  list(scales = names(x$breaks), cell_dims = dims[on_scales], n_cells = prod(dims[on_scales]),
       groups = names[-on_scales], n_groups = prod(dims[-on_scales]), types = types)
}

# One vector per column of sums, every vector in the order of the cells of
# `time` (first scale fastest, then the groups). Event counts with types
# become one column per type, named "<name>_<type>".
person_time_sums <- function(x, layout) {
  event_columns <- function(events, name) {
    if (is.null(layout$types)) return(`names<-`(list(as.vector(events)), name))
    by_type <- matrix(as.vector(events), ncol = length(layout$types))
    `names<-`(lapply(seq_along(layout$types), function(k) by_type[, k]),
              paste0(name, "_", layout$types))
  }
  sums <- c(list(time = as.vector(x$time)), event_columns(x$events, "events"),
            list(subjects = as.vector(x$subjects)))
  if (!is.null(x$weighted_time)) {
    sums <- c(sums, list(weighted_time = as.vector(x$weighted_time)),
              event_columns(x$weighted_events, "weighted_events"))
  }
  if (!is.null(x$expected)) sums$expected <- as.vector(x$expected)
  if (!is.null(x$weighted_expected)) sums$weighted_expected <- as.vector(x$weighted_expected)
  sums
}

# The groups of a result as a data frame of factors, one row per group in
# the order of the arrays (first `by` variable fastest).
person_time_groups <- function(layout) crossed_factors(layout$groups)

# Every combination of the given levels, the first vector varying fastest,
# as a data frame of factors.
crossed_factors <- function(levels) {
  factors <- lapply(levels, function(l) factor(l, levels = unique(l)))
  expand.grid(factors, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
}

# With rates and event types: the events (and weighted events) of the
# types the rates are for, per cell.
observed_sums <- function(x, layout) {
  if (is.null(x$expected) || is.null(layout$types)) return(list())
  counted <- layout$types %in% if (is.null(x$rates_event)) layout$types else x$rates_event
  pick <- function(v) rowSums(matrix(as.double(v), ncol = length(layout$types))[, counted, drop = FALSE])
  out <- list(observed = as.integer(pick(x$events)))
  if (!is.null(x$weighted_events)) out$weighted_observed <- pick(x$weighted_events)
  out
}

# Names of the columns that say which cell a row is: a scale or `by`

# variable whose name is taken by a column of sums (or a lower bound) gets
# "_cell" appended.
cell_column_names <- function(names, taken) {
  clash <- names %in% taken
  names[clash] <- paste0(names[clash], "_cell")
  names
}

#' Print person-time and events
#'
#' Shows a compact summary of a `"kelvo_person_time"` result: its scales and
#' breaks, its groups and event types, and the totals over all cells of
#' person-time, events (one column per event type with a factor status),
#' weighted person-time and events, and expected counts when the result has
#' them. The cells themselves are in the arrays `x$time`, `x$events`, ...,
#' or in long format from [as.data.frame.kelvo_person_time()].
#'
#' With groups (`by =`), the totals are shown per group, one row per group,
#' and over all groups in a last row `"total"`; at most `max_groups` groups
#' are shown.
#'
#' It also says what fell outside the study window (person-time, events and
#' subjects, in total; per group in `x$outside`), how many events came from
#' subjects with zero follow-up (counted in the cell of their start point,
#' as [survival::pyears()] counts them), and which event types the expected
#' counts are for.
#'
#' @param x A `"kelvo_person_time"` result from [person_time()].
#' @param max_groups The number of groups shown at most.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' n <- 500
#' follow_up <- person_time(rexp(n, 1 / 8), list(age = runif(n, 40, 70)),
#'                          list(age = seq(40, 80, by = 10)), status = rbinom(n, 1, 0.2),
#'                          by = list(sex = sample(c("female", "male"), n, replace = TRUE)))
#' follow_up
#' @export
print.kelvo_person_time <- function(x, max_groups = 10, ...) {
  if (!is.numeric(max_groups) || length(max_groups) != 1 || is.na(max_groups) ||
        max_groups < 0) {
    kelvo_abort("`max_groups` must be a single non-negative number.", sys.call())
  }
  layout <- person_time_layout(x)
  cat(person_time_header(x, layout), sep = "\n")
  notes <- person_time_notes(x, layout)
  if (length(notes) > 0) cat(notes, sep = "\n")
  sums <- person_time_sums(x, layout)
  sums$subjects <- NULL
  if (length(layout$groups) == 0) {
    totals <- as.data.frame(lapply(sums, function(s) sum(as.double(s))), optional = TRUE)
    cat("totals over all cells:\n")
    print(format_totals(totals, sums), row.names = FALSE, right = TRUE)
    return(invisible(x))
  }
  rows <- seq_len(min(layout$n_groups, max_groups))
  groups <- person_time_groups(layout)
  per_group <- lapply(sums, function(s) colSums(matrix(s, layout$n_cells)))
  table <- groups[rows, , drop = FALSE]
  table[] <- lapply(table, as.character)
  table <- rbind(table, `names<-`(as.list(c("total", rep("", ncol(table) - 1))), names(table)))
  totals <- as.data.frame(lapply(per_group, function(s) c(s[rows], sum(s))), optional = TRUE)
  cat("totals per group:\n")
  print(cbind(table, format_totals(totals, sums)), row.names = FALSE, right = TRUE)
  if (layout$n_groups > length(rows)) {
    cat("... and ", layout$n_groups - length(rows), " more groups (in the total)\n", sep = "")
  }
  invisible(x)
}

# What fell outside the window, the events without follow-up and what the
# expected counts are for, one line each.
person_time_notes <- function(x, layout) {
  lines <- character(0)
  outside <- x$outside
  if (is.list(outside)) {
    events <- as.double(outside$events)
    by_type <- if (!is.null(layout$types) && length(events) > 0) {
      totals <- colSums(matrix(events, ncol = length(layout$types)))
      paste0(" (", paste(layout$types, format(totals, scientific = FALSE, trim = TRUE), collapse = ", "), ")")
    }
    lines <- c(lines, paste0("outside the window: time ", format(signif(sum(as.double(outside$time)), 7)),
                             ", events ", format(sum(events), scientific = FALSE), by_type,
                             ", subjects ", format(sum(as.double(outside$subjects)), scientific = FALSE)))
  }
  zero <- x$zero_time_events
  if (is.numeric(zero) && length(zero) == 1 && !is.na(zero) && zero > 0) {
    lines <- c(lines, paste0(format(zero, scientific = FALSE), if (zero == 1) " event" else " events",
                             " of subjects with zero follow-up, counted in their start cell",
                             if (zero != 1) "s"))
  }
  if (!is.null(x$rates_event) && !is.null(x$expected)) {
    lines <- c(lines, paste0("expected counts for: ", paste(x$rates_event, collapse = ", ")))
  }
  lines
}

person_time_header <- function(x, layout) {
  plural <- function(n, one, many) paste(n, if (n == 1) one else many)
  head <- paste0("<kelvo_person_time> ", paste(layout$scales, collapse = " x "), ": ",
                 plural(layout$n_cells, "cell", "cells"))
  if (length(layout$scales) > 1) {
    head <- paste0(head, " (", paste(layout$cell_dims, collapse = " x "), ")")
  }
  if (length(layout$groups) > 0) {
    head <- paste0(head, " x ", plural(layout$n_groups, "group", "groups"), " (",
                   paste(names(layout$groups), collapse = " x "), ")")
  }
  grids <- vapply(seq_along(x$breaks), function(s) {
    b <- x$breaks[[s]]
    paste0(layout$scales[s], ": ", plural(length(b), "break", "breaks"),
           if (length(b) > 1) paste0(" from ", format(b[1]), " to ", format(b[length(b)]))
           else paste0(" at ", format(b[1])))
  }, character(1))
  lines <- c(head, grids)
  if (!is.null(layout$types)) {
    lines <- c(lines, paste0("event types: ", if (length(layout$types) == 0) "none" else
      paste(layout$types, collapse = ", ")))
  }
  if (!is.null(x$unit)) lines <- c(lines, paste0("person-time in ", x$unit))
  if (!is.null(x$exact)) lines <- c(lines, "exact sums")
  lines
}

# Counts in full, double sums with seven significant digits.
format_totals <- function(totals, sums) {
  counts <- vapply(sums, is.integer, logical(1))
  totals[] <- Map(function(v, count) {
    if (count) format(v, scientific = FALSE) else format(signif(v, 7))
  }, totals, counts)
  totals
}

#' Person-time and events in long format
#'
#' Turns a `"kelvo_person_time"` result into a data frame with one row per
#' cell (and group), ready for Poisson models of the rates:
#' `glm(events ~ age + period, offset = log(time), family = poisson, data =
#' df, subset = time > 0)`. Cells without person-time are kept, with zeros.
#'
#' @inheritParams print.kelvo_person_time
#' @param row.names `NULL` or a character vector of row names.
#' @param optional Ignored; for compatibility with [as.data.frame()].
#' @return A data frame with one row per cell, the first scale varying
#'   fastest, then the other scales, then the groups (the order of
#'   `as.vector(x$time)`), and the columns
#'   \describe{
#'     \item{one factor per scale, named by it}{the cell, with the interval
#'       labels of `dimnames(x$time)` as levels, in the order of the breaks;}
#'     \item{`<scale>_lower`, after each scale's factor}{the lower end of the
#'       cell, a number (with open end cells, `-Inf` for the first cell,
#'       which takes everything below the second break);}
#'     \item{one factor per `by` variable, named by it}{the group, with the
#'       variable's levels in their order;}
#'     \item{`time`}{the person-time;}
#'     \item{`events`}{the number of events; with a factor `status`, one
#'       column `events_<type>` per event type (level of the factor) instead;}
#'     \item{`subjects`}{the number of subjects with follow-up in the cell;}
#'     \item{`weighted_time`, `weighted_events`}{with `weights` only; the
#'       weighted events with types, like the events, as
#'       `weighted_events_<type>`;}
#'     \item{`expected`, `weighted_expected`}{the expected counts, with
#'       `rates` only (the weighted ones with `weights` too);}
#'     \item{`observed`, `weighted_observed`}{with rates and event types:
#'       the events (weighted events) of the types the rates are for, to set
#'       against `expected`.}
#'   }
#'   A scale or `by` variable whose name is also the name of a column of sums
#'   or lower bounds (a scale called `time`, say) is named `<name>_cell`.
#' @examples
#' set.seed(1)
#' n <- 2000
#' age <- runif(n, 40, 70)
#' follow_up <- person_time(rexp(n, 1 / 8), list(age = age, period = runif(n, 2000, 2010)),
#'                          list(age = seq(30, 80, by = 10), period = c(2000, 2005, 2010)),
#'                          status = rbinom(n, 1, 0.2))
#' cells <- as.data.frame(follow_up)
#' head(cells)
#' fit <- glm(events ~ age + period, offset = log(time), family = poisson,
#'            data = cells, subset = time > 0)
#' exp(coef(fit))
#' @export
as.data.frame.kelvo_person_time <- function(x, row.names = NULL, optional = FALSE, ...) {
  layout <- person_time_layout(x)
  n_rows <- layout$n_cells * layout$n_groups
  if (!is.null(row.names) && (!is.character(row.names) || length(row.names) != n_rows)) {
    kelvo_abort(paste0("`row.names` must be NULL or a character vector of ", n_rows,
                       " names, one per cell."), sys.call())
  }
  sums <- c(person_time_sums(x, layout), observed_sums(x, layout))
  lowers <- paste0(layout$scales, "_lower")
  labels <- dimnames(x$time)[seq_along(layout$scales)]
  cells <- crossed_factors(c(labels, layout$groups))
  names(cells) <- cell_column_names(c(layout$scales, names(layout$groups)), c(names(sums), lowers))
  columns <- list()
  each <- 1
  for (s in seq_along(layout$scales)) {
    columns[[names(cells)[s]]] <- cells[[s]]
    lower <- x$breaks[[s]]  # keeps the class of dates
    if (is.null(x$outside)) lower[1] <- -Inf else lower <- lower[-length(lower)]
    columns[[lowers[s]]] <- rep(rep(lower, each = each), length.out = n_rows)
    each <- each * length(lower)
  }
  columns <- c(columns, as.list(cells[-seq_along(layout$scales)]), sums)
  df <- as.data.frame(columns, optional = TRUE, stringsAsFactors = FALSE)
  names(df) <- names(columns)
  rownames(df) <- row.names
  df
}
