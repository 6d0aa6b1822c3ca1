#' Person-time, events and expected counts per cell from follow-up records
#'
#' `person_time()` takes one record per subject (the time scales' values at
#' entry, the length of follow-up, and what happened at exit) and sums the
#' follow-up time, the events and the subjects into the cells of the crossed
#' grids of every time scale, per group, without making split rows: the
#' cost is one pass over the subjects plus their pieces of follow-up, and
#' the memory is that of the result.
#'
#' @section Follow-up and cells:
#' Every time scale advances with follow-up at the same rate: subject `i`
#' is at `start$age[i] + u` on scale `age` after follow-up `u`, for `u` in
#' `[0, time[i])`. The breaks of every scale are the study window: a scale
#' with breaks `b` has the cells `[b[k], b[k + 1])`, `k = 1, ...,
#' length(b) - 1`, and follow-up below `b[1]` or at or above the last break
#' is in no cell. `-Inf` and `Inf` may end the breaks, for open bands
#' ("[90,Inf)"). Follow-up is cut wherever some scale crosses one of its
#' breaks; each piece inside the window lies in one cell of every scale and
#' adds its length there, so that the person-time of all cells and the
#' person-time outside add up to `sum(time)` (up to the rounding of the
#' pieces' lengths).
#'
#' What fell outside the window is reported, as [survival::pyears()]
#' reports its `offtable`, in the element `outside`: per group, the
#' person-time outside (of each subject, the follow-up before it enters the
#' window and after it leaves it, one term each), the events whose exit is
#' outside (per event type), the subjects with follow-up of positive length
#' outside and, with weights, the weighted time and events. Its sums are
#' added in subject order, or exactly with `exact = TRUE`, as the cells'
#' are.
#'
#' With `open_ends = TRUE`, the cells are those of [cell_sums()] instead:
#' the first cell takes everything below `breaks[[s]][2]`, cell `k` the
#' range `[breaks[[s]][k], breaks[[s]][k + 1])`, the last everything at or
#' above the last point, and nothing is outside.
#'
#' The rules are those of [survival::pyears()]: an event counts in the cell
#' of the last piece of follow-up, that is, the cell of the exit point
#' approached from below (an exit exactly on a break counts in the cell
#' below it); a subject with zero follow-up adds no time and is not counted
#' in `subjects`, but its event counts in the cell of its start point
#' (`zero_time_events` counts these events, and `print()` says how many
#' there are).
#' `subjects` counts each subject once in every cell where it has follow-up
#' of positive length. When several scales cross a break at the same
#' instant, no piece of zero length is made: the follow-up goes on in the
#' cell beyond all of them.
#'
#' @section Dates:
#' `time`, the scales of `start`, the `breaks` and the scale columns of
#' `rates` may be dates (`Date`, `POSIXct`) or durations (`difftime`):
#' \itemize{
#'   \item a scale whose value at entry is a date (`period = entry`) is a
#'     calendar scale; its breaks are dates, or whole years meaning
#'     1 January (`2000:2020`), and are exact: a death on 2016-01-01 counts
#'     in the period that starts on 2016-01-01;
#'   \item any other scale is a duration: an age from a date of birth
#'     (`age = entry - birth`, a `difftime`), an age at entry in years
#'     (numbers), time since entry (`0`); its breaks are numbers of years or
#'     `difftime`s;
#'   \item `time` is the exit date (follow-up runs from the first calendar
#'     scale of `start` to it), a `difftime`, or years.
#' }
#' A date is a day, and stands for its middle (12:00): a subject who enters
#' on day `e` and leaves on day `x` is followed for `x - e` days, from noon
#' to noon, so that person-time is exit minus entry, an exit is never on a
#' calendar break, and an event counts in the period of its date. A
#' `POSIXct` is the instant it holds (1 January of a break year is 00:00 in
#' its time zone). Ages and follow-up in years use years of 365.25 days, as
#' survival's, Epi's and popEpi's conventions do, and so does the age on a
#' scale from a date of birth: the age of 40 is reached 14610 days after
#' birth. An exit exactly on an age break counts below it, the rule of
#' numeric scales. Such calls are worked out in days, where dates and day
#' counts are exact; person-time is reported in `unit` (years by default;
#' `unit = "days"` gives the day counts), and the result keeps it
#' (`x$unit`) and its breaks as dates (calendar scales) and years (other
#' scales). Without dates, numbers are taken as they are and `unit` only
#' names their unit.
#'
#' @section Records in a data frame:
#' With `data`, the arguments `time`, `start`, `status`, `weights` and `by`
#' are read from its columns, so that a registry file becomes a table in
#' one call: `person_time(exit, list(age = entry - birth, period = entry),
#' breaks, status = status, by = sex, data = registry)`. Each takes either
#' bare column names and expressions of them, evaluated among the columns
#' (and then in the calling environment), as in [with()], [subset()] and
#' Epi's `Lexis()`: what a reader of the call expects, and the way to write
#' an age from a date of birth without computing a column; or strings
#' naming columns (`time = "exit"`, `start = c(age = "age", period =
#' "entry")`, `by = c("sex", "region")`), for code that holds column names
#' in variables. A character value all of whose elements are column names
#' is taken as names. A `by` vector given without a name is named after its
#' expression, as [table()] names its dimensions: `by = sex` and `by =
#' cohort$sex` give a dimension `sex`, `by = list(sex, region)` two.
#'
#' @section Expected counts:
#' With `rates`, a rate table in long form (one row per band of every scale
#' of the table and value of every grouping variable, with a column `rate`:
#' events per person and unit of `time`; see [as_rate_table()]), follow-up
#' is cut at the table's breaks as well, and each piece adds its length
#' times the rate of its rate cell to `expected`. The table's scale columns
#' hold the lower bounds of their bands and are named like scales of
#' `start`; its grouping columns are named like `by` variables and matched
#' by value. A band runs from its lower bound to the next; the last band
#' ends where the table says (see `ends` in [as_rate_table()]; `Inf` for a
#' last band open above, as the "100+" row of a life table), else after the
#' width that the other bands share (a table of 1-year ages ends one year
#' after its last row). Follow-up of positive length in the window outside
#' what the table covers is an error naming the scale, the range covered,
#' the first subject met in subject order and how many subjects are
#' affected; so is follow-up through a rate cell without a rate (a missing
#' row, or `NA`). Follow-up outside the window needs no rate.
#'
#' The rates describe one kind of event. With a factor `status` of several
#' event types, `rates_event` names the type (or the types) they are the
#' rates of; the ratios of [summary()][summary.kelvo_person_time()],
#' `plot(what = "smr")` and the column `observed` of
#' [as.data.frame()][as.data.frame.kelvo_person_time()] set the events of
#' those types against `expected`.
#'
#' @section Order of the sums, chunks and threads:
#' With `exact = FALSE`, each cell's double sums are the terms added in
#' subject order (a subject's pieces in follow-up order) onto the running
#' value, `init`'s value first. The terms are: the piece's length `len`
#' (`time`); `weight * len` (`weighted_time`); the weight
#' (`weighted_events`); `len * rate` (`expected`) and `(weight * len) *
#' rate` (`weighted_expected`). So the subjects can be given in chunks
#' chained through `init`, with the same bits as one call. With
#' `exact = TRUE` every double sum is the exact sum of its terms (each term
#' rounded once), rounded once: any order and any partition of the
#' subjects, merged with [combine_cells()], gives the same bits, and the
#' result carries the exact state (element `exact`). Every thread count
#' gives the same bits in both cases. Counts follow R's integer arithmetic:
#' a count beyond R's integer range becomes `NA`, with a warning.
#'
#' @param time The length of follow-up of each subject: a numeric vector of
#'   finite values `>= 0`, a `difftime`, or the exit dates (`Date` or
#'   `POSIXct`; see the section on dates).
#' @param start The time scales: a named list or data frame of numeric
#'   vectors, dates or `difftime`s, each the value of its scale at entry,
#'   one value per subject or one value for all.
#' @param breaks A named list with a grid for every scale of `start` (the
#'   same names, in any order), each a sorted vector of at least two points
#'   as [cell_sums()] takes `grid`: numbers, or for a calendar scale dates
#'   or whole years.
#' @param status `NULL` (no events), a logical or 0/1 numeric vector (an
#'   event at exit, or censoring), or a factor whose first level means
#'   censored and every other level is an event type.
#' @param weights `NULL`, or one finite weight per subject: the result then
#'   also holds weighted person-time and weighted events.
#' @param by `NULL`, or the groups of the subjects, as in [cell_sums()]: a
#'   factor, character, integer or logical vector, or a named list or data
#'   frame of them, crossed.
#' @param init `NULL`, or an earlier `"kelvo_person_time"` result with the
#'   same breaks, groups, event types, weights and expected counts, onto
#'   which the new sums are added.
#' @param exact If `TRUE`, the double sums are exact sums rounded once (see
#'   the section on order).
#' @param na.rm If `TRUE`, subjects with a missing value (`NA` or `NaN`) in
#'   `time`, `start`, `status`, `weights` or `by` are left out; if `FALSE`,
#'   they are an error.
#' @param threads The most threads to use; by default [kelvo_threads()].
#' @param rates `NULL`, or a rate table (a data frame in long form) for
#'   expected counts; its rates are per person and `unit` of time, and its
#'   columns of a calendar scale may hold dates or years.
#' @param data `NULL`, or a data frame (or tibble or data.table) of the
#'   subjects' records, whose columns `time`, `start`, `status`, `weights`
#'   and `by` name (see the section on records).
#' @param unit The unit of the person-time: `"years"` (365.25 days) or
#'   `"days"`. With dates, the sums are reported in it; without, it names the
#'   unit of the numbers given. Kept in the result as `unit`.
#' @param dig.lab The significant digits of the breaks in the cells' labels
#'   (as [cut()]'s `dig.lab`, 1 to 15): each break is written as R prints
#'   that number alone at these digits, with digits added where neighbouring
#'   breaks would read alike. The default, 15, shows every break as
#'   `as.character()` does (`"1990"`, `"0.125"`, `"17.5"`), never rounded
#'   into another number. Calendar scales are labelled with years where
#'   every break is 1 January, with dates otherwise.
#' @param rates_event With `rates` and a factor `status`: the event type, or
#'   the event types, that the rates are rates of (levels of `status` other
#'   than the first). Required when `status` has several event types; with
#'   one, it is that one.
#' @param open_ends If `TRUE`, the first and last cells of every scale are
#'   open (they take everything below the second break and at or above the
#'   last one) and nothing is outside; if `FALSE` (the default), the breaks
#'   are the study window.
#'
#' @return An object of class `"kelvo_person_time"`, a list with
#'   \describe{
#'     \item{`breaks`}{the grids, named by scale, in the order of `start`;}
#'     \item{`time`}{a double array with one dimension per scale and then
#'       one per `by` variable, named, with the cells' labels as
#'       [cell_sums()] writes them;}
#'     \item{`events`}{an integer array of the same shape (with a factor
#'       `status`, one more dimension `event`, one slice per event type);}
#'     \item{`subjects`}{an integer array of the shape of `time`: the
#'       subjects with follow-up in each cell;}
#'     \item{`weighted_time`, `weighted_events`}{with `weights` only;}
#'     \item{`expected`, `weighted_expected`}{with `rates` only (the
#'       weighted one with `weights` too);}
#'     \item{`outside`}{unless `open_ends`: what fell outside the window, a
#'       list of `time`, `events` (per event type with a factor `status`),
#'       `subjects` and, with weights, `weighted_time` and `weighted_events`,
#'       each per group (arrays over the `by` variables); with
#'       `exact = TRUE` also their exact state `exact`;}
#'     \item{`zero_time_events`}{the number of events of subjects with zero
#'       follow-up, counted in their start cells;}
#'     \item{`rates_event`}{with `rates` and a factor `status`: the event
#'       types that `expected` is for;}
#'     \item{`exact`}{with `exact = TRUE` only: the exact state of the
#'       double sums, a named list;}
#'     \item{`unit`}{the unit of the person-time, `"years"` or `"days"`.}
#'   }
#'
#' @section Speed and memory:
#' The subjects' columns are read where they lie and never copied (a
#' single factor `by` and a factor or logical `status` by their codes); the
#' R memory allocated is that of the result (crossed `by` variables cost
#' one integer per subject).
#'
#' @seealso [cell_sums()]; [combine_cells()] to merge results computed
#'   apart; [as_rate_table()] for rate tables.
#' @examples
#' # A registry: dates of birth, entry and exit, vital status and sex
#' registry <- data.frame(
#'   birth = as.Date(c("1948-03-12", "1955-11-02", "1962-07-30", "1940-01-15")),
#'   entry = as.Date(c("2005-06-01", "2008-01-15", "2012-09-10", "2003-02-01")),
#'   exit = as.Date(c("2016-01-01", "2020-12-31", "2015-04-22", "2011-08-09")),
#'   status = c(1, 0, 1, 1), sex = c("f", "m", "f", "m")
#' )
#' # person-years by 5-year age band x calendar period x sex, in one call
#' py <- person_time(exit, list(age = entry - birth, period = entry),
#'                   breaks = list(age = seq(40, 80, 5), period = seq(2000, 2020, 5)),
#'                   status = status, by = sex, data = registry)
#' py
#' py$time[, , "f"]
#' # by calendar year: the death on 2016-01-01 counts in 2016
#' yearly <- person_time(exit, list(period = entry), list(period = 2000:2021),
#'                       status = status, data = registry)
#' yearly$events[c("[2015,2016)", "[2016,2017)")]
#' # in days: exactly the day counts
#' sum(person_time(exit, list(period = entry), list(period = 2000:2021),
#'                 data = registry, unit = "days")$time) ==
#'   sum(registry$exit - registry$entry)
#'
#' # Three subjects: age and calendar year at entry, years of follow-up
#' cohort <- data.frame(age = c(40.5, 52, 61.2), year = c(1995.2, 1999, 2003.5),
#'                      years = c(8.3, 2, 0.5), died = c(TRUE, FALSE, TRUE),
#'                      sex = c("f", "m", "f"))
#' pt <- person_time(cohort$years, cohort[c("age", "year")],
#'                   breaks = list(age = seq(40, 70, 10), year = c(1990, 2000, 2010)),
#'                   status = cohort$died, by = cohort$sex)
#' pt$time
#' pt$events
#' sum(pt$time) == sum(cohort$years)
#'
#' # The same sums from two chunks of subjects
#' first <- person_time(cohort$years[1:2], cohort[1:2, c("age", "year")],
#'                      breaks = pt$breaks, status = cohort$died[1:2],
#'                      by = factor(cohort$sex[1:2], c("f", "m")))
#' both <- person_time(cohort$years[3], cohort[3, c("age", "year")],
#'                     breaks = pt$breaks, status = cohort$died[3],
#'                     by = factor(cohort$sex[3], c("f", "m")), init = first)
#' identical(both$time, pt$time)
#'
#' # Expected counts from a rate table by age band and sex
#' rates <- expand.grid(age = c(40, 50, 60), sex = c("f", "m"), stringsAsFactors = FALSE)
#' rates$rate <- c(0.002, 0.005, 0.012, 0.003, 0.008, 0.020)
#' person_time(cohort$years, cohort[c("age", "year")],
#'             breaks = list(age = seq(40, 70, 10), year = c(1990, 2000, 2010)),
#'             status = cohort$died, by = list(sex = cohort$sex), rates = rates)$expected
#' @export
person_time <- function(time, start, breaks, status = NULL, weights = NULL, by = NULL, init = NULL,
                        exact = FALSE, na.rm = FALSE, threads = kelvo_threads(), rates = NULL,
                        rates_event = NULL, open_ends = FALSE, data = NULL, unit = c("years", "days"),
                        dig.lab = 15) {
  call <- sys.call()
  absent <- c(time = missing(time), start = missing(start), breaks = missing(breaks))
  if (any(absent)) {
    kelvo_abort(paste0(arg_text(names(absent)[absent][1]), " is missing, with no default."), call)
  }
  if (!is.null(data)) {
    values <- pt_data_values(data, list(time = substitute(time), start = substitute(start),
                                        status = substitute(status), weights = substitute(weights),
                                        by = substitute(by)), parent.frame(), call)
    time <- values$time
    start <- values$start
    status <- values$status
    weights <- values$weights
    by <- values$by
  } else {
    by <- pt_named_by(by, substitute(by))
  }
  unit <- check_unit(unit, call)
  dig.lab <- check_dig_lab(dig.lab, call)
  dated <- pt_dates(time, start, breaks, unit, call)
  if (!is.null(dated)) {
    time <- dated$time
    start <- dated$start
    breaks <- dated$breaks
  }
  rates <- pt_dated_rates(rates, dated, names(start), call)
  init <- pt_dated_init(init, dated, unit, call)
  if (!is.logical(na.rm) || length(na.rm) != 1 || is.na(na.rm)) {
    kelvo_abort("`na.rm` must be TRUE or FALSE.", call)
  }
  check_exact_flag(exact, call)
  if (!is.logical(open_ends) || length(open_ends) != 1 || is.na(open_ends)) {
    kelvo_abort("`open_ends` must be TRUE or FALSE.", call)
  }
  time <- pt_time(time, call)
  n <- storage_length(time)
  start <- pt_scales(start, n, call)
  breaks <- pt_breaks(breaks, names(start), call)
  status <- pt_status(status, n, call)
  weights <- pt_weights(weights, n, call)
  n_cells <- prod(as.double(lengths(breaks) - !open_ends))
  groups <- pt_groups(by, n, n_cells, names(breaks), call)
  shape <- pt_labels(pt_shape(breaks, groups, status, open_ends), breaks, dated, dig.lab, call)
  rates_event <- pt_rates_event(rates_event, rates, status, call)
  lookup <- if (!is.null(rates)) {
    rate_lookup(rates, names(breaks), if (is.null(groups)) list() else groups$levels, call)
  }
  init <- pt_init(init, breaks, shape, weights = !is.null(weights), rates = !is.null(rates),
                  rates_event = rates_event, call = call)
  threads <- check_threads(threads, call)

  res <- raised_from(.Call(C_kelvo_person_time,
               list(time, unname(start), status$data, weights, groups$code),
               list(unname(breaks), status$levels, as.integer(shape$n_groups), shape$dim, shape$dimnames,
                    shape$event_dim, shape$event_dimnames, exact, !open_ends,
                    if (is.null(dated)) 1 else dated$divisor),
               init,
               if (!is.null(lookup)) {
                 list(as.integer(lookup$scales), unname(lookup$breaks), lookup$rate,
                      as.integer(lookup$group_of), as.integer(lookup$n_groups),
                      unname(lookup$lower), unname(lookup$upper))
               },
               threads), call)
  pt_check_report(res[[9]], na.rm, lookup, start, call)
  zero <- pt_count_sum(res[[9]][24], attr(init, "zero_time_events", exact = TRUE), call)

  result <- new_person_time(breaks, res, shape, weights = !is.null(weights), rates = !is.null(rates),
                            exact = exact, rates_event = rates_event, zero_time_events = zero)
  pt_dated_result(result, dated, unit)
}

# The parts of the entry point's answer, in the result's order.
new_person_time <- function(breaks, res, shape, weights, rates, exact, rates_event, zero_time_events) {
  out <- list(breaks = breaks, time = res[[1]], events = res[[6]], subjects = res[[7]])
  if (weights) {
    out$weighted_time <- res[[2]]
    out$weighted_events <- res[[5]]
  }
  if (rates) {
    out$expected <- res[[3]]
    if (weights) out$weighted_expected <- res[[4]]
  }
  if (!is.null(res[[10]])) out$outside <- new_outside(res[[10]], shape, weights, exact)
  out$zero_time_events <- zero_time_events
  if (!is.null(rates_event)) out$rates_event <- rates_event

  if (exact) {
    keep <- c(time = 1, weighted_time = 2, weighted_events = 5, expected = 3, weighted_expected = 4)
    keep <- keep[names(keep) %in% names(out)]
    out$exact <- lapply(keep, function(k) res[[8]][[k]])
  }
  structure(out, class = "kelvo_person_time")
}
