# A long rate table (one row per rate cell: a lower bound per time scale, a
# value per grouping variable, and `rate`) turned into the dense form the
# person-time kernel reads: one double per crossing of the table's scale
# cells and its groups. Every check of the table is made here, in R, so that
# the kernel can trust what it is given.
#
# rate_lookup() returns a list:
#   scales:    the 1-based positions in `scales` of the table's scales,
#              increasing;
#   breaks:    the sorted unique lower bounds of each table scale (named by
#              the scales): band k runs from breaks[k] to breaks[k + 1], the
#              last band to `upper`;
#   lower, upper: what the table covers on each of its scales, from its
#              first lower bound to where its last band ends (Inf for a last
#              band open above);
#   rate:      the dense rates, first table scale fastest, the rate group
#              last; NA where the table has no rate;
#   group_of:  for every group of the result (0-based, the first `by`
#              variable fastest), its 0-based rate group, NA when the table
#              has no rows for that group's values;
#   n_groups:  the number of rate groups;
#   group_values: a list of the rate groups' values, one character vector
#              per grouping column of the table (for messages);
#   by_levels: the result's `by` levels, as given (for messages).
rate_lookup <- function(rates, scales, by_levels, call) {
  table <- rate_table_columns(rates, scales, names(by_levels), call)
  breaks <- lapply(table$scales, function(v) sort(unique(v)))
  upper <- rate_band_ends(rates, breaks, call)
  dims <- as.double(lengths(breaks))
  cell <- rate_row_cells(table$scales, breaks, table$n_rows)
  groups <- rate_groups(table$groups, by_levels, table$n_rows)
  refuse_duplicate_rates(cell, groups$row_key, breaks, table, call)
  n_cells <- prod(dims)
  if (n_cells * max(groups$n_groups, 1) > .Machine$integer.max) {
    kelvo_abort(paste0("`rates` spans ", format(n_cells * groups$n_groups, scientific = FALSE),
                       " rate cells (the crossing of its scales' values and its groups); ",
                       "it must span fewer than 2^31."), call)
  }
  rate <- rep(NA_real_, n_cells * groups$n_groups)
  used <- !is.na(groups$row_group)
  rate[cell[used] + n_cells * groups$row_group[used] + 1] <- table$rate[used]
  list(scales = match(names(table$scales), scales), breaks = breaks, rate = rate,
       group_of = groups$group_of, n_groups = as.integer(groups$n_groups),
       group_values = groups$values, by_levels = by_levels,
       lower = rate_band_starts(rates, breaks, call), upper = upper)
}

# Where the first band of every table scale starts: at its lower bound,
# unless the table says it reaches further down (attribute "starts").
rate_band_starts <- function(rates, breaks, call) {
  given <- attr(rates, "starts", exact = TRUE)
  if (!is.null(given) && (!is.list(given) || is.null(names(given)))) {
    kelvo_abort("`rates` has an attribute \"starts\" that is not a named list; set it with as_rate_table().", call)
  }
  unknown <- setdiff(names(given), names(breaks))
  if (length(unknown) > 0) {
    kelvo_abort(paste0("`rates` says where its first band starts on \"", unknown[1], "\", which is no time ",
                       "scale of the table (its scales here: ", names_text(names(breaks)), ")."), call)
  }
  starts <- vapply(names(breaks), function(s) {
    lower <- breaks[[s]][1]
    if (!s %in% names(given)) return(lower)
    v <- given[[s]]
    start <- if (is_plain_numeric(v) && length(v) == 1 && identical(as.double(v), -Inf)) -Inf else {
      rate_scale_end(v, s, call)
    }
    if (!(start <= lower)) {
      kelvo_abort(paste0("`rates` starts its first band on ", s, " at ", number_text(start), ", above that ",
                         "band's lower bound ", number_text(lower), "."), call)
    }
    start
  }, 0)
  names(starts) <- names(breaks)
  starts
}

# Where the last band of every table scale ends: where the table says
# (its attribute "ends", see as_rate_table()), else after the width that
# all its bands share.
rate_band_ends <- function(rates, breaks, call) {
  given <- attr(rates, "ends", exact = TRUE)
  if (!is.null(given) && (!is.list(given) || is.null(names(given)))) {
    kelvo_abort("`rates` has an attribute \"ends\" that is not a named list; set it with as_rate_table().", call)
  }
  unknown <- setdiff(names(given), names(breaks))
  if (length(unknown) > 0) {
    kelvo_abort(paste0("`rates` says where its last band ends on \"", unknown[1], "\", which is no time scale ",
                       "of the table (its scales here: ", names_text(names(breaks)), ")."), call)
  }
  ends <- vapply(names(breaks), function(s) {
    lower <- breaks[[s]]
    k <- length(lower)
    if (s %in% names(given)) {
      end <- rate_scale_end(given[[s]], s, call)
      if (!(end > lower[k])) {
        kelvo_abort(paste0("`rates` ends its last band on ", s, " at ", number_text(end), ", which is not above ",
                           "that band's lower bound ", number_text(lower[k]), "."), call)
      }
      return(end)
    }
    say <- paste0("say where its last band ends with as_rate_table(rates, ends = list(", s,
                  " = ...)), Inf for a last band open above")
    if (k == 1) {
      kelvo_abort(paste0("`rates` has one band on ", s, " (from ", number_text(lower), "): ", say, "."), call)
    }
    widths <- diff(lower)
    width <- if (all(widths == widths[1])) widths[1] else (lower[k] - lower[1]) / (k - 1)
    if (any(abs(widths - width) > 1e-9 * width)) {
      kelvo_abort(paste0("`rates` has bands of different widths on ", s, " (from ", number_text(min(widths)),
                         " to ", number_text(max(widths)), "): ", say, "."), call)
    }
    lower[k] + width
  }, 0)
  names(ends) <- names(breaks)
  ends
}

# The end of a table scale's last band, as a number of that scale.
rate_scale_end <- function(x, name, call) {
  if (is_plain_numeric(x) && length(x) == 1 && identical(as.double(x), Inf)) return(Inf)
  if (!is_plain_numeric(x) || length(x) != 1 || is.object(x)) {
    kelvo_abort(paste0("`rates` must say where its bands on ", name, " end with one number (or Inf), not ",
                       type_text(x), "."), call)
  }
  rate_scale_values(x, name, call)
}

# The columns of the table, checked and sorted into scales (in the order of
# `scales`), grouping columns (in the order of `by_names`) and the rates.
rate_table_columns <- function(rates, scales, by_names, call) {
  if (!is.data.frame(rates)) {
    kelvo_abort(paste0("`rates` must be a data frame with a column `rate` (one row per rate cell), not ",
                       type_text(rates), "."), call)
  }
  n_rows <- .row_names_info(rates, 2L)
  names <- attr(rates, "names", exact = TRUE)
  n_cols <- storage_length(rates)
  if (!is.character(names) || length(names) != n_cols || anyNA(names) || any(names == "")) {
    kelvo_abort("`rates` must have a name for every column.", call)
  }
  if (anyDuplicated(names)) {
    kelvo_abort(paste0("`rates` must have distinct column names; \"", names[anyDuplicated(names)],
                       "\" is used more than once."), call)
  }
  if (!"rate" %in% names) {
    kelvo_abort(paste0("`rates` must have a column `rate`, the rate per unit of time; its columns are ",
                       names_text(names), "."), call)
  }
  if ("rate" %in% c(scales, by_names)) {
    kelvo_abort("`rates` cannot be matched: a time scale or `by` variable is named \"rate\".", call)
  }
  other <- setdiff(names, c(scales, by_names, "rate"))
  if (length(other) > 0) {
    kelvo_abort(paste0("`rates` has a column \"", other[1], "\" that is neither a time scale (",
                       paste(scales, collapse = ", "), "), a `by` variable (",
                       if (length(by_names) > 0) paste(by_names, collapse = ", ") else "none",
                       ") nor `rate`."), call)
  }
  if (n_rows == 0) kelvo_abort("`rates` has no rows.", call)
  column <- function(name) {
    col <- .subset2(rates, match(name, names))
    n <- storage_length(col)
    if (!is.null(attr(col, "dim", exact = TRUE)) || is.na(n) || n != n_rows) {
      kelvo_abort(paste0("`rates` must have plain columns of ", n_rows, " values; column \"", name,
                         "\" is not one."), call)
    }
    col
  }
  scale_names <- scales[scales %in% names]
  group_names <- by_names[by_names %in% names]
  list(scales = stats::setNames(lapply(scale_names, function(s) rate_scale_values(column(s), s, call)),
                                scale_names),
       groups = stats::setNames(lapply(group_names, function(g) rate_group_values(column(g), g, call)),
                                group_names),
       rate = rate_values(column("rate"), call), n_rows = n_rows)
}

# The one place where the values of a table scale (its lower bounds, and
# where its last band ends) become numbers of the follow-up's scale.
rate_scale_values <- function(x, name, call) {
  if (!is_plain_numeric(x) || is.object(x)) {
    kelvo_abort(paste0("`rates$", name, "` must be numeric (the lower bound of each band of the time scale), ",
                       "not ", type_text(x), if (inherits(x, "Date")) "; use as.numeric()" else "", "."), call)
  }
  x <- as.vector(x, "double")
  bad <- which(!is.finite(x))
  if (length(bad) > 0) {
    kelvo_abort(paste0("`rates$", name, "` must be finite; row ", bad[1], " is ", x[bad[1]], "."), call)
  }
  x
}

rate_values <- function(x, call) {
  # a column read without a single rate comes as logical NAs
  if (is.logical(x) && !is.object(x) && all(is.na(x))) x <- as.double(x)
  if (!is_plain_numeric(x) || is.object(x)) {
    kelvo_abort(paste0("`rates$rate` must be numeric, not ", type_text(x), "."), call)
  }
  x <- as.vector(x, "double")
  bad <- which(!is.na(x) & (x < 0 | is.infinite(x)))
  if (length(bad) > 0) {
    kelvo_abort(paste0("`rates$rate` must be finite and >= 0 (or NA: no rate); row ", bad[1], " is ",
                       number_text(x[bad[1]]), "."), call)
  }
  # NaN is no rate, as NA is: the kernel tells only "a rate" from "none".
  x[is.na(x)] <- NA_real_
  x
}

# The values of a grouping column as the text of the levels they stand for:
# factors by their labels, numbers as whole numbers are written.
rate_group_values <- function(x, name, call) {
  what <- paste0("`rates$", name, "`")
  ok <- is.factor(x) || (is.null(oldClass(x)) && typeof(x) %in% c("character", "integer", "logical", "double"))
  if (!ok) {
    kelvo_abort(paste0(what, " must be a factor, character, integer or logical column (the levels of `by$",
                       name, "`), not ", type_text(x), "."), call)
  }
  if (is.double(x)) {
    whole <- !is.na(x) & x == round(x) & abs(x) < .Machine$integer.max
    if (all(whole | is.na(x))) x <- as.integer(x)
  }
  values <- reading(as.character(x), paste0("rates$", name), call)
  if (anyNA(values)) {
    kelvo_abort(paste0(what, " must not be NA; row ", which(is.na(values))[1], " is."), call)
  }
  values
}

# The 0-based cell of every row over the crossed table scales, first scale
# fastest.
rate_row_cells <- function(scale_values, breaks, n_rows) {
  cell <- double(n_rows)
  stride <- 1
  for (k in seq_along(scale_values)) {
    cell <- cell + stride * (match(scale_values[[k]], breaks[[k]]) - 1)
    stride <- stride * length(breaks[[k]])
  }
  cell
}

# The rate groups: the crossings of the table's grouping values that some
# group of the result has, numbered in the result's order. Rows whose values
# no result group has are checked but not used.
rate_groups <- function(groups, by_levels, n_rows) {
  n_result <- prod(as.double(lengths(by_levels)))
  raw_key <- rep(1, n_rows)
  for (values in groups) raw_key <- recode_key(raw_key, match(values, unique(values)))
  if (length(groups) == 0) {
    return(list(row_group = integer(n_rows), row_key = raw_key, group_of = integer(n_result),
                n_groups = 1, values = list()))
  }
  pos <- match(names(groups), names(by_levels))
  dims <- as.double(lengths(by_levels))
  result_stride <- cumprod(c(1, dims))[pos]
  table_stride <- cumprod(c(1, dims[pos]))[seq_along(pos)]
  row_code <- double(n_rows)
  g <- seq_len(n_result) - 1
  result_code <- double(n_result)
  for (k in seq_along(groups)) {
    row_code <- row_code + table_stride[k] * (match(groups[[k]], by_levels[[pos[k]]]) - 1)
    result_code <- result_code + table_stride[k] * ((g %/% result_stride[k]) %% dims[pos[k]])
  }
  keys <- sort(unique(row_code[!is.na(row_code)]))
  # No row for any group of the result: one rate group without rates keeps
  # the dense table well formed, and no result group maps to it.
  if (length(keys) == 0) {
    return(list(row_group = rep(NA_integer_, n_rows), row_key = raw_key,
                group_of = rep(NA_integer_, n_result), n_groups = 1,
                values = stats::setNames(lapply(groups, function(v) NA_character_), names(groups))))
  }
  values <- lapply(seq_along(groups), function(k) {
    by_levels[[pos[k]]][(keys %/% table_stride[k]) %% dims[pos[k]] + 1]
  })
  list(row_group = match(row_code, keys) - 1L, row_key = raw_key,
       group_of = match(result_code, keys) - 1L, n_groups = length(keys),
       values = stats::setNames(values, names(groups)))
}

# Crossed codes kept small: after each crossing the key is renumbered, so
# that it never outgrows the number of rows squared.
recode_key <- function(key, code) {
  crossed <- (key - 1) * max(code, 1) + code
  match(crossed, unique(crossed))
}

refuse_duplicate_rates <- function(cell, group_key, breaks, table, call) {
  key <- recode_key(match(cell, unique(cell)), group_key)
  dup <- anyDuplicated(key)
  if (dup == 0) return(invisible())
  first <- match(key[dup], key)
  values <- c(lapply(table$scales, function(v) number_text(v[dup])),
              lapply(table$groups, function(v) paste0("\"", v[dup], "\"")))
  where <- if (length(values) == 0) "the whole table" else {
    paste(names(values), unlist(values), collapse = ", ")
  }
  kelvo_abort(paste0("`rates` must have one row per rate cell; rows ", first, " and ", dup,
                     " are both for ", where, "."), call)
}

# The text naming the rate cell `index` (0-based, into lookup$rate) in
# messages: each table scale's band, then the group's values.
rate_cell_text <- function(lookup, index) {
  dims <- lengths(lookup$breaks)
  rest <- index
  parts <- character(0)
  for (k in seq_along(dims)) {
    cell <- rest %% dims[k]
    rest <- rest %/% dims[k]
    parts <- c(parts, paste(names(lookup$breaks)[k], band_text(lookup$breaks[[k]], cell + 1, lookup$lower[[k]], lookup$upper[[k]])
))
  }
  values <- vapply(lookup$group_values, function(v) v[rest + 1], "")
  parts <- c(parts, group_values_text(values))
  if (length(parts) == 0) "the whole table" else paste(parts, collapse = ", ")
}

# Band k of a table scale, its bounds written in full: the first band
# starts at `start`, the last ends at `end`.
band_text <- function(breaks, k, start, end) {
  lower <- if (k == 1) number_text(start) else number_text(breaks[k])
  upper <- if (k == length(breaks)) number_text(end) else number_text(breaks[k + 1])
  paste0("[", lower, ", ", upper, ")")
}

# Follow-up in the window outside what the table covers: `figures` are
# the subjects affected, the first of them (1-based), the table scale
# (1-based among its scales), whether above, and the first subject's
# follow-up on that scale.
refuse_uncovered <- function(lookup, figures, call) {
  j <- figures[3]
  scale <- names(lookup$breaks)[j]
  n <- figures[1]
  kelvo_abort(paste0("`rates` covers ", scale, " in [", number_text(lookup$lower[[j]]), ", ",
                     number_text(lookup$upper[[j]]), ") only, and the follow-up of subject ",
                     format(figures[2], scientific = FALSE), " runs from ", number_text(figures[5]), " to ",
                     number_text(figures[6]), " on ", scale, ", ", if (figures[4] == 1) "above" else "below",
                     " that; ", format(n, scientific = FALSE), if (n == 1) " subject has" else " subjects have",
                     " follow-up outside what `rates` covers. Extend the table, narrow `breaks`, or, for ",
                     if (figures[4] == 1) "a last band open above" else "a first band open below",
                     ", say so with as_rate_table(rates, ", if (figures[4] == 1) "ends" else "starts",
                     " = list(", scale, if (figures[4] == 1) " = Inf))." else " = -Inf))."), call)
}


group_values_text <- function(values) {
  if (length(values) == 0) return(character(0))
  paste0(names(values), " \"", values, "\"")
}

# The values of the result's group `group` (0-based) on the variables the
# table groups by: the group for which the table has no rows.
result_group_text <- function(lookup, group) {
  by_levels <- lookup$by_levels
  stride <- cumprod(c(1, lengths(by_levels)))
  k <- match(names(lookup$group_values), names(by_levels))
  values <- vapply(k, function(j) by_levels[[j]][(group %/% stride[j]) %% length(by_levels[[j]]) + 1], "")
  paste(group_values_text(stats::setNames(values, names(by_levels)[k])), collapse = ", ")
}

# Follow-up passes through a rate cell without a rate: `index` is the
# first such cell met in subject order (0-based, into lookup$rate), met by
# `first_subject` (1-based); `n_subjects` have follow-up through cells
# without a rate. When the subject's group has no rows in the table at all,
# `index` is NA and `group` is that group of the result (0-based).
refuse_missing_rate <- function(lookup, index, n_subjects, first_subject, call, group = NA) {
  where <- if (is.na(index)) {
    paste0("no rows for ", result_group_text(lookup, group))
  } else {
    paste0("no rate for ", rate_cell_text(lookup, index))
  }
  n_text <- format(n_subjects, scientific = FALSE)
  kelvo_abort(paste0("`rates` has ", where, ", where the follow-up of subject ",
                     format(first_subject, scientific = FALSE), " passes; ", n_text,
                     if (n_subjects == 1) " subject has" else " subjects have",
                     " follow-up through rate cells without a rate. Add the missing rows or rates, ",
                     "or leave these subjects out."), call)
}

#' A rate table that says where its bands end
#'
#' Turns a `"ratetable"` object of the survival package (such as
#' `survival::survexp.us`: daily death rates by age in days, sex and calendar
#' date) into the long form that the `rates` argument of [person_time()]
#' takes: one row per cell of the table, one column per dimension and the
#' column `rate`. Given a data frame in that long form, it records where the
#' last band of each time scale ends (`ends`).
#'
#' A band of a table scale runs from its lower bound to the next. The last
#' band ends where `ends` says: a number above its lower bound, or `Inf`
#' for a last band open above (the "100+" row of a life table). A scale
#' that `ends` does not name ends one band width after its last lower bound,
#' when all its bands have one width (a table of 1-year ages ends one year
#' after its last row); [person_time()] refuses a table whose bands on a
#' scale differ in width and that does not say where the last one ends.
#' Follow-up below the first band of a scale has no rate, unless `starts`
#' says the first band reaches further down.
#'
#' A continuous dimension (type 2) of a survival rate table gives the lower
#' cut point of each band, a date dimension (type 3) the first day of each
#' band as days since 1970-01-01, and a factor dimension (type 1) its
#' levels, as a factor. The last band of every continuous or date dimension
#' is open above and the first open below, as the survival package's own
#' functions use such tables (unless `ends` or `starts` say otherwise), so
#' that expected counts agree with [survival::pyears()]'s.
#'
#' survival's US tables (`survexp.us`, `survexp.usr`) mark their calendar
#' dimension with type 4: there a subject's calendar year moves on their
#' birthday rather than on 1 January, a cell that no pair of time scales
#' advancing together can describe. Such a dimension is refused unless
#' `us_date = "calendar"` reads it as an ordinary date (the rates then change
#' on 1 January; on `survexp.us` expected counts differ from those of
#' `survival::pyears()` with the original table by about half a percent).
#'
#' @param x a `"ratetable"` object of the survival package: an array of
#'   rates with the attributes `type` (1 factor, 2 continuous, 3 date, 4 US
#'   date per dimension) and `cutpoints`, named `dimnames`.
#' @param per the unit of time: `"day"` (the default) keeps the table's own
#'   units, so that follow-up and time scales measured in days use it as it
#'   is; `"year"` assumes the table is in days, as survival's tables are,
#'   and gives the rates per year (rate x 365.25), continuous dimensions in
#'   years (value / 365.25) and dates as calendar years
#'   (`1970 + days since 1970-01-01 / 365.25`, so that 1 January 2000 is
#'   1999.9986). Convert the follow-up records the same way: time scales
#'   advance together, so dates must become years by that same linear rule,
#'   for example `1970 + as.numeric(date) / 365.25`.
#' @param us_date what to do with a dimension of type 4: `"error"` (the
#'   default) refuses it, `"calendar"` reads it as a date (see Details).
#' @param ends `NULL`, or a named list: for each time scale it names, where
#'   the last band ends, a number or `Inf` (open above). For a data frame
#'   `x`, the names are columns of `x`; for a survival rate table, its
#'   continuous and date dimensions (by default all open above).
#' @param starts `NULL`, or a named list like `ends`: where the first band
#'   starts, a number at or below its lower bound, or `-Inf` (open below).
#'   By default the first band starts at its lower bound; on a survival rate
#'   table, every continuous and date dimension is open below.
#' @param ... not used.
#'
#' @return A data frame with one row per cell of `x` (the first dimension
#'   varying fastest), one column per dimension, named as the dimensions are,
#'   and `rate`; for a data frame `x`, `x` itself. Its attributes `"ends"`
#'   and `"starts"` hold `ends` and `starts`.
#'
#' @seealso [person_time()], whose `rates` argument takes the result.
#' @examples
#' # A life table whose last row is "85+"
#' life <- data.frame(age = seq(40, 85, by = 5), rate = 0.002 * 1.5^(0:9))
#' life <- as_rate_table(life, ends = list(age = Inf))
#' attr(life, "ends")
#'
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   us <- as_rate_table(survival::survexp.us, per = "year", us_date = "calendar")
#'   head(us)
#'   # the rate of a man aged 60 in 2000, per person-year
#'   us[us$sex == "male" & floor(us$age) == 60 & round(us$year) == 2000, ]
#' }
#' @export
as_rate_table <- function(x, per = c("day", "year"), us_date = c("error", "calendar"), ends = NULL,
                          starts = NULL, ...) {
  call <- sys.call()
  if (is.data.frame(x)) {
    columns <- attr(x, "names", exact = TRUE)
    attr(x, "ends") <- check_band_ends(ends, columns, "a column of `x`", "ends", call)
    attr(x, "starts") <- check_band_ends(starts, columns, "a column of `x`", "starts", call)
    return(x)
  }
  per <- choose_option(per, c("day", "year"), "per", call)
  us_date <- choose_option(us_date, c("error", "calendar"), "us_date", call)
  shape <- rate_table_shape(x, call)
  n <- length(shape$dim)
  columns <- vector("list", n)
  for (k in seq_len(n)) {
    columns[[k]] <- rate_dimension_values(shape, k, per, us_date, call)
  }
  index <- lapply(seq_len(n), function(k) {
    rep(seq_len(shape$dim[k]), each = prod(shape$dim[seq_len(k - 1)]), length.out = shape$n_cells)
  })
  out <- lapply(seq_len(n), function(k) columns[[k]][index[[k]]])
  rate <- as.vector(unclass(x), "double")
  if (per == "year") rate <- rate * 365.25
  out <- c(stats::setNames(out, shape$names), list(rate = rate))
  scales <- shape$names[shape$type != 1]
  what <- "a continuous or date dimension of `x`"
  ends <- check_band_ends(ends, scales, what, "ends", call)
  starts <- check_band_ends(starts, scales, what, "starts", call)
  open_above <- stats::setNames(rep(list(Inf), length(scales)), scales)
  open_above[names(ends)] <- ends
  open_below <- stats::setNames(rep(list(-Inf), length(scales)), scales)
  open_below[names(starts)] <- starts
  structure(out, class = "data.frame", row.names = c(NA_integer_, -shape$n_cells),
            ends = if (length(scales) > 0) open_above, starts = if (length(scales) > 0) open_below)
}

# `ends` or `starts` of as_rate_table(): NULL or a named list (or vector)
# of single values, each named by one of `names`.
check_band_ends <- function(ends, names, what, arg, call) {
  if (is.null(ends)) return(NULL)
  nms <- names(ends)
  if (!(is.list(ends) || is.numeric(ends)) || is.data.frame(ends) || length(ends) == 0 || is.null(nms) ||
      anyNA(nms) || any(nms == "") || anyDuplicated(nms)) {
    kelvo_abort(paste0("`", arg, "` must be NULL or a list naming each time scale once, such as list(age = ",
                       if (arg == "ends") "Inf" else "-Inf", ")."), call)
  }
  unknown <- setdiff(nms, names)
  if (length(unknown) > 0) {
    kelvo_abort(paste0("`", arg, "` names \"", unknown[1], "\", which is not ", what, "."), call)
  }
  ends <- as.list(ends)
  wrong <- if (arg == "ends") -Inf else Inf
  for (nm in nms) {
    v <- ends[[nm]]
    if (length(v) != 1 || is.na(v) || (is_plain_numeric(v) && !is.object(v) && v == wrong)) {
      kelvo_abort(paste0("`", arg, "$", nm, "` must be one value: where the ",
                         if (arg == "ends") "last band ends, or Inf." else "first band starts, or -Inf."), call)
    }
  }
  ends
}


choose_option <- function(x, choices, arg, call) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1 || is.na(x) || !x %in% choices) {
    kelvo_abort(paste0(arg_text(arg), " must be one of ", paste0("\"", choices, "\"", collapse = ", "),
                       "."), call)
  }
  x
}

# The parts of a survival rate table that the conversion reads, checked.
rate_table_shape <- function(x, call) {
  if (!inherits(x, "ratetable") || !typeof(x) %in% c("double", "integer")) {
    kelvo_abort(paste0("`x` must be a \"ratetable\" object of the survival package, not ", type_text(x),
                       "."), call)
  }
  dim <- checked_dim(x, "x", call)
  type <- attr(x, "type", exact = TRUE)
  cutpoints <- attr(x, "cutpoints", exact = TRUE)
  dimnames <- attr(x, "dimnames", exact = TRUE)
  n <- length(dim)
  if (n == 0 || !is.numeric(type) || length(type) != n || anyNA(type) || !all(type %in% 1:4)) {
    kelvo_abort(paste0("`x` must have a \"type\" attribute with one dimension type (1 to 4) per ",
                       "dimension."), call)
  }
  if (!is.list(cutpoints) || length(cutpoints) != n) {
    kelvo_abort("`x` must have a \"cutpoints\" attribute, a list with one element per dimension.", call)
  }
  names <- names(dimnames)
  if (!is.list(dimnames) || length(dimnames) != n || !is.character(names) || anyNA(names) ||
      any(names == "") || anyDuplicated(names)) {
    kelvo_abort("`x` must have dimnames with a distinct name for every dimension.", call)
  }
  if ("rate" %in% names) {
    kelvo_abort("`x` must not have a dimension named \"rate\": the result has a column of that name.", call)
  }
  list(dim = dim, type = type, cutpoints = cutpoints, dimnames = dimnames, names = names,
       n_cells = prod(dim))
}

# One dimension's values, one per band or level.
rate_dimension_values <- function(shape, k, per, us_date, call) {
  name <- shape$names[k]
  type <- shape$type[k]
  if (type == 1) {
    levels <- shape$dimnames[[k]]
    if (!is.character(levels) || length(levels) != shape$dim[k] || anyNA(levels) || anyDuplicated(levels)) {
      kelvo_abort(paste0("`x` has a factor dimension \"", name, "\" without one distinct name per level."),
                  call)
    }
    return(factor(levels, levels = levels))
  }
  if (type == 4 && us_date == "error") {
    kelvo_abort(paste0("`x` has a dimension \"", name, "\" of type 4, a US-style date on which a subject's ",
                       "year moves on their birthday; no cells of time scales advancing together give it. ",
                       "Use `us_date = \"calendar\"` to read it as a calendar date (rates changing on ",
                       "1 January)."), call)
  }
  cuts <- shape$cutpoints[[k]]
  if (type >= 3) {
    # Dates are Date objects, or numbers of days since 1960-01-01 as
    # survival keeps them internally.
    cuts <- if (inherits(cuts, "Date")) unclass(cuts) else if (is_plain_numeric(cuts)) cuts - 3653
  }
  if (!is_plain_numeric(cuts) || length(cuts) != shape$dim[k] || any(!is.finite(cuts)) ||
      any(diff(as.double(cuts)) <= 0)) {
    kelvo_abort(paste0("`x` must have increasing, finite cut points for its dimension \"", name,
                       "\", one per band."), call)
  }
  cuts <- as.vector(cuts, "double")
  if (per == "day") return(cuts)
  if (type == 2) cuts / 365.25 else 1970 + cuts / 365.25
}
