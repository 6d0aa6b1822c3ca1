#' Directly standardised rates, crude rates and SMRs of person-time
#'
#' Standardises the rates of a [person_time()] result by one of its scales
#' (age, usually) to a standard population, and sets them beside the crude
#' rate and, when the result has expected counts, the standardised ratio of
#' observed to expected events (the SMR, indirect standardisation): one
#' table with a row for the whole cohort, one per group of the `by`
#' variables and one per cell of the other scales and group.
#'
#' @section Direct standardisation:
#' For the standard's bands `j` with weights `w_j` (their populations,
#' divided by the total, so that the weights add up to 1), events `d_j` and
#' person-time `t_j`, the standardised rate is `y = sum(w_j * d_j / t_j)`,
#' with the variance `v = sum(w_j^2 * d_j / t_j^2)` of a sum of Poisson
#' rates. The interval is, by `method`:
#' \describe{
#'   \item{`"gamma"` (the default)}{the gamma interval of Fay and Feuer
#'     (1997), as registries publish it and as
#'     `epitools::ageadjust.direct()` computes it: the lower bound
#'     `qgamma(alpha, shape = y^2 / v, scale = v / y)` (0 without events),
#'     the upper `qgamma(1 - alpha, shape = (y + wm)^2 / (v + wm^2), scale =
#'     (v + wm^2) / (y + wm))` with `wm = max(w_j / t_j)` and `alpha = (1 -
#'     conf.level) / 2`. It keeps at least its nominal coverage however few
#'     the events.}
#'   \item{`"lognormal"`}{the normal approximation of the log rate (by the
#'     delta method, standard error `sqrt(v) / y`), `y * exp(-/+ z *
#'     sqrt(v) / y)`, as `popEpi::rate()` computes it; undefined (`NA`)
#'     without events.}
#'   \item{`"normal"`}{the normal approximation of the rate, `y -/+ z *
#'     sqrt(v)`, the lower bound cut at 0.}
#' }
#'
#' @section Matching the standard to the cells:
#' The standard's bands are matched to the result's cells on `scale` by
#' their bounds: wherever a cell and a band both have a bound, one unit of
#' the standardisation ends. A unit is either one cell holding several bands
#' (1-year standard bands against 5-year cells: their weights add up) or one
#' band holding several cells (1-year cells against a 5-year standard: their
#' events and person-time add up); cells and bands that cross each other
#' without a shared bound are an error naming both. The cells' bounds are
#' read from the result's breaks and its window rule: with closed windows
#' the cells run from the first break to the last, with open end cells the
#' first cell takes everything below the second break (read from 0 up when
#' the standard starts at 0, as ages do) and the last everything from the
#' last break on. The standard's open last band ("85+") is covered by the
#' cells from its lower bound to the end of the window. Bands that no cell
#' covers, and cells beyond the standard, are errors: `range` restricts the
#' standardisation to part of the standard (a truncated rate, such as ages
#' 35-64), with the weights of the bands kept adding up to 1, and then every
#' column of the table counts the follow-up in that range only.
#'
#' A band of positive weight without person-time in a row leaves that row's
#' standardised rate `NA`; over the whole cohort it is an error, since no
#' row could then have a standardised rate.
#'
#' @section Crude rates and SMRs:
#' The crude rate is events / person-time, with the exact Poisson interval
#' of [summary.kelvo_person_time()] (as [stats::poisson.test()] gives it);
#' the SMR is events / expected, with the same exact interval. Rates are
#' given per `per` units of time (per 100,000 person-years by default, as
#' registries publish them, when time is in years). The rates are those of
#' lives: weighted person-time and events (`weights =`) are not used.
#'
#' @param x A `"kelvo_person_time"` result of [person_time()].
#' @param standard The standard population: the name of one of
#'   [standard_populations] (`"who_2000"`, `"esp_2013"`, `"segi_1960"`,
#'   `"us_2000"`), or a data frame of bands with columns `lower` (the lower
#'   bound of each band, increasing), `population` (the standard's
#'   population or weight in each band, `>= 0`, adding up to a positive
#'   total) and optionally `upper` (each band's upper bound; by default each
#'   band ends where the next begins and the last is open, to `Inf`).
#' @param scale The scale of `x` to standardise by, by name.
#' @param per Rates per this many units of person-time.
#' @param conf.level The confidence level of the intervals.
#' @param method The interval of the standardised rate: `"gamma"`,
#'   `"lognormal"` or `"normal"` (see the section on direct
#'   standardisation).
#' @param range `NULL`, or the lower and upper bound of the part of the
#'   standard to standardise over, each a bound of its bands (`c(35, 65)`:
#'   ages 35-64; `c(40, Inf)`: 40 and over).
#' @param event_types With a factor `status`: `"sum"` counts every event
#'   (with expected counts, the events of the types the rates are for),
#'   `"each"` gives the rows once per event type, as in
#'   [summary.kelvo_person_time()].
#' @param ... Not used.
#'
#' @return A data frame of class `"kelvo_standardised"` with columns
#'   \describe{
#'     \item{`level`}{`"overall"`, `"group"` (one row per group of the `by`
#'       variables, only with `by`) or `"cell"` (one row per cell of the
#'       other scales and group, only when `x` has other scales);}
#'     \item{one factor per other scale and `by` variable}{the cell and
#'       group, `NA` where the row sums over them;}
#'     \item{`event`}{the event type, with `event_types = "each"` only;}
#'     \item{`events`, `time`}{events and person-time;}
#'     \item{`crude_rate`, `crude_lower`, `crude_upper`}{the crude rate per
#'       `per` and its exact interval;}
#'     \item{`std_rate`, `std_lower`, `std_upper`}{the directly
#'       standardised rate per `per` and its interval;}
#'     \item{`expected`, `smr`, `smr_lower`, `smr_upper`}{with expected
#'       counts: the expected events, the SMR and its exact interval (with
#'       `event_types = "each"`, on the rows of the event type the rates are
#'       for only, `NA` elsewhere).}
#'   }
#'   Attributes record the `standard`, `scale`, `per`, `conf.level`,
#'   `method`, and the units of the standardisation (`units`: a data frame
#'   of their bounds and weights).
#'
#' @references
#' Fay MP, Feuer EJ (1997). Confidence intervals for directly standardized
#' rates: a method based on the gamma distribution. Statistics in Medicine
#' 16, 791-801.
#'
#' @seealso [standard_populations], [summary.kelvo_person_time()] for rates
#'   and ratios per cell.
#' @examples
#' set.seed(1)
#' n <- 5000
#' fit <- person_time(
#'   time = rexp(n, 1 / 10),
#'   start = list(age = runif(n, 0, 90), year = runif(n, 2000, 2010)),
#'   breaks = list(age = c(seq(0, 85, 5), Inf), year = c(2000, 2010, 2020)),
#'   status = rbinom(n, 1, 0.3),
#'   by = list(sex = sample(c("female", "male"), n, replace = TRUE))
#' )
#' standardise(fit, "esp_2013")
#' # truncated rates, ages 35-64, World (WHO 2000-2025) standard
#' standardise(fit, "who_2000", range = c(35, 65))
#' @export
standardise <- function(x, standard, scale = "age", per = 1e5, conf.level = 0.95,
                        method = c("gamma", "lognormal", "normal"), range = NULL,
                        event_types = c("sum", "each"), ...) {
  call <- sys.call()
  if (!inherits(x, "kelvo_person_time")) {
    kelvo_abort(paste0("`x` must be a \"kelvo_person_time\" result of person_time(), not ",
                       type_text(x), "."), call)
  }
  if (...length() > 0) {
    extra <- names(list(...))
    kelvo_abort(paste0("standardise() takes no further arguments",
                       if (!is.null(extra) && nzchar(extra[1])) paste0("; `", extra[1], "` is not one of its own"),
                       "."), call)
  }
  if (missing(standard)) kelvo_abort("`standard` is missing, with no default.", call)
  shape <- person_time_shape(x, call)
  check_per_value(per, "per", call)
  if (!is.numeric(conf.level) || length(conf.level) != 1 || is.na(conf.level) ||
      conf.level <= 0 || conf.level >= 1) {
    kelvo_abort("`conf.level` must be a single number between 0 and 1.", call)
  }
  method <- choose_option(method, c("gamma", "lognormal", "normal"), "method", call)
  event_types <- choose_option(event_types, c("sum", "each"), "event_types", call)
  scales <- names(x$breaks)
  if (!is.character(scale) || length(scale) != 1 || !scale %in% scales) {
    kelvo_abort(paste0("`scale` must name one scale of `x` (", paste0("\"", scales, "\"", collapse = ", "),
                       ")."), call)
  }
  s <- match(scale, scales)
  bands <- standard_bands(standard, call)
  units <- match_standard_bands(scale_cell_bounds(x$breaks[[s]], shape$dims[s]), bands, range, scale, call)
  if (!(sum(units$weight) > 0)) {
    kelvo_abort(paste0("`standard` must have populations adding up to a positive total over the ",
                       "bands used; they add up to ", number_text(sum(units$weight)), "."), call)
  }
  per_type <- event_types == "each" && shape$n_types > 0
  slices <- if (per_type) seq_len(shape$n_types) else 0L
  # Expected counts stand against the events of the types the rates are
  # for: all types added up, or the one type they are for.
  counted <- if (is.null(shape$counted)) shape$types else shape$counted
  blocks <- lapply(slices, function(e) {
    compared <- e == 0 || identical(shape$types[e], counted)
    standardised_rows(x, shape, s, units, event_slice(x$events, shape, e), compared, per, conf.level,
                      method, call)
  })
  out <- do.call(rbind, blocks)
  if (per_type) {
    out$event <- factor(rep(shape$types, each = nrow(blocks[[1]])), levels = shape$types)
    front <- names(out)[seq_len(shape$n_keys)]
    out <- out[order(out$level), c(front, "event", setdiff(names(out), c(front, "event")))]
  }
  rownames(out) <- NULL
  unit_table <- data.frame(lower = units$lower, upper = units$upper,
                           weight = units$weight / sum(units$weight))
  structure(out, class = c("kelvo_standardised", "data.frame"), standard = bands$name, scale = scale,
            per = per, conf.level = conf.level, method = method, units = unit_table)
}

#' @rdname standardise
#' @export
standardize <- standardise

check_per_value <- function(x, arg, call) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x <= 0) {
    kelvo_abort(paste0(arg_text(arg), " must be a single positive number."), call)
  }
}

# The rows of every level for the events `events` (a vector in the order of
# the cells of `x$time`); their expected counts when `compared`, else NA.
standardised_rows <- function(x, shape, s, units, events, compared, per, conf.level, method, call) {
  others <- setdiff(seq_len(shape$n_keys), s)
  dims <- shape$dims
  # Each sum as a matrix: the cells of the standardising scale down, the
  # cells of the other scales and the groups across (first fastest).
  across <- function(v) {
    m <- matrix(aperm(array(as.double(v), dims), c(s, others)), nrow = dims[s])
    m[!is.na(units$unit), , drop = FALSE]
  }
  unit <- units$unit[!is.na(units$unit)]
  sums <- list(events = across(events), time = across(x$time))
  if (!is.null(x$expected)) {
    sums$expected <- across(if (compared) x$expected else rep(NA_real_, length(x$time)))
  }
  n_other_cells <- prod(dims[setdiff(seq_len(shape$n_scales), s)])
  shape_rest <- shape
  shape_rest$dims <- dims[others]
  shape_rest$dimnames <- shape$dimnames[others]
  shape_rest$n_scales <- shape$n_scales - 1
  shape_rest$n_cells <- n_other_cells
  shape_rest$n_keys <- length(others)
  levels <- c("overall", if (shape$n_groups > 0 && shape$n_keys > shape$n_scales) "group",
              if (shape$n_scales > 1) "cell")
  blocks <- lapply(levels, function(level) {
    columns <- switch(level,
      overall = rep(1L, ncol(sums$time)),
      group = rep(seq_len(shape$n_groups), each = n_other_cells),
      cell = seq_len(ncol(sums$time)))
    by_unit <- lapply(sums, function(m) {
      per_unit <- rowsum(m, unit, reorder = TRUE)
      t(rowsum(t(per_unit), columns, reorder = TRUE))
    })
    if (level == "overall") refuse_empty_units(by_unit$time, units, call)
    keys <- summary_keys(shape_rest, level)
    cbind(data.frame(level = factor(rep(level, nrow(keys)), levels = c("overall", "group", "cell"))),
          keys, standardised_measures(by_unit, units$weight, per, conf.level, method))
  })
  do.call(rbind, blocks)
}

refuse_empty_units <- function(time, units, call) {
  empty <- which(units$weight > 0 & !(time[, 1] > 0))
  if (length(empty) == 0) return(invisible())
  kelvo_abort(paste0("`x` has no person-time in ", intervals_text(units$lower[empty], units$upper[empty]),
                     ", where `standard` has weight; give `range` to standardise over the bands that ",
                     "have follow-up."), call)
}

# Crude rate, standardised rate and SMR of every column of the per-unit
# sums (units down, rows of the table across).
standardised_measures <- function(by_unit, weight, per, conf.level, method) {
  events <- colSums(by_unit$events)
  time <- colSums(by_unit$time)
  out <- list(events = events, time = time)
  crude <- poisson_ratio(events, time, conf.level)
  out[c("crude_rate", "crude_lower", "crude_upper")] <- lapply(crude, function(r) r * per)
  std <- direct_rate(by_unit$events, by_unit$time, weight / sum(weight), conf.level, method)
  out[c("std_rate", "std_lower", "std_upper")] <- lapply(std, function(r) r * per)
  if (!is.null(by_unit$expected)) {
    out$expected <- colSums(by_unit$expected)
    out[c("smr", "smr_lower", "smr_upper")] <- poisson_ratio(events, out$expected, conf.level)
  }
  as.data.frame(out)
}

# The directly standardised rate of each column of `d` (events) and `t`
# (person-time), units down, with weights `w` adding up to 1, and its
# interval.
direct_rate <- function(d, t, w, conf.level, method) {
  alpha <- (1 - conf.level) / 2
  used <- w > 0
  d <- d[used, , drop = FALSE]
  t <- t[used, , drop = FALSE]
  w <- w[used]
  defined <- colSums(!(t > 0)) == 0
  t[, !defined] <- NA_real_
  y <- colSums(w * d / t)
  v <- colSums(w^2 * d / t^2)
  if (method == "gamma") {
    wm <- apply(w / t, 2, max)
    lower <- upper <- rep(NA_real_, length(y))
    lower[defined] <- 0
    some <- which(defined & v > 0)
    lower[some] <- stats::qgamma(alpha, shape = y[some]^2 / v[some], scale = v[some] / y[some])
    k <- which(defined)
    upper[k] <- stats::qgamma(1 - alpha, shape = (y[k] + wm[k])^2 / (v[k] + wm[k]^2),
                              scale = (v[k] + wm[k]^2) / (y[k] + wm[k]))
    return(list(y, lower, upper))
  }
  z <- stats::qnorm(1 - alpha)
  if (method == "lognormal") {
    se <- ifelse(y > 0, sqrt(v) / y, NA_real_)
    return(list(y, y * exp(-z * se), y * exp(z * se)))
  }
  list(y, pmax(y - z * sqrt(v), 0), y + z * sqrt(v))
}

#' @param max_rows The most rows to print.
#' @rdname standardise
#' @export
print.kelvo_standardised <- function(x, max_rows = 20, ...) {
  if (!is.numeric(max_rows) || length(max_rows) != 1 || is.na(max_rows) || max_rows < 0) {
    kelvo_abort("`max_rows` must be a single non-negative number.", sys.call())
  }
  per <- attr(x, "per", exact = TRUE)
  level <- attr(x, "conf.level", exact = TRUE)
  standard <- attr(x, "standard", exact = TRUE)
  if (is.numeric(per) && is.numeric(level) && is.character(standard)) {
    units <- attr(x, "units", exact = TRUE)
    range <- if (is.data.frame(units) && nrow(units) > 0) {
      paste0(" over ", attr(x, "scale", exact = TRUE), " ", number_text(units$lower[1]), " to ",
             number_text(units$upper[nrow(units)]))
    }
    cat("Rates per ", format(per, big.mark = ",", scientific = FALSE), ", standardised to ", standard,
        range, "; ", format(100 * level), "% intervals: ", attr(x, "method", exact = TRUE),
        " (standardised), exact Poisson (crude", if ("smr" %in% names(x)) ", SMR", ")\n", sep = "")
  }
  print_first_rows(x, max_rows, ...)
}

#' @export
`[.kelvo_standardised` <- function(x, ...) {
  out <- NextMethod()
  if (is.data.frame(out)) {
    for (a in c("standard", "scale", "per", "conf.level", "method", "units")) {
      attr(out, a) <- attr(x, a, exact = TRUE)
    }
  }
  out
}
