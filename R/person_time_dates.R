# Dates in person_time(): `time`, the scales of `start`, the `breaks` and the
# scale columns of `rates` may be Date, POSIXct or difftime. A call with any
# of them is walked in days, where dates, day counts and ages from dates are
# whole or quarter days and so exact; its sums come out in `unit` (a piece
# of follow-up of `len` days adds len * (1 / 365.25) person-years), and its
# numbers (ages, follow-up, numeric breaks of a duration scale) are years.
#
# Conventions:
# - A Date stands for the middle of its day (12:00 UTC): an entry or exit on
#   day d is at d + 0.5 days, so that exit - entry is the day count, and an
#   exit on 2016-01-01 lies inside the period that starts on 2016-01-01
#   (whose break is at 00:00), whichever rule holds for exits on a break.
#   A POSIXct is the instant it holds.
# - A scale whose value at entry is a Date or POSIXct is a calendar scale:
#   its breaks are dates, or whole years meaning 1 January (00:00, in the
#   scale's time zone for POSIXct). Any other scale is a duration (age, time
#   since entry): difftime values, or numbers of years.
# - A year is 365.25 days.
# Calendar values are walked as days since 1970-01-01 12:00 UTC, so that a
# Date column is its own day number and is read where it lies, as is a
# difftime in days; a break on day b (00:00) is then at b - 0.5.
# A call without dates returns NULL from pt_dates(): nothing is converted.

pt_days_per_unit <- c(years = 365.25, days = 1)

is_dated <- function(x) inherits(x, c("Date", "POSIXct", "difftime"))

is_calendar <- function(x) inherits(x, c("Date", "POSIXct"))

# Date and difftime vectors in days, which the walk reads as they are.
is_day_vector <- function(x) {
  typeof(x) %in% c("double", "integer") &&
    (identical(oldClass(x), "Date") || (identical(oldClass(x), "difftime") && identical(units(x), "days")))
}

day_call <- function(x, mx = 1, dx = 1, y = NULL, my = 1, dy = 1) {
  .Call(C_kelvo_day_numbers, x, c(mx, dx), y, c(my, dy))
}

# Values of a calendar scale as the walk reads them.
calendar_days <- function(x) {
  if (inherits(x, "Date")) return(x)
  day_call(x, 1, 86400, 43200, 1, 86400)
}

# The conversion of one call: NULL without dates, else a list of the
# converted time, start and breaks (in days), the breaks to show and keep in
# the result (dates as Date or POSIXct, durations as numbers of years or
# difftimes in days), the scales' kinds, their time zones (POSIXct) and the
# days per unit of the sums (`divisor`).
pt_dates <- function(time, start, breaks, unit, call) {
  scales <- if (is.list(start)) lapply(seq_len(storage_length(start)), function(k) .subset2(start, k))
  nms <- if (is.list(start)) attr(start, "names", exact = TRUE)
  grids <- if (is.list(breaks) && !is.object(breaks)) breaks
  dated <- is_dated(time) || any(vapply(scales, is_dated, TRUE)) || any(vapply(grids, is_dated, TRUE))
  if (!dated) return(NULL)
  if (is.null(scales) || is.null(nms) || length(nms) != length(scales)) {
    return(NULL)  # pt_scales() says what is wrong with `start`
  }
  names(scales) <- nms
  kinds <- ifelse(vapply(scales, is_calendar, TRUE), "calendar", "duration")
  names(kinds) <- nms
  days <- lapply(scales, pt_scale_days)
  out <- list(start = days, kinds = kinds, unit = unit, divisor = pt_days_per_unit[[unit]],
              zones = lapply(scales, function(x) if (inherits(x, "POSIXct")) pt_zone(x)))
  out$time <- pt_time_days(time, scales, days, kinds, call)
  if (!is.null(grids) && !is.null(names(grids))) {
    ours <- names(grids) %in% nms
    out$shown <- lapply(names(grids), function(s) {
      if (s %in% nms) pt_shown_breaks(grids[[s]], s, kinds[[s]], out$zones[[s]], call) else grids[[s]]
    })
    names(out$shown) <- names(grids)
    out$breaks <- out$shown
    out$breaks[ours] <- lapply(out$shown[ours], pt_internal_breaks)
  } else {
    out$breaks <- breaks
  }
  out
}

pt_zone <- function(x) {
  tz <- attr(x, "tzone", exact = TRUE)
  if (is.null(tz) || !nzchar(tz[1])) "" else tz[1]
}

# A scale's values at entry as the walk reads them: calendar days, or a
# duration in days (numbers are years).
pt_scale_days <- function(x) {
  if (is_calendar(x)) return(calendar_days(x))
  if (inherits(x, "difftime")) {
    return(if (is_day_vector(x)) x else as.vector(unclass(as.difftime(x, units = "days")), "double") * 1)
  }
  if (is_plain_numeric(x)) return(x * 365.25)
  x  # something pt_scales() refuses
}

# Follow-up in days: from an exit date (minus the calendar scale's entry),
# a difftime, or numbers of years.
pt_time_days <- function(time, scales, days, kinds, call) {
  if (is_calendar(time)) {
    entry <- which(kinds == "calendar")
    if (length(entry) == 0) {
      kelvo_abort(paste0("`time` is a date (the exit), so `start` must hold the date of entry as a calendar ",
                         "scale (a Date or POSIXct, such as `period = entry`); or give `time` as the length ",
                         "of follow-up (`exit - entry`)."), call)
    }
    k <- entry[1]
    n_exit <- length(time)
    n_entry <- length(days[[k]])
    if (n_entry != n_exit && n_entry != 1) {
      kelvo_abort(paste0("`time` (the exit dates) must have one value per subject of `start$", names(scales)[k],
                         "` (", n_entry, "), not ", n_exit, "."), call)
    }
    return(day_call(calendar_days(time), y = days[[k]]))
  }
  pt_scale_days(time)
}

# The breaks of one scale as the result keeps and shows them: dates (Date,
# or POSIXct on a POSIXct scale) for a calendar scale, from dates or whole
# years meaning 1 January; numbers of years or difftimes in days for a
# duration.
pt_shown_breaks <- function(grid, name, kind, zone, call) {
  what <- paste0("`breaks$", name, "`")
  if (kind == "calendar") {
    if (inherits(grid, "Date")) return(structure(as.vector(unclass(grid), "double"), class = "Date"))
    if (inherits(grid, "POSIXct")) return(.POSIXct(as.vector(unclass(grid), "double"), tz = zone))
    if (inherits(grid, "difftime") || !is_plain_numeric(grid)) {
      kelvo_abort(paste0(what, " must be dates, or whole years meaning 1 January, since `start$", name,
                         "` holds dates; it is ", type_text(grid), "."), call)
    }
    years <- as.vector(grid, "double")
    odd <- which(is.finite(years) & years != round(years))
    if (length(odd) > 0) {
      kelvo_abort(paste0(what, " must be dates, or whole years meaning 1 January, since `start$", name,
                         "` holds dates; ", what, "[", odd[1], "] is ", number_text(years[odd[1]]),
                         "."), call)
    }
    return(pt_january_first(years, zone))
  }
  if (is_calendar(grid)) {
    kelvo_abort(paste0(what, " holds dates, but `start$", name, "` does not: give the scale's values at entry ",
                       "as dates (a calendar scale), or its breaks as durations."), call)
  }
  if (inherits(grid, "difftime")) {
    return(structure(as.vector(unclass(as.difftime(grid, units = "days")), "double"), units = "days",
                     class = "difftime"))
  }
  if (is_plain_numeric(grid)) return(as.vector(grid, "double"))
  grid
}

# The breaks as the walk reads them, from the breaks shown.
pt_internal_breaks <- function(shown) {
  if (inherits(shown, "Date")) return(as.vector(unclass(shown), "double") - 0.5)
  if (inherits(shown, "POSIXct")) return(as.vector(unclass(shown), "double") / 86400 - 0.5)
  if (inherits(shown, "difftime")) return(as.vector(unclass(shown), "double"))
  if (is_plain_numeric(shown) && !is.object(shown)) return(as.double(shown) * 365.25)
  shown
}

# 1 January (00:00) of whole years: Dates, or POSIXct in the time zone
# `zone` of a POSIXct scale; infinite years stay infinite.
pt_january_first <- function(years, zone) {
  out <- years
  finite <- is.finite(years)
  text <- sprintf("%.0f-01-01", years[finite])
  if (is.null(zone)) {
    out[finite] <- as.vector(unclass(as.Date(text)), "double")
    return(structure(out, class = "Date"))
  }
  out[finite] <- as.vector(unclass(as.POSIXct(text, tz = zone)), "double")
  .POSIXct(out, tz = zone)
}

# The text of calendar breaks in the labels: years where every finite
# break is 1 January (00:00), else dates (and times, where some break is
# not at midnight).
pt_break_text <- function(shown) {
  finite <- is.finite(unclass(shown))
  text <- ifelse(unclass(shown) < 0, "-Inf", "Inf")
  x <- shown[finite]
  if (inherits(shown, "Date")) {
    new_year <- all(format(x, "%m-%d") == "01-01")
    text[finite] <- format(x, if (new_year) "%Y" else "%Y-%m-%d")
  } else {
    midnight <- all(format(x, "%H:%M:%S") == "00:00:00")
    new_year <- midnight && all(format(x, "%m-%d") == "01-01")
    text[finite] <- format(x, if (new_year) "%Y" else if (midnight) "%Y-%m-%d" else "%Y-%m-%d %H:%M:%S")
  }
  text
}

# The cells' labels: the shape's dimnames of the scales rewritten where the
# breaks are dates, durations in other units than days, or asked for with
# fewer digits.
pt_labels <- function(shape, breaks, dated, dig.lab, call) {
  if (is.null(dated) && dig.lab == 15) return(shape)
  for (k in seq_along(breaks)) {
    s <- names(breaks)[k]
    kind <- if (is.null(dated)) "number" else dated$kinds[[s]]
    labels <- if (kind == "calendar") {
      window_labels(breaks[[k]], 15L, pt_break_text(dated$shown[[s]]), shape$open_ends, call)
    } else if (kind == "duration") {
      window_labels(as.vector(unclass(dated$shown[[s]]), "double"), dig.lab, NULL, shape$open_ends, call)
    } else {
      window_labels(breaks[[k]], dig.lab, NULL, shape$open_ends, call)
    }
    shape$dimnames[[k]] <- labels
    shape$event_dimnames[[k]] <- labels
  }
  shape
}

# The labels of a scale's cells: with open ends one per break; in a study
# window one per pair of neighbouring breaks, the labels of the inner cells
# of the grid with its first break repeated.
window_labels <- function(grid, digits, text, open_ends, call) {
  if (open_ends) return(cell_labels_text(grid, digits, text, call))
  if (!is.null(text)) text <- c(text[1], text)
  labels <- cell_labels_text(c(grid[1], grid), digits, text, call)
  labels[-c(1, length(labels))]
}

check_dig_lab <- function(dig.lab, call) {
  if (!is.numeric(dig.lab) || length(dig.lab) != 1 || is.na(dig.lab) || dig.lab != round(dig.lab) ||
        dig.lab < 1 || dig.lab > 15) {
    kelvo_abort("`dig.lab` must be a whole number from 1 to 15.", call)
  }
  as.integer(dig.lab)
}

check_unit <- function(unit, call) {
  if (!is.character(unit) || length(unit) < 1 || !unit[1] %in% names(pt_days_per_unit) ||
        (length(unit) > 1 && !identical(unit, names(pt_days_per_unit)))) {
    kelvo_abort("`unit` must be \"years\" or \"days\".", call)
  }
  unit[1]
}

# The scale columns of a rate table in the days of a dated call: dates as
# days, numbers of a calendar scale as years meaning 1 January, numbers of
# a duration scale as years. In a call without dates, a column of dates
# cannot match a scale of numbers.
pt_dated_rates <- function(rates, dated, scales, call) {
  if (!is.data.frame(rates)) return(rates)
  cols <- intersect(names(rates), scales)
  if (is.null(dated)) {
    for (s in cols) {
      if (is_dated(.subset2(rates, s))) {
        kelvo_abort(paste0("`rates$", s, "` holds ", if (is_calendar(.subset2(rates, s))) "dates" else
          "durations", ", but `start$", s, "` is a number: give the scale as dates (or durations) in `start` ",
          "so that the table is read on it."), call)
      }
    }
    return(rates)
  }
  for (s in cols) {
    x <- .subset2(rates, s)
    kind <- dated$kinds[[s]]
    if (kind == "calendar" && !is_calendar(x) && is_plain_numeric(x) && !is.object(x) &&
          any(is.finite(x) & x != round(x))) {
      kelvo_abort(paste0("`rates$", s, "` must hold dates, or whole years meaning 1 January, since `start$",
                         s, "` holds dates."), call)
    }
    if (kind == "duration" && is_calendar(x)) {
      kelvo_abort(paste0("`rates$", s, "` holds dates, but `start$", s, "` is a duration."), call)
    }
    if (is_dated(x) || (is_plain_numeric(x) && !is.object(x))) {
      shown <- pt_shown_breaks(x, s, kind, dated$zones[[s]], call)
      rates[[s]] <- pt_internal_breaks(shown)
      if (kind == "calendar") rates <- pt_calendar_band_end(rates, s, shown, dated$zones[[s]], call)
    }
  }
  rates
}

# Calendar bands in days differ in width (365 or 366 days a year), so the
# last band of a table of calendar years ends where the years say: bands of
# w whole years, each from 1 January, end w years after the last one. An
# end given as a date or a year is read as the bands are.
pt_calendar_band_end <- function(rates, s, shown, zone, call) {
  ends <- attr(rates, "ends", exact = TRUE)
  given <- if (is.list(ends)) ends[[s]] else NULL
  if (!is.null(given)) {
    if (is_calendar(given) || (is_plain_numeric(given) && is.finite(given))) {
      ends[[s]] <- pt_internal_breaks(pt_shown_breaks(given, s, "calendar", zone, call))
      attr(rates, "ends") <- ends
    }
    return(rates)
  }
  lower <- sort(unique(shown))
  lower <- lower[is.finite(unclass(lower))]
  if (length(lower) < 2) return(rates)
  stamp <- as.POSIXlt(lower, tz = if (inherits(lower, "POSIXct")) zone else "UTC")
  if (any(stamp$mon != 0 | stamp$mday != 1 | stamp$hour != 0 | stamp$min != 0 | stamp$sec != 0)) return(rates)
  years <- stamp$year + 1900
  widths <- diff(years)
  if (any(widths != widths[1])) return(rates)
  end <- pt_january_first(years[length(years)] + widths[1], zone)
  attr(rates, "ends") <- c(if (is.list(ends)) ends, stats::setNames(list(pt_internal_breaks(end)), s))
  rates
}

# An `init` of a call with dates or another unit: its unit and the kinds of
# its breaks must be the call's; it is handed on with the breaks in days, as
# the call's own are compared.
pt_dated_init <- function(init, dated, unit, call) {
  if (!inherits(init, "kelvo_person_time") || !is.list(init)) return(init)
  have <- .subset2(init, "unit")
  if (is.null(have)) have <- "years"
  if (!identical(have, unit)) {
    kelvo_abort(paste0("`init` holds person-time in ", have, ", but `unit` is \"", unit, "\"."), call)
  }
  old <- .subset2(init, "breaks")
  if (is.null(dated) || !is.list(old)) {
    if (is.list(old) && any(vapply(old, is_dated, TRUE))) {
      kelvo_abort("`init` was computed on dates, but this call has none.", call)
    }
    return(init)
  }
  days <- lapply(names(old), function(s) {
    g <- old[[s]]
    kind <- dated$kinds[s]
    if (is.na(kind) || is_calendar(g) != (kind == "calendar")) return(NULL)
    pt_internal_breaks(g)
  })
  if (any(vapply(days, is.null, TRUE))) {
    kelvo_abort("`init` was computed on other breaks than `breaks`.", call)
  }
  names(days) <- names(old)
  init <- unclass(init)
  init$breaks <- days
  structure(init, class = "kelvo_person_time")
}

# The result of a call with dates: the breaks shown (dates, and durations
# in years), and the unit of its person-time.
pt_dated_result <- function(res, dated, unit) {
  if (!is.null(dated)) {
    res <- unclass(res)
    res$breaks[] <- dated$shown[names(res$breaks)]
    res <- structure(res, class = "kelvo_person_time")
  }
  res$unit <- unit
  res
}

# The unit of the person-time of results to combine: one for all (a result
# without one, made before units were kept, is in years).
pt_same_unit <- function(parts, call) {
  units <- vapply(parts, function(p) {
    u <- if (is.list(p)) .subset2(p, "unit")
    if (is.character(u) && length(u) == 1) u else "years"
  }, "")
  other <- which(units != units[1])
  if (length(other) > 0) {
    kelvo_abort(paste0(arg_text(part_text(other[1])), " holds person-time in ", units[other[1]],
                       ", but `..1` in ", units[1], "."), call)
  }
  units[1]
}
