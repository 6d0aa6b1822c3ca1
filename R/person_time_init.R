# An earlier person_time() result to continue, and what the native code
# found in the subjects' values.

# The parts of a "kelvo_person_time" result, read without dispatch; NULL
# when x is not a list.
pt_parts <- function(x) {
  if (!is.list(x)) return(NULL)
  names <- c("breaks", "time", "events", "subjects", "weighted_time", "weighted_events", "expected",
             "weighted_expected", "exact", "outside", "zero_time_events", "rates_event")
  parts <- lapply(names, function(nm) .subset2(x, nm))
  names(parts) <- names
  parts
}

# `init` in the order the native code takes its parts, checked against the
# call's shape; NULL for none.
pt_init <- function(init, breaks, shape, weights, rates, rates_event = NULL, call) {
  if (is.null(init)) return(NULL)
  if (!inherits(init, "kelvo_person_time")) {
    kelvo_abort(paste0("`init` must be NULL or a \"kelvo_person_time\" result of an earlier call, not ",
                       type_text(init), "."), call)
  }
  parts <- pt_parts(init)
  if (is.null(parts)) kelvo_abort("`init` is not a valid \"kelvo_person_time\" object: it is not a list.", call)
  same_breaks <- is.list(parts$breaks) && identical(names(parts$breaks), names(breaks)) &&
    all(vapply(seq_along(breaks), function(k) {
      g <- parts$breaks[[k]]
      typeof(g) == "double" && identical(as.vector(g, "double"), breaks[[k]])
    }, TRUE))
  if (!same_breaks) kelvo_abort("`init` was computed on other breaks than `breaks`.", call)
  if (is.null(parts$outside) != shape$open_ends) {
    kelvo_abort(paste0("`init` was computed ", if (shape$open_ends) "with a study window" else "with open end cells",
                       ", but `open_ends` is ", shape$open_ends, ": the cells of a chain must follow one rule."),
                call)
  }
  pt_check_init_groups(parts$time, shape, length(breaks), call)
  event_dimnames <- attr(parts$events, "dimnames", exact = TRUE)
  if (!identical(event_dimnames[["event"]], shape$event_dimnames[["event"]])) {
    kelvo_abort("`init` has other event types than `status`.", call)
  }
  if (weights != !is.null(parts$weighted_time)) {
    kelvo_abort(paste0("`init` has ", if (weights) "no " else "", "weighted sums, but `weights` is ",
                       if (weights) "given" else "NULL", "."), call)
  }
  if (rates != !is.null(parts$expected)) {
    kelvo_abort(paste0("`init` has ", if (rates) "no " else "", "expected counts, but `rates` is ",
                       if (rates) "given" else "NULL", "."), call)
  }
  if (!identical(parts$rates_event, rates_event)) {
    kelvo_abort(paste0("`init` has expected counts for other event types (", names_text(parts$rates_event),
                       ") than `rates_event` (", names_text(rates_event), ")."), call)
  }
  zero <- parts$zero_time_events
  if (!is.integer(zero) || length(zero) != 1 || !is.null(attributes(zero))) {
    kelvo_abort("`init` is not a valid \"kelvo_person_time\" object: its `zero_time_events` is not one count.",
                call)
  }
  fits <- function(x, type, dim) {
    is.null(x) || (typeof(x) == type && identical(as.integer(attr(x, "dim", exact = TRUE)), dim) &&
                     storage_length(x) == prod(as.double(dim)))
  }
  ok <- fits(parts$time, "double", shape$dim) && !is.null(parts$time) &&
    fits(parts$events, "integer", shape$event_dim) && !is.null(parts$events) &&
    fits(parts$subjects, "integer", shape$dim) && !is.null(parts$subjects) &&
    fits(parts$weighted_time, "double", shape$dim) && fits(parts$weighted_events, "double", shape$event_dim) &&
    fits(parts$expected, "double", shape$dim) && fits(parts$weighted_expected, "double", shape$dim) &&
    (is.null(parts$weighted_expected) || (weights && rates))
  if (!ok) {
    kelvo_abort("`init` is not a valid \"kelvo_person_time\" object: its sums do not fit its breaks.", call)
  }
  exact <- parts$exact
  states <- vector("list", 7)
  if (!is.null(exact)) {
    sums <- c(time = 1, weighted_time = 2, expected = 3, weighted_expected = 4, weighted_events = 5)
    if (!is.list(exact) || is.null(names(exact)) || !all(names(exact) %in% names(sums)) ||
        !all(names(sums)[!vapply(parts[names(sums)], is.null, TRUE)] %in% names(exact))) {
      kelvo_abort("`init` is not a valid \"kelvo_person_time\" object: its exact state does not fit its sums.",
                  call)
    }
    check_pt_states(parts, "init", call)
    for (nm in names(exact)) states[sums[[nm]]] <- list(.subset2(exact, nm))
  }
  outside <- if (!shape$open_ends) pt_init_outside(parts, shape, weights, !is.null(exact), call)
  structure(list(parts$time, parts$weighted_time, parts$expected, parts$weighted_expected, parts$weighted_events,
                 parts$events, parts$subjects, states, outside),
            zero_time_events = zero)
}

# init's sums outside the window, in the order the native code takes them.
pt_init_outside <- function(parts, shape, weights, exact, call) {
  outside <- parts$outside
  invalid <- function() {
    kelvo_abort("`init` is not a valid \"kelvo_person_time\" object: its sums outside the window do not fit it.",
                call)
  }
  if (!is.list(outside) || is.object(outside)) invalid()
  sums <- pt_outside_parts(outside)
  if (!pt_outside_fits(sums, shape$n_groups, shape$n_event_types, weights)) invalid()
  states <- NULL
  if (exact) {
    state <- sums$exact
    if (!is.list(state) || !all(c("time", if (weights) c("weighted_time", "weighted_events")) %in% names(state))) {
      invalid()
    }
    check_outside_states(sums, "init", call)
    states <- list(.subset2(state, "time"), if (weights) .subset2(state, "weighted_time"),
                   if (weights) .subset2(state, "weighted_events"))
  }
  list(sums$time, sums$weighted_time, sums$weighted_events, sums$events, sums$subjects, states)
}

pt_outside_parts <- function(outside) {
  names <- c("time", "events", "subjects", "weighted_time", "weighted_events", "exact")
  stats::setNames(lapply(names, function(nm) .subset2(outside, nm)), names)
}

# Whether the outside sums have the types and lengths of a result's.
pt_outside_fits <- function(sums, n_groups, n_types, weights) {
  fits <- function(x, type, n) typeof(x) == type && storage_length(x) == n
  fits(sums$time, "double", n_groups) && fits(sums$events, "integer", n_groups * n_types) &&
    fits(sums$subjects, "integer", n_groups) &&
    (if (weights) {
      fits(sums$weighted_time, "double", n_groups) && fits(sums$weighted_events, "double", n_groups * n_types)
    } else {
      is.null(sums$weighted_time) && is.null(sums$weighted_events)
    })
}

# The exact states of the outside sums must fit them and round to them.
check_outside_states <- function(sums, arg, call) {
  for (nm in c("time", "weighted_time", "weighted_events")) {
    if (is.null(sums[[nm]])) next
    state <- if (is.list(sums$exact)) .subset2(sums$exact, nm)
    valid <- !is.null(state) && .Call("kelvo_exact_state_valid", state, as.vector(sums[[nm]], "double"),
                                      PACKAGE = "kelvo")
    if (is.character(valid)) kelvo_abort(paste0(arg_text(arg), " cannot be read: ", valid), call)
    if (!isTRUE(valid)) {
      kelvo_abort(paste0(arg_text(arg), " is not a valid \"kelvo_person_time\" object: the exact state of its ",
                         "sums outside the window does not fit them."), call)
    }
  }
}


pt_check_init_groups <- function(time, shape, n_scales, call) {
  have <- attr(time, "dimnames", exact = TRUE)
  have <- if (length(have) > n_scales) have[-seq_len(n_scales)]
  want <- if (length(shape$dimnames) > n_scales) shape$dimnames[-seq_len(n_scales)]
  if (is.null(have) && is.null(want)) return(invisible())
  if (is.null(want)) kelvo_abort(paste0("`init` has groups (", groups_text(have), "), but `by` is NULL."), call)
  if (is.null(have)) kelvo_abort(paste0("`init` has no groups, but `by` has (", groups_text(want), ")."), call)
  if (!identical(names(have), names(want))) {
    kelvo_abort(paste0("`init` has other grouping variables than `by`: ", groups_text(have), " and ",
                       groups_text(want), "."), call)
  }
  for (k in seq_along(want)) {
    if (!identical(as.character(have[[k]]), as.character(want[[k]]))) {
      every <- unique(c(as.character(have[[k]]), as.character(want[[k]])))
      kelvo_abort(paste0("`init` has other levels of \"", names(want)[k], "\" than `by`: ",
                         names_text(have[[k]]), " and ", names_text(want[[k]]), ". A chunk need not hold ",
                         "every level: give \"", names(want)[k], "\" as a factor with the levels of all ",
                         "chunks, e.g. factor(", names(want)[k], ", levels = ",
                         paste(deparse(every, width.cutoff = 500L), collapse = ""), ")."), call)
    }
  }
  invisible()
}

# The errors and warnings for what the native code found, in the report
# it returns: missing values, values not allowed, rate cells without a
# rate, counts beyond R's integer range.
pt_check_report <- function(report, na.rm, lookup, start, call) {
  columns <- c("time", "start", "status", "weights", "by")
  bad <- report[7:11]
  if (any(bad > 0)) {
    k <- which(bad > 0)[1]
    at <- format(bad[k], scientific = FALSE)
    what <- switch(columns[k],
      time = "must be finite and >= 0",
      start = "must be finite",
      status = "must be FALSE/TRUE, 0/1 or a code of its levels",
      weights = "must be finite"
    )
    arg <- if (k == 2) paste0("start$", names(start)[report[12]]) else columns[k]
    kelvo_abort(paste0(arg_text(arg), " ", what, "; subject ", at, " has a value that is not."), call)
  }
  if (report[1] > 0 && !na.rm) {
    n <- report[1]
    where <- columns[report[2:6] > 0]
    kelvo_abort(paste0(format(n, scientific = FALSE), if (n == 1) " subject has" else " subjects have",
                       " a missing value (NA) in ", paste(arg_text(where), collapse = ", "),
                       "; remove ", if (n == 1) "it" else "them", " or use `na.rm = TRUE` to leave ",
                       if (n == 1) "it" else "them", " out."), call)
  }
  if (report[18] > 0) refuse_uncovered(lookup, report[18:23], call)
  if (report[13] > 0) {

    group <- report[16] - 1
    index <- if (is.na(lookup$group_of[group + 1])) {
      NA
    } else {
      report[15] + lookup$group_of[group + 1] * prod(as.double(lengths(lookup$breaks)))
    }
    refuse_missing_rate(lookup, index, report[13], report[14], call, group = group)
  }
  if (report[17] > 0) kelvo_warn("Some counts left R's integer range and are NA.", call)
  invisible()
}
