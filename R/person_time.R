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
                        rates_event = NULL, open_ends = FALSE) {
  call <- sys.call()
  absent <- c(time = missing(time), start = missing(start), breaks = missing(breaks))
  if (any(absent)) {
    kelvo_abort(paste0(arg_text(names(absent)[absent][1]), " is missing, with no default."), call)
  }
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
  shape <- pt_shape(breaks, groups, status, open_ends)
  rates_event <- pt_rates_event(rates_event, rates, status, call)
  lookup <- if (!is.null(rates)) {
    rate_lookup(rates, names(breaks), if (is.null(groups)) list() else groups$levels, call)
  }
  init <- pt_init(init, breaks, shape, weights = !is.null(weights), rates = !is.null(rates),
                  rates_event = rates_event, call = call)
  threads <- check_threads(threads, call)

  res <- .Call("kelvo_person_time",
               list(time, unname(start), status$data, weights, groups$code),
               list(unname(breaks), status$levels, as.integer(shape$n_groups), shape$dim, shape$dimnames,
                    shape$event_dim, shape$event_dimnames, exact, !open_ends),
               init,
               if (!is.null(lookup)) {
                 list(as.integer(lookup$scales), unname(lookup$breaks), lookup$rate,
                      as.integer(lookup$group_of), as.integer(lookup$n_groups),
                      unname(lookup$lower), unname(lookup$upper))
               },
               threads, PACKAGE = "kelvo")
  res <- stop_if_refused(res, call)
  pt_check_report(res[[9]], na.rm, lookup, start, call)
  zero <- pt_count_sum(res[[9]][24], attr(init, "zero_time_events", exact = TRUE), call)

  new_person_time(breaks, res, shape, weights = !is.null(weights), rates = !is.null(rates), exact = exact,
                  rates_event = rates_event, zero_time_events = zero)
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
