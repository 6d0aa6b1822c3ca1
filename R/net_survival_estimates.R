# The native answer turned into the result of net_survival(): the
# patients' values are checked first (the kernel reports, R words the
# errors), then the sums become data frames and the estimates are computed
# from them.

ns_check_report <- function(report, na.rm, lookup, table_scales, fu_scale, call) {
  columns <- c("time", "start", if (is.na(fu_scale)) "start" else paste0("start$", fu_scale), "status", "by",
               "rate_by")
  bad <- report[8:13]
  if (any(bad > 0)) {
    k <- which(bad > 0)[1]
    what <- switch(k,
      "must be finite and >= 0", "must be finite", "must be finite and >= 0 (time since diagnosis at entry)",
      "must be FALSE/TRUE, 0/1 or a code of its levels"
    )
    arg <- if (k == 2) paste0("start$", table_scales[report[14]]) else columns[k]
    kelvo_abort(paste0(arg_text(arg), " ", what, "; patient ", format(bad[k], scientific = FALSE),
                       " has a value that is not."), call)
  }
  if (report[1] > 0 && !na.rm) {
    n <- report[1]
    where <- unique(columns[report[2:7] > 0])
    kelvo_abort(paste0(format(n, scientific = FALSE), if (n == 1) " patient has" else " patients have",
                       " a missing value (NA) in ", paste(arg_text(where), collapse = ", "),
                       "; remove ", if (n == 1) "it" else "them", " or use `na.rm = TRUE` to leave ",
                       if (n == 1) "it" else "them", " out."), call)
  }
  if (report[17] > 0) {
    group <- report[20]
    index <- if (report[19] < 0) NA else report[19] + lookup$group_of[group + 1] * prod(as.double(lengths(lookup$breaks)))
    refuse_missing_rate(lookup, index, report[17], report[18], call, group = group)
  }
  invisible()
}

ns_sum_names <- c("time", "expected", "w_start", "w_entered", "w_events", "w2_events", "w_censored", "w_time",
                  "w_expected")
ns_count_names <- c("n", "entered", "events", "censored")

# The groups' columns of a table of n_intervals rows per group, the first
# variable fastest among the groups.
ns_group_columns <- function(groups, n_intervals) {
  if (is.null(groups)) return(list())
  stride <- cumprod(c(1, groups$dim))
  g <- rep(seq_len(prod(groups$dim)) - 1, each = n_intervals)
  out <- lapply(seq_along(groups$levels), function(k) {
    lev <- groups$levels[[k]]
    factor(lev[(g %/% stride[k]) %% length(lev) + 1], levels = lev)
  })
  stats::setNames(out, names(groups$levels))
}

new_net_survival <- function(res, breaks, groups, weights, conf.level, n) {
  n_intervals <- length(breaks) - 1
  n_slots <- length(res[[2]]) / length(ns_count_names)
  counts <- matrix(res[[2]], nrow = length(ns_count_names))
  sums <- matrix(res[[1]], nrow = length(ns_sum_names))
  keys <- c(ns_group_columns(groups, n_intervals),
            list(start = rep(breaks[-length(breaks)], length.out = n_slots),
                 end = rep(breaks[-1], length.out = n_slots)))
  table <- c(keys, stats::setNames(lapply(seq_along(ns_count_names), function(k) counts[k, ]), ns_count_names),
             stats::setNames(lapply(seq_along(ns_sum_names), function(k) sums[k, ]), ns_sum_names))
  table <- as.data.frame(table, stringsAsFactors = FALSE, optional = TRUE)
  group_id <- rep(seq_len(n_slots / n_intervals), each = n_intervals)
  z <- stats::qnorm(1 - (1 - conf.level) / 2)
  out <- list(sums = table,
              hazard = cbind(table[names(keys)], ns_estimates(table, group_id, "hazard", z)),
              lifetable = cbind(table[names(keys)], ns_estimates(table, group_id, "lifetable", z)),
              breaks = breaks, by = names(groups$levels), conf.level = conf.level, weights = weights)
  if (!is.null(weights)) {
    out$standardised <- list(hazard = ns_standardise(out$hazard, out$by, weights, z),
                             lifetable = ns_standardise(out$lifetable, out$by, weights, z))
  }
  report <- res[[3]]
  out$report <- c(patients = n - report[1] - report[15] - report[16], no_follow_up = report[15],
                  outside = report[16], left_out_missing = report[1])
  structure(out, class = "kelvo_net_survival")
}

# Cumulative observed, Ederer II and Pohar Perme estimates of one form,
# with standard errors and log-log limits, group by group.
ns_estimates <- function(s, group_id, method, z) {
  len <- s$end - s$start
  if (method == "hazard") {
    log_p <- list(surv_obs = -len * s$events / s$time,
                  rel_e2 = -len * (s$events - s$expected) / s$time,
                  net_pp = -len * (s$w_events - s$w_expected) / s$w_time)
    var_step <- list(surv_obs = len^2 * s$events / s$time^2,
                     rel_e2 = len^2 * s$events / s$time^2,
                     net_pp = len^2 * s$w2_events / s$w_time^2)
  } else {
    n_eff <- s$n + s$entered / 2 - s$censored / 2
    nw_eff <- s$w_start + s$w_entered / 2 - s$w_censored / 2
    log_p <- list(surv_obs = log1p(-s$events / n_eff),
                  rel_e2 = log1p(-(s$events - s$expected) / n_eff),
                  net_pp = log1p(-(s$w_events - s$w_expected) / nw_eff))
    greenwood <- s$events / (n_eff * (n_eff - s$events))
    var_step <- list(surv_obs = greenwood, rel_e2 = greenwood,
                     net_pp = s$w2_events / (nw_eff * (nw_eff - s$w_events)))
  }
  out <- list()
  for (what in names(log_p)) {
    step <- log_p[[what]]
    step[is.na(step) | step == Inf] <- NA
    cum_log <- stats::ave(step, group_id, FUN = cumsum)
    var_log <- stats::ave(var_step[[what]], group_id, FUN = cumsum)
    var_log[!is.finite(var_log)] <- NA
    est <- exp(cum_log)
    se <- est * sqrt(var_log)
    limits <- loglog_limits(est, sqrt(var_log), z)
    out[[what]] <- est
    out[[paste0(what, "_se")]] <- se
    out[[paste0(what, "_lower")]] <- limits$lower
    out[[paste0(what, "_upper")]] <- limits$upper
  }
  as.data.frame(out)
}

# Log-log limits of a survival estimate S given the standard error of
# log(S): on log(-log(S)) the standard error is se_log / |log(S)|.
loglog_limits <- function(est, se_log, z) {
  h <- -log(est)
  ok <- !is.na(h) & is.finite(h) & h > 0 & !is.na(se_log)
  lower <- upper <- rep(NA_real_, length(est))
  spread <- z * se_log[ok] / h[ok]
  lower[ok] <- exp(-h[ok] * exp(spread))
  upper[ok] <- exp(-h[ok] * exp(-spread))
  list(lower = lower, upper = upper)
}

# The weighted mean over the age groups, by the other groups and interval.
ns_standardise <- function(est, by, weights, z) {
  others <- setdiff(by, "agegroup")
  w <- weights[as.character(est$agegroup)]
  key <- interaction(c(est[others], list(start = est$start)), drop = TRUE, lex.order = FALSE)
  first <- !duplicated(key)
  out <- est[first, c(others, "start", "end"), drop = FALSE]
  rownames(out) <- NULL
  at <- as.integer(key[first])
  for (what in c("surv_obs", "rel_e2", "net_pp")) {
    value <- as.vector(tapply(w * est[[what]], key, sum))[at]
    se <- sqrt(as.vector(tapply(w^2 * est[[paste0(what, "_se")]]^2, key, sum)))[at]
    limits <- loglog_limits(value, se / value, z)
    out[[what]] <- value
    out[[paste0(what, "_se")]] <- se
    out[[paste0(what, "_lower")]] <- limits$lower
    out[[paste0(what, "_upper")]] <- limits$upper
  }
  out
}
