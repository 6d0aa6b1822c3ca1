#' A mortality table of q_x or m_x as a long rate table
#'
#' Turns a mortality table given as probabilities of death `q_x` (the
#' chance of dying within a band of age of one who enters it alive, as life
#' tables and actuarial tables print them) or as central death rates `m_x`,
#' by age and any other scales and groups, into the long rate table that
#' [as_rate_table()] produces and the `rates` argument of [person_time()]
#' takes: the table's columns as they are, the column of `q` or `m` replaced
#' by `rate`, the hazard per unit of time.
#'
#' The conversion assumes a constant force of mortality within each band:
#' over a band of width `n` (1 year in a complete table, 5 in an abridged
#' one), `q = 1 - exp(-n * rate)`, so `rate = -log(1 - q) / n`; and the
#' central rate of a constant force is that force, so `rate = m`. With
#' `per = "day"` the rates are per day (divided by 365.25), for follow-up
#' and scales in days.
#'
#' A `q` of 1 (the last, open band of a life table: everybody dies there)
#' has no finite constant force; give that band's `m` instead, or leave the
#' row out. `q` must be `>= 0` and `< 1`, `m` `>= 0` and finite; `NA` is
#' not taken in either (leave out the rows that have no value).
#'
#' @param x A data frame: one row per band of the table, columns holding
#'   the lower bounds of the scales' bands (named like the scales of
#'   [person_time()]), grouping columns (named like its `by` variables) and
#'   one column of `q` or of `m` values.
#' @param q,m The name of the column of probabilities of death, or of
#'   central death rates: give one of them. When both are `NULL`, the column
#'   `qx` or `q` (probabilities) or `mx` or `m` (rates) is taken, whichever
#'   the table has.
#' @param width The width of the bands of age over which each `q` applies,
#'   in years: one number for all rows, or one per row (`5` for the bands of
#'   an abridged table). Not used with `m`.
#' @param per `"year"` (the default): rates per year; `"day"`: per day.
#'
#' @return A data frame of the columns of `x`, with `rate` in place of the
#'   `q` or `m` column.
#' @seealso [as_rate_table()], [person_time()]
#' @examples
#' # a table of q by age and sex, as actuarial tables print them
#' qx <- data.frame(age = rep(60:64, 2), sex = rep(c("female", "male"), each = 5),
#'                  qx = c(0.0061, 0.0066, 0.0072, 0.0079, 0.0087,
#'                         0.0102, 0.0112, 0.0123, 0.0135, 0.0149))
#' rates <- life_table_rates(qx)
#' rates
#' # the same rates give q back
#' all.equal(1 - exp(-rates$rate), qx$qx)
#' @export
life_table_rates <- function(x, q = NULL, m = NULL, width = 1, per = c("year", "day")) {
  call <- sys.call()
  per <- choose_option(per, c("year", "day"), "per", call)
  if (!is.data.frame(x)) {
    kelvo_abort(paste0("`x` must be a data frame with a column of q or m values, not ", type_text(x), "."),
                call)
  }
  column <- life_table_column(x, q, m, call)
  if ("rate" %in% setdiff(names(x), column$name)) {
    kelvo_abort(paste0("`x` must not have a column `rate` besides `", column$name, "`, the one converted."),
                call)
  }
  values <- x[[column$name]]
  what <- paste0("`x$", column$name, "`")
  if (!is_plain_numeric(values) || is.object(values)) {
    kelvo_abort(paste0(what, " must be numeric, not ", type_text(values), "."), call)
  }
  values <- as.vector(values, "double")
  if (column$kind == "q") {
    bad <- which(is.na(values) | values < 0 | values >= 1)
    if (length(bad) > 0) {
      kelvo_abort(paste0(what, " must hold probabilities of death >= 0 and < 1; row ", bad[1], " is ",
                         number_text(values[bad[1]]),
                         if (!is.na(values[bad[1]]) && values[bad[1]] >= 1) {
                           " (a band where everybody dies has no finite rate: give its m, or leave it out)"
                         }, "."), call)
    }
    width <- life_table_width(width, length(values), call)
    rate <- -log1p(-values) / width
  } else {
    bad <- which(is.na(values) | values < 0 | !is.finite(values))
    if (length(bad) > 0) {
      kelvo_abort(paste0(what, " must hold central death rates, finite and >= 0; row ", bad[1], " is ",
                         number_text(values[bad[1]]), "."), call)
    }
    rate <- values
  }
  if (per == "day") rate <- rate / 365.25
  out <- x
  out[[column$name]] <- rate
  names(out)[names(out) == column$name] <- "rate"
  out
}

# The column of q or m values, by name, and which of the two it holds.
life_table_column <- function(x, q, m, call) {
  given <- c(q = !is.null(q), m = !is.null(m))
  if (all(given)) kelvo_abort("Give one of `q` and `m`, not both.", call)
  if (!any(given)) {
    found <- intersect(c("qx", "q", "mx", "m"), names(x))
    if (length(found) != 1) {
      kelvo_abort(paste0("`x` must have one column `qx`, `q`, `mx` or `m`, or `q =` or `m =` must name ",
                         "the column", if (length(found) > 1) paste0("; it has ", paste0("`", found, "`", collapse = " and ")),
                         "."), call)
    }
    return(list(name = found, kind = if (startsWith(found, "q")) "q" else "m"))
  }
  kind <- names(given)[given]
  name <- if (given[["q"]]) q else m
  if (!is.character(name) || length(name) != 1 || is.na(name) || !name %in% names(x)) {
    kelvo_abort(paste0(arg_text(kind), " must name a column of `x` (its columns are ",
                       paste0("`", names(x), "`", collapse = ", "), ")."), call)
  }
  list(name = name, kind = kind)
}

life_table_width <- function(width, n, call) {
  if (!is_plain_numeric(width) || !length(width) %in% c(1, n) || anyNA(width) ||
      any(!is.finite(width) | width <= 0)) {
    kelvo_abort(paste0("`width` must be one positive width in years, or one per row of `x` (", n, ")."),
                call)
  }
  as.vector(width, "double")
}
