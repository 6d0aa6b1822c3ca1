# The arguments of person_time(), checked without reading the subjects'
# values (the native code checks those where they lie, see
# pt_check_report()) and without copying them.

pt_time <- function(time, call) {
  if (!(is_plain_numeric(time) || is_day_vector(time)) || length(attr(time, "dim", exact = TRUE)) > 1) {
    kelvo_abort(paste0("`time` must be a numeric vector, not ", type_text(time), "."), call)
  }
  time
}

# The scales as a named list of numeric vectors of n values or one.
pt_scales <- function(start, n, call) {
  if (!is.list(start) || (is.object(start) && !is.data.frame(start))) {
    kelvo_abort(paste0("`start` must be a named list or data frame of numeric vectors, not ",
                       type_text(start), "."), call)
  }
  n_scales <- storage_length(start)
  if (n_scales == 0) kelvo_abort("`start` must hold at least one time scale.", call)
  nms <- attr(start, "names", exact = TRUE)
  if (!is.character(nms) || length(nms) != n_scales || anyNA(nms) || any(nms == "")) {
    kelvo_abort("`start` must name every time scale.", call)
  }
  if (anyDuplicated(nms)) {
    kelvo_abort(paste0("`start` must have distinct names; \"", nms[anyDuplicated(nms)],
                       "\" is used more than once."), call)
  }
  scales <- lapply(seq_len(n_scales), function(k) .subset2(start, k))
  names(scales) <- nms
  for (k in seq_len(n_scales)) {
    x <- scales[[k]]
    what <- paste0("`start$", nms[k], "`")
    if (!(is_plain_numeric(x) || is_day_vector(x)) || length(attr(x, "dim", exact = TRUE)) > 1) {
      kelvo_abort(paste0(what, " must be a numeric vector, not ", type_text(x), "."), call)
    }
    len <- storage_length(x)
    if (len != n && len != 1) {
      kelvo_abort(paste0(what, " must have one value per subject (", dim_text(n), ") or one for all, not ",
                         dim_text(len), "."), call)
    }
  }
  scales
}

# The grids in the order of the scales, each checked as cell_sums() checks
# `grid`.
pt_breaks <- function(breaks, scales, call) {
  if (!is.list(breaks) || is.object(breaks)) {
    kelvo_abort(paste0("`breaks` must be a named list with a grid for every scale of `start`, not ",
                       type_text(breaks), "."), call)
  }
  nms <- names(breaks)
  if (is.null(nms) || anyNA(nms) || any(nms == "") || anyDuplicated(nms)) {
    kelvo_abort("`breaks` must name every grid once, by its scale in `start`.", call)
  }
  extra <- setdiff(nms, scales)
  if (length(extra) > 0) {
    kelvo_abort(paste0("`breaks` has a grid for \"", extra[1], "\", which is no scale of `start`."), call)
  }
  lacking <- setdiff(scales, nms)
  if (length(lacking) > 0) {
    kelvo_abort(paste0("`breaks` must have a grid for every scale of `start`; \"", lacking[1],
                       "\" has none."), call)
  }
  out <- lapply(scales, function(s) {
    grid <- breaks[[s]]
    tryCatch(check_grid(grid, min_points = 2L, call = call), kelvo_error = function(e) {
      message <- gsub("`grid`", paste0("`breaks$", s, "`"), conditionMessage(e), fixed = TRUE)
      kelvo_abort(gsub("grid[", paste0("breaks$", s, "["), message, fixed = TRUE), call)
    })
  })
  names(out) <- scales
  if (prod(as.double(lengths(out))) >= 2^30) {
    kelvo_abort("`breaks` make too many cells: the product of the grids' lengths must stay below 2^30.",
                call)
  }
  out
}

# The status as the native code reads it: its data and the number of
# levels of a factor (0 for 0/1 codes, -1 for none).
pt_status <- function(status, n, call) {
  if (is.null(status)) return(list(data = NULL, levels = -1L, event_levels = NULL))
  if (length(attr(status, "dim", exact = TRUE)) > 1) {
    kelvo_abort("`status` must be a vector, not an array.", call)
  }
  if (is.factor(status)) {
    levels <- attr(status, "levels", exact = TRUE)
    if (typeof(status) != "integer" || !is.character(levels) || length(levels) < 2) {
      kelvo_abort(paste0("`status` must be a factor with a first level for censoring and at least ",
                         "one event type; it has ", length(levels), if (length(levels) == 1) " level." else " levels."),
                  call)
    }
    kind <- list(data = status, levels = length(levels), event_levels = levels[-1])
  } else if (typeof(status) == "logical" && is.null(oldClass(status))) {
    kind <- list(data = status, levels = 0L, event_levels = NULL)
  } else if (is_plain_numeric(status)) {
    kind <- list(data = status, levels = 0L, event_levels = NULL)
  } else {
    kelvo_abort(paste0("`status` must be logical, 0/1 numeric or a factor, not ", type_text(status), "."),
                call)
  }
  if (storage_length(status) != n) {
    kelvo_abort(paste0("`status` must have one value per subject (", dim_text(n), "), not ",
                       dim_text(storage_length(status)), "."), call)
  }
  kind
}

pt_weights <- function(weights, n, call) {
  if (is.null(weights)) return(NULL)
  if (!is_plain_numeric(weights) || length(attr(weights, "dim", exact = TRUE)) > 1) {
    kelvo_abort(paste0("`weights` must be a numeric vector, not ", type_text(weights), "."), call)
  }
  if (storage_length(weights) != n) {
    kelvo_abort(paste0("`weights` must have one value per subject (", dim_text(n), "), not ",
                       dim_text(storage_length(weights)), "."), call)
  }
  weights
}

# The groups of cell_sums(), whose messages speak of rows of `mark`.
pt_groups <- function(by, n, n_cells, scales, call) {
  groups <- tryCatch(as_row_groups(by, n, n_cells, call), kelvo_error = function(e) {
    message <- gsub("one value per row of `mark`", "one value per subject", conditionMessage(e), fixed = TRUE)
    kelvo_abort(message, call)
  })
  clash <- intersect(names(groups$levels), c(scales, "event"))
  if (length(clash) > 0) {
    kelvo_abort(paste0("`by` must not have a variable named \"", clash[1],
                       "\": that name is taken by a time scale or the event dimension."), call)
  }
  if (!is.null(groups) && n_cells * prod(as.double(groups$dim)) >= 2^30) {
    kelvo_abort("`breaks` and `by` make too many cells: their product must stay below 2^30.", call)
  }
  groups
}

# The dimensions and names of the sums (and of the sums outside the
# window, over the groups alone).
pt_shape <- function(breaks, groups, status, open_ends = TRUE) {
  labels <- lapply(breaks, function(g) pt_cell_labels(g, open_ends))
  dim <- c(lengths(breaks) - !open_ends, groups$dim)
  dimnames <- c(labels, groups$levels)
  event_dim <- dim
  event_dimnames <- dimnames
  outside_dim <- groups$dim
  outside_dimnames <- groups$levels
  outside_event_dim <- outside_dim
  outside_event_dimnames <- outside_dimnames
  if (!is.null(status$event_levels)) {
    event_dim <- c(dim, event = length(status$event_levels))
    event_dimnames <- c(dimnames, list(event = status$event_levels))
    outside_event_dim <- c(outside_dim, event = length(status$event_levels))
    outside_event_dimnames <- c(outside_dimnames, list(event = status$event_levels))
  }
  list(dim = as.integer(unname(dim)), dimnames = dimnames,
       event_dim = as.integer(unname(event_dim)), event_dimnames = event_dimnames,
       outside_dim = as.integer(unname(outside_dim)), outside_dimnames = outside_dimnames,
       outside_event_dim = as.integer(unname(outside_event_dim)), outside_event_dimnames = outside_event_dimnames,
       n_groups = if (is.null(groups)) 1 else prod(groups$dim),
       n_event_types = max(1L, length(status$event_levels)), open_ends = open_ends)
}

# The event types that `rates` describe: NULL without rates or event
# types; with a factor status, the named types, or its only one.
pt_rates_event <- function(rates_event, rates, status, call) {
  types <- status$event_levels
  if (is.null(rates)) {
    if (!is.null(rates_event)) kelvo_abort("`rates_event` is given, but `rates` is NULL.", call)
    return(NULL)
  }
  if (is.null(types)) {
    if (!is.null(rates_event)) {
      kelvo_abort(paste0("`rates_event` must be NULL: `status` has no event types (it is not a factor)."), call)
    }
    return(NULL)
  }
  listed <- paste0("\"", types, "\"", collapse = ", ")
  if (is.null(rates_event)) {
    if (length(types) == 1) return(types)
    kelvo_abort(paste0("`status` has ", length(types), " event types (", listed, "), and `rates` describes ",
                       "one kind of event: name the type (or types) the rates are for with `rates_event`."),
                call)
  }
  if (!is.character(rates_event) || length(rates_event) == 0 || anyNA(rates_event) ||
      is.object(rates_event)) {
    kelvo_abort(paste0("`rates_event` must name event types of `status` (", listed, "), not ",
                       type_text(rates_event), "."), call)
  }
  unknown <- setdiff(rates_event, types)
  if (length(unknown) > 0) {
    kelvo_abort(paste0("`rates_event` names \"", unknown[1], "\", which is not an event type of `status`; ",
                       "its event types are ", listed, "."), call)
  }
  if (anyDuplicated(rates_event)) {
    kelvo_abort(paste0("`rates_event` names \"", rates_event[anyDuplicated(rates_event)], "\" twice."), call)
  }
  types[types %in% rates_event]
}

# A count of the call added to init's as R adds integers.
pt_count_sum <- function(count, before, call) {
  total <- count + if (is.null(before)) 0 else as.double(before)
  if (!is.na(total) && total > .Machine$integer.max) {
    kelvo_warn("Some counts left R's integer range and are NA.", call)
    return(NA_integer_)
  }
  as.integer(total)
}

# The cells' labels: open ends as cell_sums() writes them; in a study
# window the cells between the breaks, written by the same rule.
pt_cell_labels <- function(grid, open_ends) {
  if (open_ends) return(cell_labels(grid))
  labels <- cell_labels(c(grid[1], grid))
  gsub(" ", "", labels[-c(1, length(labels))], fixed = TRUE)
}

# The sums outside the window as the result holds them: arrays over the
# groups (and the event types, for events), plain numbers without groups.
new_outside <- function(parts, shape, weights, exact) {
  shaped <- function(x, events) {
    dim <- if (events) shape$outside_event_dim else shape$outside_dim
    if (length(dim) == 0) return(x)
    dimnames <- if (events) shape$outside_event_dimnames else shape$outside_dimnames
    array(x, dim, dimnames)
  }
  out <- list(time = shaped(parts[[1]], FALSE), events = shaped(parts[[4]], TRUE),
              subjects = shaped(parts[[5]], FALSE))
  if (weights) {
    out$weighted_time <- shaped(parts[[2]], FALSE)
    out$weighted_events <- shaped(parts[[3]], TRUE)
  }
  if (exact) {
    states <- parts[[6]]
    out$exact <- list(time = states[[1]])
    if (weights) out$exact[c("weighted_time", "weighted_events")] <- states[2:3]
  }
  out
}
