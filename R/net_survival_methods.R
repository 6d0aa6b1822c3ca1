#' Methods for net survival results
#'
#' `print()` shows the patients used and the cumulative estimates at the
#' ends of the intervals (at whole times when there are many); `summary()`
#' gives the estimates at chosen times; `as.data.frame()` one row per group
#' and interval with the sums and the estimates of one form; `plot()` the
#' survival curves with their confidence intervals.
#'
#' @param x,object A `"kelvo_net_survival"` result of [net_survival()].
#' @param method The form of the estimates: `"hazard"` (the default) or
#'   `"lifetable"`.
#' @param times For `summary()`: the times since diagnosis at which the
#'   cumulative estimates are wanted, each an interval's end (by default
#'   every whole time among them, or every end).
#' @param standardised For `summary()` and `as.data.frame()`: the
#'   age-standardised estimates (of a result with `standard`) in place of
#'   the groups' own.
#' @param what For `plot()`: which curves, any of `"observed"`,
#'   `"relative"` (Ederer II) and `"net"` (Pohar Perme).
#' @param conf.int For `plot()`: draw the confidence intervals.
#' @param digits The digits to print.
#' @param row.names,optional Not used (the methods' usual arguments).
#' @param ... Not used by `print()`, `summary()` and `as.data.frame()`
#'   (anything given is an error); passed on to [graphics::plot()] by
#'   `plot()`.
#' @return `print()` and `plot()`: `x`, invisibly. `summary()`: a data frame
#'   of class `"summary.kelvo_net_survival"`. `as.data.frame()`: a data
#'   frame.
#' @name net_survival_methods
NULL

ns_method <- function(method, call) choose_option(method, c("hazard", "lifetable"), "method", call)

ns_no_dots <- function(dots, call) {
  if (length(dots) > 0) {
    nms <- names(dots)
    what <- if (is.null(nms) || nms[1] == "") "an unnamed argument" else paste0("`", nms[1], "`")
    kelvo_abort(paste0("This method does not take ", what, "."), call)
  }
}

#' @rdname net_survival_methods
#' @export
as.data.frame.kelvo_net_survival <- function(x, row.names = NULL, optional = FALSE, method = c("hazard", "lifetable"),
                                             standardised = FALSE, ...) {
  call <- sys.call()
  ns_no_dots(list(...), call)
  method <- ns_method(method, call)
  if (isTRUE(standardised)) {
    if (is.null(x$standardised)) kelvo_abort("`x` has no age-standardised estimates: use `standard =`.", call)
    return(x$standardised[[method]])
  }
  keys <- c(x$by, "start", "end")
  cbind(x$sums, x[[method]][setdiff(names(x[[method]]), keys)])
}

#' @rdname net_survival_methods
#' @export
summary.kelvo_net_survival <- function(object, times = NULL, method = c("hazard", "lifetable"),
                                       standardised = !is.null(object$standardised), ...) {
  call <- sys.call()
  ns_no_dots(list(...), call)
  method <- ns_method(method, call)
  est <- if (standardised) {
    if (is.null(object$standardised)) kelvo_abort("`object` has no age-standardised estimates.", call)
    object$standardised[[method]]
  } else {
    object[[method]]
  }
  ends <- object$breaks[-1]
  if (is.null(times)) {
    whole <- ends[ends == round(ends)]
    times <- if (length(whole) > 0) whole else ends
  }
  if (!is_plain_numeric(times) || anyNA(times) || !all(times %in% ends)) {
    kelvo_abort(paste0("`times` must be ends of intervals of `breaks` (", number_text(ends[1]), ", ...); ",
                       "the estimates are cumulative at the intervals' ends."), call)
  }
  keep <- est$end %in% times
  by <- setdiff(if (standardised) setdiff(object$by, "agegroup") else object$by, character(0))
  out <- est[keep, c(by, "end", "surv_obs", "surv_obs_lower", "surv_obs_upper", "rel_e2", "rel_e2_lower",
                     "rel_e2_upper", "net_pp", "net_pp_se", "net_pp_lower", "net_pp_upper"), drop = FALSE]
  names(out)[names(out) == "end"] <- "time"
  rownames(out) <- NULL
  structure(out, class = c("summary.kelvo_net_survival", "data.frame"), method = method,
            standardised = standardised, conf.level = object$conf.level)
}

#' @rdname net_survival_methods
#' @export
print.summary.kelvo_net_survival <- function(x, digits = 4, ...) {
  cat(if (attr(x, "standardised")) "Age-standardised c" else "C", "umulative survival (", attr(x, "method"),
      " form, ", format(100 * attr(x, "conf.level")), "% log-log intervals):\n", sep = "")
  print(as.data.frame(unclass(x), stringsAsFactors = FALSE)[names(x)], digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname net_survival_methods
#' @export
print.kelvo_net_survival <- function(x, digits = 4, ...) {
  call <- sys.call()
  ns_no_dots(list(...), call)
  r <- x$report
  n_int <- length(x$breaks) - 1
  cat("Net survival: ", format(r[["patients"]], big.mark = ","), " patients, ", n_int, " intervals of time since ",
      "diagnosis from ", number_text(x$breaks[1]), " to ", number_text(x$breaks[n_int + 1]), sep = "")
  if (length(x$by) > 0) cat(", by ", paste(x$by, collapse = " x "), sep = "")
  cat(".\n")
  if (r[["no_follow_up"]] > 0) {
    cat(format(r[["no_follow_up"]], big.mark = ","), " patients with no follow-up left out.\n", sep = "")
  }
  if (r[["outside"]] > 0) {
    cat(format(r[["outside"]], big.mark = ","), " patients without follow-up in the intervals.\n", sep = "")
  }
  if (r[["left_out_missing"]] > 0) {
    cat(format(r[["left_out_missing"]], big.mark = ","), " patients with missing values left out.\n", sep = "")
  }
  # The estimates and the net survival's interval: summary() has them all.
  show <- function(s) {
    keep <- c(setdiff(names(s), names(s)[grepl("^(surv_obs|rel_e2|net_pp)", names(s))]), "surv_obs", "rel_e2",
              "net_pp", "net_pp_lower", "net_pp_upper")
    attrs <- attributes(s)[c("class", "method", "standardised", "conf.level")]
    s <- s[keep]
    attributes(s)[names(attrs)] <- attrs
    print(s, digits = digits)
  }
  show(summary(x, method = "hazard", standardised = FALSE))
  if (!is.null(x$standardised)) show(summary(x, method = "hazard", standardised = TRUE))
  invisible(x)
}

#' @rdname net_survival_methods
#' @export
plot.kelvo_net_survival <- function(x, method = c("hazard", "lifetable"), what = c("observed", "relative", "net"),
                                    conf.int = TRUE, standardised = FALSE, ...) {
  call <- sys.call()
  method <- ns_method(method, call)
  if (!is.character(what) || length(what) == 0 || !all(what %in% c("observed", "relative", "net"))) {
    kelvo_abort("`what` must be some of \"observed\", \"relative\" and \"net\".", call)
  }
  est <- if (isTRUE(standardised)) {
    if (is.null(x$standardised)) kelvo_abort("`x` has no age-standardised estimates: use `standard =`.", call)
    x$standardised[[method]]
  } else {
    x[[method]]
  }
  by <- if (isTRUE(standardised)) setdiff(x$by, "agegroup") else x$by
  group <- if (length(by) > 0) interaction(est[by], sep = ", ", lex.order = TRUE, drop = TRUE) else factor(rep("all", nrow(est)))
  columns <- c(observed = "surv_obs", relative = "rel_e2", net = "net_pp")[what]
  ltys <- c(observed = 3, relative = 2, net = 1)[what]
  colours <- grDevices::hcl.colors(max(2, nlevels(group)), "Dark 3")[seq_len(nlevels(group))]
  top <- max(1, unlist(lapply(columns, function(k) est[[paste0(k, if (conf.int) "_upper" else "")]])), na.rm = TRUE)
  graphics::plot(range(x$breaks), c(0, top), type = "n", xlab = "Time since diagnosis", ylab = "Cumulative survival",
                 ...)
  for (g in seq_len(nlevels(group))) {
    rows <- which(as.integer(group) == g)
    t <- c(x$breaks[1], est$end[rows])
    for (k in names(columns)) {
      col <- columns[[k]]
      if (conf.int) {
        lo <- c(1, est[[paste0(col, "_lower")]][rows])
        hi <- c(1, est[[paste0(col, "_upper")]][rows])
        ok <- !is.na(lo) & !is.na(hi)
        graphics::polygon(c(t[ok], rev(t[ok])), c(lo[ok], rev(hi[ok])), border = NA,
                          col = grDevices::adjustcolor(colours[g], alpha.f = 0.15))
      }
      graphics::lines(t, c(1, est[[col]][rows]), col = colours[g], lty = ltys[[k]], lwd = 2)
    }
  }
  legend_text <- c(if (nlevels(group) > 1) levels(group), c(observed = "observed", relative = "relative (Ederer II)",
                                                             net = "net (Pohar Perme)")[what])
  graphics::legend("bottomleft", legend = legend_text, bty = "n",
                   col = c(if (nlevels(group) > 1) colours, rep("grey20", length(what))),
                   lty = c(if (nlevels(group) > 1) rep(1, nlevels(group)), ltys), lwd = 2)
  invisible(x)
}
