#' Rates and standardised ratios of person-time, with exact intervals
#'
#' Summarises a [person_time()] result in one data frame: observed events,
#' person-time and the rate (events per unit of time) with its exact Poisson
#' confidence interval, and, when the result has expected counts (`rates =`),
#' the standardised ratio of observed to expected events (the SMR, or A/E in
#' an actuarial experience study) with its exact Poisson interval. There is a
#' row for the whole cohort, one per group of the `by` variables and one per
#' cell.
#'
#' The intervals are those of [stats::poisson.test()]: for `x` events in time
#' `t`, the rate's interval is `poisson.test(x, t, conf.level = )$conf.int`,
#' and the ratio's is `poisson.test(x, expected, conf.level = )$conf.int`
#' (the expected count taking the place of time, as a Poisson count with a
#' known mean is compared with that mean). They are computed for all rows at
#' once from the gamma quantiles, `qgamma(alpha, x) / t` and
#' `qgamma(1 - alpha, x + 1) / t` with `alpha = (1 - conf.level) / 2`.
#' A row without person-time has `NA` as its rate and interval, a row without
#' expected events `NA` as its ratio and interval; they are not errors.
#'
#' With weights, the weighted rate (`weighted_events / weighted_time`) and,
#' with expected counts, the weighted ratio `weighted_events /
#' weighted_expected` (A/E by amounts) are given without intervals: weighted
#' counts are not Poisson counts.
#'
#' With a factor `status` (several event types), `event_types = "sum"` (the
#' default) counts every event, whatever its type: each subject has at most
#' one event, at exit, so these are the subjects with an event. A result
#' with expected counts counts the events of the types that its rates are
#' for (`rates_event` of [person_time()]) instead: the rates, expected
#' counts and ratios are those of these events. `event_types = "each"`
#' gives the rows once per event type instead, with a column `event`; the
#' expected counts and ratios are then given on the rows of the rates' type
#' only (`NA` elsewhere, and everywhere when the rates are for several
#' types).
#'
#' @param object a `"kelvo_person_time"` result of [person_time()].
#' @param conf.level the confidence level of the intervals, a number between
#'   0 and 1.
#' @param event_types with a factor `status`: `"sum"` adds the event types
#'   up (with expected counts, those the rates are for), `"each"` gives rows
#'   per event type.
#' @param per rates (and their intervals) per `per` units of person-time,
#'   for example `per = 1000` for rates per 1000 person-years.
#' @param ... must be empty: an argument that `summary()` does not know is an
#'   error.
#'
#' @return A data frame of class `"kelvo_person_time_summary"`, with columns
#'   \describe{
#'     \item{`level`}{a factor: `"overall"` (one row), `"group"` (one row
#'       per group of the `by` variables, only with `by`) or `"cell"` (one row
#'       per cell of the result and group, empty cells included);}
#'     \item{one factor per time scale and `by` variable}{the cell's band (as
#'       the result's labels write it) and group; `NA` where the row sums
#'       over them;}
#'     \item{`event`}{the event type (only with `event_types = "each"`);}
#'     \item{`events`, `time`}{observed events and person-time;}
#'     \item{`rate`, `rate_lower`, `rate_upper`}{events per unit of time and
#'       its interval;}
#'     \item{`expected`, `ratio`, `ratio_lower`, `ratio_upper`}{with
#'       expected counts: the expected events, observed / expected and its
#'       interval;}
#'     \item{`weighted_time`, `weighted_events`, `weighted_rate`}{with
#'       weights;}
#'     \item{`weighted_expected`, `weighted_ratio`}{with weights and
#'       expected counts.}
#'   }
#'   The attributes `conf.level` and `per` hold the level and the unit of
#'   the rates.
#'
#' @seealso [person_time()], [as_rate_table()].
#' @examples
#' set.seed(1)
#' n <- 500
#' fit <- person_time(
#'   time = rexp(n, 1 / 8),
#'   start = list(age = runif(n, 40, 70)),
#'   breaks = list(age = c(40, 50, 60, 70)),
#'   status = rbinom(n, 1, 0.2),
#'   by = list(sex = sample(c("female", "male"), n, replace = TRUE)),
#'   rates = data.frame(age = c(40, 50, 60, 70), rate = c(0.005, 0.01, 0.02, 0.04))
#' )
#' s <- summary(fit)
#' s[s$level != "cell", ]
#' # the same interval as poisson.test()
#' poisson.test(s$events[1], s$expected[1])$conf.int
#' @export
summary.kelvo_person_time <- function(object, conf.level = 0.95, event_types = c("sum", "each"), per = 1,
                                      ...) {
  call <- sys.call()
  refuse_dots(list(...), "summary()", call)
  shape <- person_time_shape(object, call)
  if (!is.numeric(conf.level) || length(conf.level) != 1 || is.na(conf.level) ||
      conf.level <= 0 || conf.level >= 1) {
    kelvo_abort("`conf.level` must be a single number between 0 and 1.", call)
  }
  if (!is.numeric(per) || length(per) != 1 || !is.finite(per) || per <= 0) {
    kelvo_abort("`per` must be a single positive, finite number.", call)
  }
  event_types <- choose_option(event_types, c("sum", "each"), "event_types", call)
  per_type <- event_types == "each" && shape$n_types > 0
  slices <- if (per_type) seq_len(shape$n_types) else 0L
  blocks <- lapply(slices, function(e) summary_rows(object, shape, e, conf.level, per))
  out <- do.call(rbind, blocks)
  if (per_type) {
    out$event <- factor(rep(shape$types, each = nrow(blocks[[1]])), levels = shape$types)
    front <- names(out)[seq_len(shape$n_keys + 1)]
    out <- out[order(out$level), c(front, "event", setdiff(names(out), c(front, "event")))]
  }
  rownames(out) <- NULL
  structure(out, class = c("kelvo_person_time_summary", "data.frame"), conf.level = conf.level, per = per)
}

# An error for arguments a method does not know, naming the first.
refuse_dots <- function(dots, what, call) {
  if (length(dots) == 0) return(invisible())
  names <- names(dots)
  first <- if (is.null(names) || names[1] == "") "an unnamed argument" else paste0("`", names[1], "`")
  kelvo_abort(paste0(what, " does not know ", first, if (length(dots) > 1) {
    paste0(" (nor ", length(dots) - 1, " more)")
  }, "; check its spelling."), call)
}

# The dimensions of a result: its scales, its `by` variables and event types.
person_time_shape <- function(x, call) {
  time <- x$time
  dims <- attr(time, "dim", exact = TRUE)
  dimnames <- attr(time, "dimnames", exact = TRUE)
  n_scales <- length(x$breaks)
  if (!is.double(time) || length(dims) < max(n_scales, 1) || length(dimnames) != length(dims) ||
      !is.numeric(x$events) || length(x$events) %% max(length(time), 1) != 0) {
    kelvo_abort("`object` is not a whole \"kelvo_person_time\" result: its `time` or `events` is damaged.",
                call)
  }
  event_dim <- attr(x$events, "dimnames", exact = TRUE)[["event"]]
  rates_event <- x$rates_event
  if (!is.null(rates_event) && (!is.character(rates_event) || !all(rates_event %in% event_dim))) {
    kelvo_abort("`object` is not a whole \"kelvo_person_time\" result: its `rates_event` are no event types.",
                call)
  }
  list(dims = dims, dimnames = dimnames, n_scales = n_scales,
       n_cells = prod(dims[seq_len(n_scales)]), n_groups = prod(dims[-seq_len(n_scales)]),
       n_keys = length(dims), types = event_dim, n_types = length(event_dim),
       counted = if (is.null(rates_event)) event_dim else rates_event)
}

# The rows of every level for event type `e` (0: the counted types added
# up). Expected counts stand against the events they are for only.
summary_rows <- function(x, shape, e, conf.level, per) {
  sums <- list(events = event_slice(x$events, shape, e), time = as.vector(x$time))
  compared <- e == 0 || identical(shape$types[e], shape$counted)
  unmatched <- function(v) if (compared) as.vector(v) else rep(NA_real_, length(v))
  if (!is.null(x$expected)) sums$expected <- unmatched(x$expected)
  if (!is.null(x$weighted_time)) {
    sums$weighted_time <- as.vector(x$weighted_time)
    sums$weighted_events <- event_slice(x$weighted_events, shape, e)
  }
  if (!is.null(x$weighted_expected)) sums$weighted_expected <- unmatched(x$weighted_expected)
  levels <- c("overall", if (shape$n_groups > 0 && shape$n_keys > shape$n_scales) "group", "cell")
  blocks <- lapply(levels, function(level) {
    level_sums <- switch(level,
      overall = lapply(sums, sum),
      group = lapply(sums, function(v) colSums(matrix(v, nrow = shape$n_cells))),
      cell = sums)
    keys <- summary_keys(shape, level)
    cbind(data.frame(level = factor(rep(level, nrow(keys)), levels = c("overall", "group", "cell"))),
          keys, summary_measures(level_sums, conf.level, per))
  })
  do.call(rbind, blocks)
}

event_slice <- function(events, shape, e) {
  n <- shape$n_cells * shape$n_groups
  values <- as.vector(events, "double")
  if (shape$n_types == 0) return(values)
  if (e > 0) return(values[(e - 1) * n + seq_len(n)])
  rowSums(matrix(values, nrow = n)[, shape$types %in% shape$counted, drop = FALSE])
}

# One factor per scale and `by` variable, NA where a row sums over it.
summary_keys <- function(shape, level) {
  n_rows <- switch(level, overall = 1, group = shape$n_groups, cell = shape$n_cells * shape$n_groups)
  keys <- lapply(seq_len(shape$n_keys), function(k) {
    labels <- shape$dimnames[[k]]
    applies <- level == "cell" || (level == "group" && k > shape$n_scales)
    if (!applies) return(factor(rep(NA_character_, n_rows), levels = unique(labels)))
    before <- if (level == "cell") seq_len(k - 1) else seq(shape$n_scales + 1, length.out = k - shape$n_scales - 1)
    code <- rep(seq_along(labels), each = prod(shape$dims[before]), length.out = n_rows)
    factor(labels[code], levels = unique(labels))
  })
  structure(keys, names = names(shape$dimnames), class = "data.frame", row.names = c(NA_integer_, -n_rows))
}

summary_measures <- function(sums, conf.level, per = 1) {
  out <- list(events = sums$events, time = sums$time)
  out[c("rate", "rate_lower", "rate_upper")] <- lapply(poisson_ratio(sums$events, sums$time, conf.level),
                                                       function(r) r * per)
  if (!is.null(sums$expected)) {
    out$expected <- sums$expected
    out[c("ratio", "ratio_lower", "ratio_upper")] <- poisson_ratio(sums$events, sums$expected, conf.level)
  }
  if (!is.null(sums$weighted_time)) {
    out$weighted_time <- sums$weighted_time
    out$weighted_events <- sums$weighted_events
    out$weighted_rate <- positive_ratio(sums$weighted_events, sums$weighted_time) * per
  }
  if (!is.null(sums$weighted_expected)) {
    out$weighted_expected <- sums$weighted_expected
    out$weighted_ratio <- positive_ratio(sums$weighted_events, sums$weighted_expected)
  }
  as.data.frame(out)
}

# x / t with the exact Poisson interval of poisson.test(x, t); NA where t is
# not positive.
poisson_ratio <- function(x, t, conf.level) {
  alpha <- (1 - conf.level) / 2
  ok <- !is.na(t) & t > 0
  t[!ok] <- NA_real_
  list(x / t, stats::qgamma(alpha, x) / t, stats::qgamma(1 - alpha, x + 1) / t)
}

positive_ratio <- function(x, t) ifelse(!is.na(t) & t > 0, x / t, NA_real_)

#' @param x a `"kelvo_person_time_summary"`.
#' @param max_rows the most rows to print.
#' @rdname summary.kelvo_person_time
#' @export
print.kelvo_person_time_summary <- function(x, max_rows = 20, ...) {
  if (!is.numeric(max_rows) || length(max_rows) != 1 || is.na(max_rows) || max_rows < 0) {
    kelvo_abort("`max_rows` must be a single non-negative number.", sys.call())
  }
  level <- attr(x, "conf.level", exact = TRUE)
  if (is.numeric(level) && length(level) == 1) {
    cat("Person-time summary with exact ", format(100 * level), "% Poisson intervals", sep = "")
    if (is.factor(x$level)) {
      cat(": ", sum(x$level == "overall"), " overall, ", sum(x$level == "group"), " group and ",
          sum(x$level == "cell"), " cell rows", sep = "")
    }
    per <- attr(x, "per", exact = TRUE)
    if (is.numeric(per) && length(per) == 1 && per != 1) cat("; rates per", format(per), "units of time")
    cat("\n")

  }
  print_first_rows(x, max_rows, ...)
}

# The first `max_rows` rows of a table of results, as a plain data frame,
# and how many more there are.
print_first_rows <- function(x, max_rows, ...) {
  plain <- x
  class(plain) <- "data.frame"
  shown <- utils::head(plain, max_rows)
  print(shown, ...)
  if (nrow(plain) > nrow(shown)) {
    cat("... ", nrow(plain) - nrow(shown), " more rows: subset the data frame to see them\n", sep = "")
  }
  invisible(x)
}

# Rows and columns taken from a summary keep its confidence level.
#' @export
`[.kelvo_person_time_summary` <- function(x, ...) {
  out <- NextMethod()
  if (is.data.frame(out)) {
    attr(out, "conf.level") <- attr(x, "conf.level", exact = TRUE)
    attr(out, "per") <- attr(x, "per", exact = TRUE)
  }

  out
}
