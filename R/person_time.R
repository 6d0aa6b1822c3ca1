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
#' `[0, time[i])`. Each scale's cells follow the rule of [cell_sums()]: the
#' first cell takes everything below `breaks[[s]][2]`, cell `k` the range
#' `[breaks[[s]][k], breaks[[s]][k + 1])`, the last everything at or above
#' the last point. Follow-up is cut wherever some scale crosses one of its
#' points; each piece lies in one cell of every scale and adds its length
#' there, so that the person-time of all cells adds up to `sum(time)` (up to
#' the rounding of the pieces' lengths).
#'
#' The rules are those of [survival::pyears()]: an event counts in the cell
#' of the last piece of follow-up, that is, the cell of the exit point
#' approached from below (an exit exactly on a break counts in the cell
#' below it); a subject with zero follow-up adds no time and is not counted
#' in `subjects`, but its event counts in the cell of its start point.
#' `subjects` counts each subject once in every cell where it has follow-up
#' of positive length. When several scales cross a break at the same
#' instant, no piece of zero length is made: the follow-up goes on in the
#' cell beyond all of them.
#'
#' @section Expected counts:
#' With `rates`, a rate table in long form (one row per band of every scale
#' of the table and value of every grouping variable, with a column `rate`:
#' events per person and unit of `time`; see [as_rate_table()]), follow-up
#' is cut at the table's breaks as well, and each piece adds its length
#' times the rate of its rate cell to `expected`. The table's scale columns
#' hold the lower bounds of their bands and are named like scales of
#' `start`; its grouping columns are named like `by` variables and matched
#' by value. A subject whose follow-up passes through a rate cell without a
#' rate (a missing row, or `NA`) is an error naming the first such cell met
#' in subject order.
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
#'   finite values `>= 0`.
#' @param start The time scales: a named list or data frame of numeric
#'   vectors, each the value of its scale at entry, one value per subject or
#'   one value for all.
#' @param breaks A named list with a grid for every scale of `start` (the
#'   same names, in any order), each a sorted numeric vector of at least two
#'   points as [cell_sums()] takes `grid`.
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
#'   expected counts.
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
#'     \item{`exact`}{with `exact = TRUE` only: the exact state of the
#'       double sums, a named list.}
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
                        data = NULL, unit = c("years", "days"), dig.lab = 15) {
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
  time <- pt_time(time, call)
  n <- storage_length(time)
  start <- pt_scales(start, n, call)
  breaks <- pt_breaks(breaks, names(start), call)
  status <- pt_status(status, n, call)
  weights <- pt_weights(weights, n, call)
  n_cells <- prod(as.double(lengths(breaks)))
  groups <- pt_groups(by, n, n_cells, names(breaks), call)
  shape <- pt_labels(pt_shape(breaks, groups, status), breaks, dated, dig.lab, call)
  lookup <- if (!is.null(rates)) {
    rate_lookup(rates, names(breaks), if (is.null(groups)) list() else groups$levels, call)
  }
  init <- pt_init(init, breaks, shape, weights = !is.null(weights), rates = !is.null(rates), call = call)
  threads <- check_threads(threads, call)

  res <- .Call("kelvo_person_time",
               list(time, unname(start), status$data, weights, groups$code),
               list(unname(breaks), status$levels, as.integer(shape$n_groups), shape$dim, shape$dimnames,
                    shape$event_dim, shape$event_dimnames, exact,
                    if (is.null(dated)) 1 else dated$divisor),
               init,
               if (!is.null(lookup)) {
                 list(as.integer(lookup$scales), unname(lookup$breaks), lookup$rate,
                      as.integer(lookup$group_of), as.integer(lookup$n_groups))
               },
               threads, PACKAGE = "kelvo")
  res <- stop_if_refused(res, call)
  pt_check_report(res[[9]], na.rm, lookup, start, call)
  pt_dated_result(new_person_time(breaks, res, weights = !is.null(weights), rates = !is.null(rates),
                                  exact = exact), dated, unit)
}

# The parts of the entry point's answer, in the result's order.
new_person_time <- function(breaks, res, weights, rates, exact) {
  out <- list(breaks = breaks, time = res[[1]], events = res[[6]], subjects = res[[7]])
  if (weights) {
    out$weighted_time <- res[[2]]
    out$weighted_events <- res[[5]]
  }
  if (rates) {
    out$expected <- res[[3]]
    if (weights) out$weighted_expected <- res[[4]]
  }
  if (exact) {
    keep <- c(time = 1, weighted_time = 2, weighted_events = 5, expected = 3, weighted_expected = 4)
    keep <- keep[names(keep) %in% names(out)]
    out$exact <- lapply(keep, function(k) res[[8]][[k]])
  }
  structure(out, class = "kelvo_person_time")
}
