#' Relative and net survival from follow-up records, without split rows
#'
#' `net_survival()` estimates, per interval of time since diagnosis and
#' group, observed survival, relative survival by the Ederer II method and
#' net survival by the Pohar Perme estimator, from one record per patient
#' and a population mortality table, in one pass over the patients: no
#' split rows are made. Age-standardised relative and net survival use the
#' International Cancer Survival Standard weights ([icss]).
#'
#' @section Follow-up:
#' The records are those of [person_time()]: the length of follow-up
#' `time` from entry, the time scales' values at entry (`start`: attained
#' age and calendar time, named as the rate table's columns are), and the
#' status at exit. Time since diagnosis is the scale of `breaks`: when
#' `breaks` is a named list whose name is a scale of `start`, that scale
#' holds the time since diagnosis at entry (late entry, as in period
#' analysis); otherwise every patient enters at diagnosis. Interval `k` is
#' `[breaks[k], breaks[k + 1])`; follow-up before the first break or after
#' the last is in no interval. An exit counts in the interval that holds
#' the exit approached from below (an exit exactly on a break is in the
#' interval ending there), as a death when `status` says so and as a
#' censoring otherwise; patients followed beyond the last break are not
#' censored within the window. Patients with no follow-up (`time` 0) are
#' left out and counted in the result's `report`.
#'
#' @section Expected survival and the Pohar Perme weight:
#' A patient's cumulative population hazard `H*(t)` runs from diagnosis
#' (`t = 0`) along attained age and calendar time, which advance with time
#' since diagnosis, through the cells of `rates`: it is integrated exactly,
#' each piece of follow-up in one rate cell adding its length times that
#' cell's rate (the pieces of the expected counts of [person_time()]), with
#' no midpoint rule. The expected deaths `E` of an interval are the
#' integral of the rate over the patient's follow-up in it.
#'
#' The Pohar Perme weight of patient `i` in interval `k` is
#' `w = 1 / S*_i(t_k) = exp(H*_i(t_k))`, the inverse of the patient's
#' expected survival at the interval's midpoint `t_k`. The weight is held
#' constant within the interval, so that its weighted sums are sums of
#' whole patient-intervals (and any split of the patients gives the same
#' sums); the midpoint makes it the best constant weight for the interval's
#' person-time when the population hazard changes little within it, as it
#' does over intervals of a year or less. A patient who leaves before the
#' midpoint still has the weight at the midpoint: `H*` is continued
#' through the rate table past the exit, since expected survival is a
#' property of the patient's age and calendar time, defined by the table,
#' not by the follow-up.
#'
#' @section Estimators:
#' For interval `k` of length `L`, with `d` deaths, `c` censorings, `n`
#' patients at risk at its start, `e` entering within it, person-time `Y`
#' and expected deaths `E`, and the Pohar Perme sums `d_w` (weighted
#' deaths), `d_w2` (deaths weighted by `w^2`), `c_w`, `n_w`, `e_w`, `Y_w`,
#' `E_w`:
#' \describe{
#'   \item{hazard form (`"hazard"`, as popEpi's `surv.method = "hazard"`)}{
#'     interval survival `exp(-L d / Y)` (observed), `exp(-L (d - E) / Y)`
#'     (Ederer II) and `exp(-L (d_w - E_w) / Y_w)` (Pohar Perme); the
#'     variance of the cumulative hazard adds `L^2 d / Y^2` (observed,
#'     Ederer II) or `L^2 d_w2 / Y_w^2` (Pohar Perme).}
#'   \item{life-table form (`"lifetable"`)}{with the actuarial number at
#'     risk `n' = n + e / 2 - c / 2` and its weighted version
#'     `n'_w = n_w + e_w / 2 - c_w / 2`: interval survival `1 - d / n'`,
#'     `1 - (d - E) / n'` and `1 - (d_w - E_w) / n'_w`; the variance of the
#'     log of the cumulative survival adds Greenwood's `d / (n' (n' - d))`
#'     (observed, Ederer II) or `d_w2 / (n'_w (n'_w - d_w))` (Pohar
#'     Perme), which is Greenwood's term when every weight is 1.}
#' }
#' The cumulative estimates are products of the interval survivals; their
#' standard errors are those of the delta method, and the intervals are
#' log-log intervals at `conf.level` (none where the estimate is 1 or
#' more, or 0). An interval without person-time ends the estimates of its
#' group (`NA` from there on).
#'
#' @section Age standardisation:
#' With `standard`, the age at diagnosis (the `age` scale of `start` less
#' the time since diagnosis at entry) is cut into the groups 15-44, 45-54,
#' 55-64, 65-74 and 75 or more, which become the last `by` variable,
#' `agegroup`. The age-standardised estimate is the weighted mean of the
#' age groups' cumulative estimates, `sum(w_a S_a)`, with standard error
#' `sqrt(sum(w_a^2 SE_a^2))` and a log-log interval; a patient diagnosed
#' before age 15 is an error.
#'
#' @param time The length of follow-up from entry: a numeric vector of
#'   finite values `>= 0`, in the units of the rate table (years, usually).
#' @param start The time scales at entry: a named list or data frame of
#'   numeric vectors (one value per patient, or one for all), holding at
#'   least the scales of `rates` and, with late entry, the time since
#'   diagnosis at entry.
#' @param breaks The intervals of time since diagnosis: an increasing
#'   numeric vector of finite values (at least two), or a named list with
#'   one such vector (see Follow-up).
#' @param status The status at exit: logical or 0/1 (death or censoring),
#'   or a factor whose first level means censored (every other level is a
#'   death).
#' @param rates The population mortality table in long form, as
#'   [person_time()] takes it: columns named as scales of `start` (the lower
#'   bounds of their bands), grouping columns named as `by` or `rate_by`
#'   variables, and `rate`, deaths per person and unit of `time`.
#' @param by `NULL`, or the groups for which survival is estimated
#'   separately, as [person_time()] takes `by`.
#' @param rate_by `NULL`, or a named list (or data frame) of the patients'
#'   values for grouping columns of `rates` that are not `by` variables
#'   (sex, say, when survival is not wanted by sex).
#' @param standard `NULL`, or the age standard: `"ICSS1"`, `"ICSS2"`,
#'   `"ICSS3"`, or five weights for the age groups (see Age
#'   standardisation).
#' @param age The name of the scale of `start` that is attained age, used
#'   with `standard`.
#' @param conf.level The level of the confidence intervals.
#' @param na.rm If `TRUE`, patients with a missing value are left out; if
#'   `FALSE`, they are an error.
#' @param threads The most threads to use; by default [kelvo_threads()].
#'   Every thread count gives the same bits.
#'
#' @return An object of class `"kelvo_net_survival"`, a list with
#'   \describe{
#'     \item{`sums`}{a data frame, one row per group and interval: the
#'       groups, `start` and `end` of the interval, `n` (at risk at the
#'       start), `entered`, `events`, `censored`, `time` (person-time `Y`),
#'       `expected` (`E`) and the Pohar Perme sums `w_start`, `w_entered`,
#'       `w_events`, `w2_events`, `w_censored`, `w_time`, `w_expected`;}
#'     \item{`hazard`, `lifetable`}{data frames of the cumulative estimates
#'       at each interval's end, in that form: the groups, `start`, `end`,
#'       and for `surv_obs` (observed), `rel_e2` (Ederer II) and `net_pp`
#'       (Pohar Perme) the estimate and its `_se`, `_lower` and `_upper`;}
#'     \item{`standardised`}{with `standard` only: a list with `hazard` and
#'       `lifetable`, the age-standardised estimates by the other groups;}
#'     \item{`breaks`, `by`, `conf.level`, `weights`}{the intervals, the
#'       names of the groups, the level and the age weights;}
#'     \item{`report`}{the patients used, those with no follow-up (left
#'       out) and those without follow-up in the window.}
#'   }
#'
#' @references
#' Pohar Perme M, Stare J, Esteve J (2012). On estimation in relative
#' survival. Biometrics 68(1), 113-120.
#'
#' Ederer F, Heise H (1959). Instructions to IBM 650 programmers in
#' processing survival computations. Methodological note 10, End Results
#' Evaluation Section, National Cancer Institute.
#'
#' Corazziari I, Quinn M, Capocaccia R (2004). Standard cancer patient
#' population for age standardising survival ratios. European Journal of
#' Cancer 40(15), 2307-2316.
#'
#' @seealso [person_time()] for the person-time and expected counts by age
#'   and calendar time; [icss] for the age standards.
#' @examples
#' set.seed(1)
#' n <- 2000
#' patients <- data.frame(age = runif(n, 40, 90), year = runif(n, 2000, 2010),
#'                        sex = sample(c("f", "m"), n, replace = TRUE))
#' patients$years <- pmin(rexp(n, 0.15), 2015 - patients$year)
#' patients$died <- patients$years < 2015 - patients$year
#' # a population table by 1-year age, calendar year and sex
#' rates <- expand.grid(age = 0:110, year = 1990:2020, sex = c("f", "m"))
#' rates$rate <- exp(-10 + 0.09 * rates$age - 0.01 * (rates$year - 2000) +
#'                   0.3 * (rates$sex == "m"))
#' ns <- net_survival(patients$years, patients[c("age", "year")], breaks = seq(0, 5, 0.5),
#'                    status = patients$died, rates = rates,
#'                    rate_by = patients["sex"])
#' ns
#' summary(ns, times = c(1, 5))
#' # age-standardised 5-year net survival
#' std <- net_survival(patients$years, patients[c("age", "year")], breaks = seq(0, 5, 0.5),
#'                     status = patients$died, rates = rates,
#'                     rate_by = patients["sex"], standard = "ICSS1")
#' summary(std, times = 5)
#' @export
net_survival <- function(time, start, breaks, status, rates, by = NULL, rate_by = NULL, standard = NULL,
                         age = "age", conf.level = 0.95, na.rm = FALSE, threads = kelvo_threads()) {
  call <- sys.call()
  absent <- c(time = missing(time), start = missing(start), breaks = missing(breaks),
              status = missing(status), rates = missing(rates))
  if (any(absent)) {
    kelvo_abort(paste0(arg_text(names(absent)[absent][1]), " is missing, with no default."), call)
  }
  if (!is.logical(na.rm) || length(na.rm) != 1 || is.na(na.rm)) {
    kelvo_abort("`na.rm` must be TRUE or FALSE.", call)
  }
  conf.level <- ns_conf_level(conf.level, call)
  time <- ns_double(pt_time(time, call))
  n <- storage_length(time)
  start <- pt_scales(start, n, call)
  fu <- ns_breaks(breaks, names(start), call)
  status <- ns_status(status, n, call)
  threads <- check_threads(threads, call)
  scales <- setdiff(names(start), fu$scale)
  entry <- if (!is.na(fu$scale)) ns_double(start[[fu$scale]])
  if (!is.null(entry) && length(entry) == 1 && n != 1) entry <- rep(entry, n)
  by <- ns_by_list(by, call)
  weights <- NULL
  if (!is.null(standard)) {
    weights <- ns_standard_weights(standard, call)
    if ("agegroup" %in% names(by)) {
      kelvo_abort("`by` must not have a variable named \"agegroup\" with `standard`: that name is taken.", call)
    }
    by$agegroup <- ns_age_groups(start, age, entry, scales, n, call)
  }
  n_intervals <- length(fu$breaks) - 1
  groups <- pt_groups(by, n, n_intervals, character(0), call)
  rate_groups <- ns_rate_by(rate_by, n, names(groups$levels), call)
  by_levels <- c(if (!is.null(groups)) groups$levels, if (!is.null(rate_groups)) rate_groups$levels)
  lookup <- rate_lookup(rates, scales, if (is.null(by_levels)) list() else by_levels, call)
  n_groups <- if (is.null(groups)) 1L else as.integer(prod(groups$dim))
  n_rate_by <- if (is.null(rate_groups)) 1L else as.integer(prod(rate_groups$dim))
  table_scales <- lapply(scales[lookup$scales], function(s) ns_double(start[[s]]))

  res <- .Call(C_kelvo_net_survival,
               list(time, entry, status$data, groups$code, rate_groups$code, unname(table_scales)),
               list(fu$breaks, as.integer(status$levels), n_groups, n_rate_by),
               list(unname(lapply(lookup$breaks, as.double)), lookup$rate, as.integer(lookup$group_of)),
               as.integer(threads))
  if (is.null(res)) invokeRestart("abort")
  ns_check_report(res[[3]], na.rm, lookup, c(scales[lookup$scales]), fu$scale, call)
  new_net_survival(res, fu$breaks, groups, weights, conf.level, n)
}

ns_double <- function(x) if (is.double(x)) x else as.double(x)

ns_conf_level <- function(x, call) {
  if (!is_plain_numeric(x) || length(x) != 1 || is.na(x) || x <= 0 || x >= 1) {
    kelvo_abort("`conf.level` must be a number between 0 and 1, such as 0.95.", call)
  }
  as.double(x)
}

# The intervals of time since diagnosis, and the scale of `start` that
# holds the time since diagnosis at entry (NA: entry at diagnosis).
ns_breaks <- function(breaks, scales, call) {
  scale <- NA_character_
  if (is.list(breaks) && !is.object(breaks)) {
    if (length(breaks) != 1 || is.null(names(breaks)) || is.na(names(breaks)) || names(breaks) == "") {
      kelvo_abort("`breaks` must be a numeric vector or a named list with one grid, of time since diagnosis.",
                  call)
    }
    if (names(breaks) %in% scales) scale <- names(breaks)
    breaks <- breaks[[1]]
  }
  if (!is_plain_numeric(breaks) || length(attr(breaks, "dim", exact = TRUE)) > 1) {
    kelvo_abort(paste0("`breaks` must be a numeric vector of time since diagnosis, not ", type_text(breaks), "."),
                call)
  }
  breaks <- as.vector(breaks, "double")
  if (length(breaks) < 2) kelvo_abort("`breaks` must have at least two points: one interval.", call)
  bad <- which(!is.finite(breaks))
  if (length(bad) > 0) {
    kelvo_abort(paste0("`breaks` must be finite (intervals of finite length); breaks[", bad[1], "] is ",
                       breaks[bad[1]], "."), call)
  }
  if (breaks[1] < 0) kelvo_abort("`breaks` must start at 0 or later: time since diagnosis is not negative.", call)
  up <- which(diff(breaks) <= 0)
  if (length(up) > 0) {
    kelvo_abort(paste0("`breaks` must be increasing; breaks[", up[1] + 1, "] = ", number_text(breaks[up[1] + 1]),
                       " follows ", number_text(breaks[up[1]]), "."), call)
  }
  list(breaks = breaks, scale = scale)
}

# The status: every event level is a death.
ns_status <- function(status, n, call) {
  if (is.null(status)) kelvo_abort("`status` must say who died: logical, 0/1 or a factor, not NULL.", call)
  pt_status(status, n, call)
}

ns_by_list <- function(by, call) {
  if (is.null(by)) return(NULL)
  if (is.data.frame(by) || (is.list(by) && !is.object(by))) {
    if (length(by) > 0 && (is.null(names(by)) || any(is.na(names(by)) | names(by) == ""))) {
      kelvo_abort("`by` must be a named list or a data frame: every grouping vector needs a name.", call)
    }
    return(as.list(by))
  }
  list(group = by)
}

ns_rate_by <- function(rate_by, n, by_names, call) {
  if (is.null(rate_by)) return(NULL)
  if (!(is.data.frame(rate_by) || (is.list(rate_by) && !is.object(rate_by))) || length(rate_by) == 0 ||
      is.null(names(rate_by)) || any(is.na(names(rate_by)) | names(rate_by) == "")) {
    kelvo_abort(paste0("`rate_by` must be a named list or data frame of the patients' values for grouping ",
                       "columns of `rates`, not ", type_text(rate_by), "."), call)
  }
  clash <- intersect(names(rate_by), by_names)
  if (length(clash) > 0) {
    kelvo_abort(paste0("`rate_by` and `by` both have a variable named \"", clash[1], "\"; give it once."), call)
  }
  tryCatch(as_row_groups(as.list(rate_by), n, 1, call), kelvo_error = function(e) {
    message <- gsub("`by`", "`rate_by`", conditionMessage(e), fixed = TRUE)
    kelvo_abort(gsub("one value per row of `mark`", "one value per patient", message, fixed = TRUE), call)
  })
}

# The weights of the five age groups, summing to 1.
ns_standard_weights <- function(standard, call) {
  if (is.character(standard) && length(standard) == 1 && !is.na(standard)) {
    key <- toupper(standard)
    if (!key %in% c("ICSS1", "ICSS2", "ICSS3")) {
      kelvo_abort("`standard` must be \"ICSS1\", \"ICSS2\", \"ICSS3\" or five weights.", call)
    }
    w <- icss_weights[[key]]
  } else if (is_plain_numeric(standard) && length(standard) == 5 && all(is.finite(standard)) &&
             all(standard >= 0) && sum(standard) > 0) {
    w <- as.double(standard)
  } else {
    kelvo_abort("`standard` must be \"ICSS1\", \"ICSS2\", \"ICSS3\" or five finite weights >= 0.", call)
  }
  stats::setNames(w / sum(w), icss_age_labels)
}

icss_age_labels <- c("15-44", "45-54", "55-64", "65-74", "75+")

# The weights of the data set `icss` (see its help for the source), kept
# here too so that the code does not depend on how the data are installed.
icss_weights <- list(ICSS1 = c(0.07, 0.12, 0.23, 0.29, 0.29), ICSS2 = c(0.28, 0.17, 0.21, 0.20, 0.14),
                     ICSS3 = c(0.60, 0.10, 0.10, 0.10, 0.10))

# The age group at diagnosis of every patient, as a factor.
ns_age_groups <- function(start, age, entry, scales, n, call) {
  if (!is.character(age) || length(age) != 1 || is.na(age) || !age %in% scales) {
    kelvo_abort(paste0("`age` must name the scale of attained age in `start` (one of ",
                       paste(scales, collapse = ", "), ")."), call)
  }
  at_diagnosis <- start[[age]] - if (is.null(entry)) 0 else entry
  if (length(at_diagnosis) == 1) at_diagnosis <- rep(at_diagnosis, n)
  young <- which(at_diagnosis < 15)
  if (length(young) > 0) {
    kelvo_abort(paste0("`standard` covers ages 15 and over at diagnosis; ", length(young),
                       if (length(young) == 1) " patient is" else " patients are",
                       " younger (the first is patient ", young[1], ")."), call)
  }
  code <- findInterval(at_diagnosis, c(45, 55, 65, 75)) + 1L
  structure(code, levels = icss_age_labels, class = "factor")
}
