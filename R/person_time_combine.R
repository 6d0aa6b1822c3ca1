# combine_cells() for "kelvo_person_time" results: the parts must have the
# same breaks, groups, event types and sums. Exact parts give, bit for bit,
# one exact call on all their subjects, in any order; otherwise the double
# sums are added in the order of the arguments. Counts are added as R adds
# integers.
combine_person_time <- function(parts, call) {
  unit <- pt_same_unit(parts, call)
  parts <- lapply(seq_along(parts), function(i) pt_combine_part(parts[[i]], part_text(i), call))
  first <- parts[[1]]
  for (i in seq_along(parts)[-1]) pt_same_part(parts[[i]], part_text(i), first, call)
  sums <- c("time", "weighted_time", "weighted_events", "expected", "weighted_expected")
  sums <- sums[!vapply(first[sums], is.null, TRUE)]
  out <- list(breaks = first$breaks)
  exact <- all(vapply(parts, function(p) !is.null(p$exact), TRUE))
  states <- list()
  overflow <- FALSE
  for (nm in c("time", "events", "subjects", setdiff(sums, "time"))) {
    if (nm %in% c("events", "subjects")) {
      total <- as.double(first[[nm]])
      for (p in parts[-1]) total <- total + as.double(p[[nm]])
      over <- !is.na(total) & abs(total) > .Machine$integer.max
      overflow <- overflow || any(over)
      total[over] <- NA
      value <- first[[nm]]
      value[] <- as.integer(total)
    } else if (exact) {
      res <- .Call("kelvo_exact_combine", lapply(parts, function(p) p$exact[[nm]]),
                   as.double(length(first[[nm]])), PACKAGE = "kelvo")
      if (is.character(res)) {
        kelvo_abort(paste0("`...` holds a \"kelvo_person_time\" object whose exact state does not fit its sums."),
                    call)
      }
      value <- res[[1]]
      attributes(value) <- attributes(first[[nm]])
      states[[nm]] <- res[[2]]
    } else {
      value <- first[[nm]]
      for (p in parts[-1]) value <- value + p[[nm]]
    }
    out[[nm]] <- value
  }
  if (!is.null(first$outside)) {
    outside <- combine_outside(parts, exact, call)
    overflow <- overflow || isTRUE(attr(outside, "overflow"))
    attr(outside, "overflow") <- NULL
    out$outside <- outside
  }
  zero <- sum(vapply(parts, function(p) as.double(p$zero_time_events), 0))
  over <- !is.na(zero) && zero > .Machine$integer.max
  overflow <- overflow || over
  out$zero_time_events <- if (over) NA_integer_ else as.integer(zero)
  if (!is.null(first$rates_event)) out$rates_event <- first$rates_event
  if (overflow) kelvo_warn("Some counts left R's integer range and are NA.", call)
  if (exact) out$exact <- states[sums]
  out$unit <- unit
  structure(out, class = "kelvo_person_time")
}

# The sums outside the window of all parts: counts as R adds integers,
# double sums in the order of the parts, or exactly from their states.
combine_outside <- function(parts, exact, call) {
  first <- parts[[1]]$outside
  out <- first[setdiff(names(first), "exact")]
  states <- list()
  overflow <- FALSE
  for (nm in names(out)) {
    if (nm %in% c("events", "subjects")) {
      total <- as.double(first[[nm]])
      for (p in parts[-1]) total <- total + as.double(p$outside[[nm]])
      over <- !is.na(total) & abs(total) > .Machine$integer.max
      overflow <- overflow || any(over)
      total[over] <- NA
      out[[nm]][] <- as.integer(total)
    } else if (exact) {
      res <- .Call("kelvo_exact_combine", lapply(parts, function(p) p$outside$exact[[nm]]),
                   as.double(length(first[[nm]])), PACKAGE = "kelvo")
      if (is.character(res)) {
        kelvo_abort("`...` holds a \"kelvo_person_time\" object whose exact state does not fit its sums.", call)
      }
      out[[nm]][] <- res[[1]]
      states[[nm]] <- res[[2]]
    } else {
      for (p in parts[-1]) out[[nm]] <- out[[nm]] + p$outside[[nm]]
    }
  }
  if (exact) out$exact <- states
  structure(out, overflow = overflow)
}

# The parts of x, read without dispatch, when x is a whole
# "kelvo_person_time" result.
pt_combine_part <- function(x, arg, call) {
  if (!inherits(x, "kelvo_person_time")) {
    kelvo_abort(paste0(arg_text(arg), " must be a \"kelvo_person_time\" result of person_time(), as `..1` is, not ",
                       type_text(x), "."), call)
  }
  parts <- pt_parts(x)
  invalid <- function() {
    kelvo_abort(paste0(arg_text(arg), " is not a valid \"kelvo_person_time\" object: ",
                       "its sums do not fit its breaks."), call)
  }
  if (is.null(parts) || !is.list(parts$breaks) || length(parts$breaks) == 0) invalid()
  dim <- attr(parts$time, "dim", exact = TRUE)
  n_scales <- length(parts$breaks)
  fits <- function(v, type, d) {
    is.null(v) || (typeof(v) == type && identical(attr(v, "dim", exact = TRUE), d) &&
                     storage_length(v) == prod(as.double(d)))
  }
  event_dim <- attr(parts$events, "dim", exact = TRUE)
  window <- !is.null(parts$outside)
  ok <- typeof(parts$time) == "double" && is.integer(dim) && length(dim) >= n_scales &&
    identical(unname(dim[seq_len(n_scales)]), unname(lengths(parts$breaks) - window)) &&
    storage_length(parts$time) == prod(as.double(dim)) &&
    is.integer(event_dim) && fits(parts$events, "integer", event_dim) && !is.null(parts$events) &&
    identical(event_dim[seq_along(dim)], dim) && length(event_dim) <= length(dim) + 1 &&
    !is.null(parts$subjects) && fits(parts$subjects, "integer", dim) &&
    fits(parts$weighted_time, "double", dim) && fits(parts$weighted_events, "double", event_dim) &&
    fits(parts$expected, "double", dim) && fits(parts$weighted_expected, "double", dim)
  zero <- parts$zero_time_events
  ok <- ok && is.integer(zero) && length(zero) == 1 && is.null(attributes(zero))
  if (ok && window) {
    n_groups <- prod(as.double(dim[-seq_len(n_scales)]))
    n_types <- if (length(event_dim) > length(dim)) event_dim[length(event_dim)] else 1
    outside <- parts$outside
    ok <- is.list(outside) && !is.object(outside) &&
      pt_outside_fits(pt_outside_parts(outside), n_groups, n_types, !is.null(parts$weighted_time))
  }
  if (!ok) invalid()
  if (!is.null(parts$exact)) {
    check_pt_states(parts, arg, call)
    if (window) {
      outside <- pt_outside_parts(parts$outside)
      if (!is.list(outside$exact)) invalid()
      check_outside_states(outside, arg, call)
    }
  }
  parts
}

pt_same_part <- function(x, arg, first, call) {
  if (!identical(x$breaks, first$breaks)) {
    kelvo_abort(paste0(arg_text(arg), " was computed on other breaks than `..1`."), call)
  }
  if (is.null(x$outside) != is.null(first$outside)) {
    rule <- function(p) if (is.null(p$outside)) "with open end cells" else "with a study window"
    kelvo_abort(paste0(arg_text(arg), " was computed ", rule(x), ", but `..1` ", rule(first),
                       ": cells of one rule only can be added."), call)
  }
  if (!identical(x$rates_event, first$rates_event)) {
    kelvo_abort(paste0(arg_text(arg), " has expected counts for other event types (",
                       names_text(x$rates_event), ") than `..1` (", names_text(first$rates_event), ")."), call)
  }

  for (nm in c("time", "events")) {
    if (!identical(attr(x[[nm]], "dim", exact = TRUE), attr(first[[nm]], "dim", exact = TRUE)) ||
        !identical(attr(x[[nm]], "dimnames", exact = TRUE), attr(first[[nm]], "dimnames", exact = TRUE))) {
      kelvo_abort(paste0(arg_text(arg), " has other groups or event types than `..1`."), call)
    }
  }
  for (nm in c("weighted_time", "expected", "weighted_expected")) {
    if (is.null(x[[nm]]) != is.null(first[[nm]])) {
      kelvo_abort(paste0(arg_text(arg), if (is.null(x[[nm]])) " has no " else " has ", nm,
                         if (is.null(x[[nm]])) ", as `..1` has." else ", which `..1` has not."), call)
    }
  }
}

# Every exact state of a result must fit its sums and round to them, bit for
# bit: a state that says otherwise than the sums shown (edited sums, or the
# state of another result) is refused, not trusted.
check_pt_states <- function(parts, arg, call) {
  for (nm in c("time", "weighted_time", "weighted_events", "expected", "weighted_expected")) {
    sums <- parts[[nm]]
    if (is.null(sums)) next
    state <- if (is.list(parts$exact)) .subset2(parts$exact, nm)
    valid <- !is.null(state) && .Call("kelvo_exact_state_valid", state, sums, PACKAGE = "kelvo")
    if (is.character(valid)) kelvo_abort(paste0(arg_text(arg), " cannot be read: ", valid), call)
    if (!isTRUE(valid)) {
      kelvo_abort(paste0(arg_text(arg), " is not a valid \"kelvo_person_time\" object: its exact state does ",
                         if (is.na(valid)) "not match its sums." else "not fit its sums."), call)
    }
  }
}
