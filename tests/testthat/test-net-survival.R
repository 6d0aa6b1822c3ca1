# net_survival(): the sums against a reference written from the
# definitions (exact cumulative hazard, weights at the midpoints), the
# estimators against their formulas, threads, and the refusals.

test_that("the sums match the split-row reference on random cohorts with late entry", {
  table <- ns_table()
  breaks <- c(0, 0.5, 1, 1.75, 2.5, 4, 6)
  for (seed in 1:3) {
    cohort <- ns_cohort(250, seed = seed)
    ns <- ns_call(cohort, breaks, table)
    ref <- ns_reference(cohort, breaks, table)
    for (col in names(ref)) {
      expect_lt(ns_max_rel_diff(ns$sums[[col]], ref[[col]]), 1e-10, label = paste(col, "seed", seed))
    }
    expect_identical(ns$sums$n, ref$n)
    expect_identical(ns$sums$events, ref$events)
    expect_equal(as.character(ns$sums$stage), rep(levels(cohort$stage), each = length(breaks) - 1))
    expect_identical(ns$sums$start, rep(breaks[-7], 2))
    # at risk at diagnosis: the patients who enter then, with follow-up
    expect_identical(sum(ns$sums$n[ns$sums$start == 0]), sum(cohort$time > 0 & cohort$fu == 0) + 0)
    expect_identical(ns$report[["no_follow_up"]], sum(cohort$time == 0) + 0)
  }
})

test_that("a window that starts after diagnosis and a constant scale give the reference sums", {
  table <- ns_table()
  cohort <- ns_cohort(200, seed = 7)
  cohort$year <- 1995
  breaks <- c(0.5, 1.25, 2, 3.5)
  ns <- net_survival(cohort$time, list(age = cohort$age, year = 1995, fu = cohort$fu), breaks = list(fu = breaks),
                     status = cohort$died, rates = table, by = list(stage = cohort$stage),
                     rate_by = list(sex = cohort$sex))
  ref <- ns_reference(cohort, breaks, table)
  for (col in names(ref)) expect_lt(ns_max_rel_diff(ns$sums[[col]], ref[[col]]), 1e-10, label = col)
  expect_gt(ns$report[["outside"]], 0)
})

test_that("the estimates follow their formulas in both forms", {
  table <- ns_table()
  cohort <- ns_cohort(300, seed = 4)
  breaks <- c(0, 0.5, 1, 1.75, 2.5, 4)
  ns <- ns_call(cohort, breaks, table, conf.level = 0.9)
  s <- ns$sums[ns$sums$stage == "local", ]
  len <- diff(breaks)
  h <- ns$hazard[ns$hazard$stage == "local", ]
  expect_equal(h$surv_obs, exp(-cumsum(len * s$events / s$time)), tolerance = 1e-12)
  expect_equal(h$rel_e2, exp(-cumsum(len * (s$events - s$expected) / s$time)), tolerance = 1e-12)
  expect_equal(h$net_pp, exp(-cumsum(len * (s$w_events - s$w_expected) / s$w_time)), tolerance = 1e-12)
  expect_equal(h$net_pp_se, h$net_pp * sqrt(cumsum(len^2 * s$w2_events / s$w_time^2)), tolerance = 1e-12)
  z <- qnorm(0.95)
  theta <- log(-log(h$net_pp))
  se_theta <- h$net_pp_se / (h$net_pp * abs(log(h$net_pp)))
  expect_equal(h$net_pp_lower, exp(-exp(theta + z * se_theta)), tolerance = 1e-12)
  expect_equal(h$net_pp_upper, exp(-exp(theta - z * se_theta)), tolerance = 1e-12)
  l <- ns$lifetable[ns$lifetable$stage == "local", ]
  n_eff <- s$n + s$entered / 2 - s$censored / 2
  nw_eff <- s$w_start + s$w_entered / 2 - s$w_censored / 2
  expect_equal(l$surv_obs, cumprod(1 - s$events / n_eff), tolerance = 1e-12)
  expect_equal(l$surv_obs_se, l$surv_obs * sqrt(cumsum(s$events / (n_eff * (n_eff - s$events)))),
               tolerance = 1e-12)
  expect_equal(l$rel_e2, cumprod(1 - (s$events - s$expected) / n_eff), tolerance = 1e-12)
  expect_equal(l$net_pp, cumprod(1 - (s$w_events - s$w_expected) / nw_eff), tolerance = 1e-12)
  expect_equal(l$net_pp_se, l$net_pp * sqrt(cumsum(s$w2_events / (nw_eff * (nw_eff - s$w_events)))),
               tolerance = 1e-12)
  df <- as.data.frame(ns, method = "lifetable")
  expect_identical(df$net_pp, ns$lifetable$net_pp)
  expect_identical(df$w_time, ns$sums$w_time)
})

test_that("every thread count gives the same bits", {
  table <- ns_table()
  cohort <- ns_cohort(30000, seed = 11)
  breaks <- seq(0, 6, 0.25)
  one <- ns_call(cohort, breaks, table, threads = 1)
  for (threads in c(2, 3, 8)) {
    expect_identical(ns_call(cohort, breaks, table, threads = threads), one, label = paste(threads, "threads"))
  }
})

test_that("age standardisation is the weighted mean of the age groups", {
  table <- ns_table()
  cohort <- ns_cohort(600, seed = 5)
  breaks <- c(0, 1, 2, 3)
  std <- ns_call(cohort, breaks, table, standard = "ICSS2", age = "age")
  expect_identical(std$by, c("stage", "agegroup"))
  w <- c(0.28, 0.17, 0.21, 0.20, 0.14)
  for (method in c("hazard", "lifetable")) {
    est <- std[[method]]
    st <- std$standardised[[method]]
    for (stage in levels(cohort$stage)) {
      rows <- est[est$stage == stage, ]
      expected <- vapply(breaks[-1], function(t) sum(w * rows$net_pp[rows$end == t]), 0)
      se <- vapply(breaks[-1], function(t) sqrt(sum(w^2 * rows$net_pp_se[rows$end == t]^2)), 0)
      expect_equal(st$net_pp[st$stage == stage], expected, tolerance = 1e-14)
      expect_equal(st$net_pp_se[st$stage == stage], se, tolerance = 1e-14)
    }
  }
  # the age groups are those of the age at diagnosis
  at_dx <- cohort$age - cohort$fu
  group <- cut(at_dx, c(15, 45, 55, 65, 75, Inf), right = FALSE)
  n0 <- std$sums[std$sums$start == 0, ]
  used <- cohort$time > 0 & cohort$fu == 0
  expect_identical(sum(n0$n[n0$agegroup == "75+"]), sum(used & group == "[75,Inf)") + 0)
  # own weights, and the ICSS as shipped
  own <- ns_call(cohort, breaks, table, standard = c(1, 1, 1, 1, 1))
  expect_equal(unname(own$weights), rep(0.2, 5))
  expect_equal(unname(std$weights), w)
})

test_that("the ICSS weights are those popEpi ships, in the five age groups", {
  shipped <- new.env()
  suppressWarnings(utils::data("icss", package = "kelvo", envir = shipped))
  if (exists("icss", shipped)) {
    expect_identical(shipped$icss$agegroup, factor(c("15-44", "45-54", "55-64", "65-74", "75+"),
                                                   levels = c("15-44", "45-54", "55-64", "65-74", "75+")))
    expect_identical(as.list(shipped$icss[-1]), kelvo:::icss_weights)
  }
  skip_if_not_installed("popEpi")
  popepi <- new.env()
  utils::data(list = "ICSS", package = "popEpi", envir = popepi)
  icss_pe <- as.data.frame(popepi$ICSS)
  group <- cut(icss_pe$age, c(15, 45, 55, 65, 75, Inf), right = FALSE)
  for (k in 1:3) {
    name <- paste0("ICSS", k)
    expect_equal(as.vector(tapply(icss_pe[[name]], group, sum)) / 1e5, kelvo:::icss_weights[[name]],
                 tolerance = 1e-12)
  }
})

test_that("popEpi's survtab() on sire and sibr: the same counts and observed survival, close relative and net survival", {
  skip_if_not_installed("popEpi")
  skip_if_not_installed("Epi")
  skip_if_not_installed("data.table")
  pe <- suppressPackageStartupMessages(asNamespace("popEpi"))
  epi <- suppressPackageStartupMessages(asNamespace("Epi"))
  popepi <- new.env()
  utils::data(list = c("sire", "sibr", "popmort"), package = "popEpi", envir = popepi)
  pm <- data.frame(popepi$popmort)
  names(pm) <- c("sex", "CAL", "AGE", "haz")
  rates <- data.frame(sex = pm$sex, year = pm$CAL, age = pm$AGE, rate = pm$haz)
  breaks <- seq(0, 5, 1 / 12)
  for (name in c("sire", "sibr")) {
    d <- popepi[[name]]
    d <- d[d$dg_date < d$ex_date, ]
    x <- epi$Lexis(entry = list(FUT = 0, AGE = dg_age, CAL = pe$get.yrs(dg_date)),
                    exit = list(CAL = pe$get.yrs(ex_date)), data = d,
                    exit.status = factor(status, levels = 0:2, labels = c("alive", "canD", "othD")),
                    merge = TRUE, notes = FALSE)
    ns <- net_survival(x$lex.dur, list(age = x$AGE, year = x$CAL), breaks = breaks,
                       status = x$lex.Xst != "alive", rates = rates, rate_by = list(sex = x$sex))
    # popEpi loses a death exactly at the window's end (5 years); kelvo
    # counts it in the last interval, as every exit on a break: the last
    # interval is compared apart.
    at_end <- sum(x$lex.dur == 5 & x$lex.Xst != "alive")
    inner <- seq_len(length(breaks) - 2)
    for (method in c("hazard", "lifetable")) {
      for (relsurv in c("e2", "pp")) {
        st <- suppressMessages(pe$survtab(FUT ~ 1, data = x, surv.type = "surv.rel", relsurv.method = relsurv,
                                               surv.method = method, pophaz = pm, breaks = list(FUT = breaks)))
        st <- as.data.frame(st)
        est <- ns[[method]]
        expect_equal(ns$sums$events, st$d + c(0 * inner, at_end))
        if (method == "lifetable") {
          expect_identical(ns$sums$n, as.double(st$n))
          expect_identical(ns$sums$censored, as.double(st$n.cens))
        } else {
          expect_lt(max(abs(ns$sums$time - st$pyrs)), 1e-9)
        }
        expect_lt(max(abs(est$surv_obs[inner] - st$surv.obs[inner])), 1e-12)
        if (relsurv == "e2") {
          expect_lt(max(abs(est$rel_e2[inner] - st$r.e2[inner])), 1e-4, label = paste(name, method, "Ederer II"))
        } else {
          expect_lt(max(abs(est$net_pp[inner] - st$r.pp[inner])), 5e-3, label = paste(name, method, "Pohar Perme"))
        }
      }
    }
    # Split along age and calendar time as well, popEpi's expected deaths
    # are the exact integral too.
    full <- suppressMessages(pe$survtab(FUT ~ 1, data = x, surv.type = "surv.rel", relsurv.method = "e2",
                                             surv.method = "hazard", pophaz = pm,
                                             breaks = list(FUT = breaks, AGE = c(-1, 0:100, 300),
                                                           CAL = c(1800, 1951:2013, 2100))))
    expect_lt(max(abs(ns$sums$expected - as.data.frame(full)$d.exp)), 1e-9)
  }
})

test_that("bad input is a kelvo_error naming the argument, and inputs are left as they were", {
  table <- ns_table()
  cohort <- ns_cohort(50, seed = 2)
  copy <- cohort
  table_copy <- table
  call <- function(...) {
    args <- list(time = cohort$time, start = cohort[c("age", "year", "fu")], breaks = list(fu = c(0, 1, 2)),
                 status = cohort$died, rates = table, rate_by = list(sex = cohort$sex))
    new <- list(...)
    args[names(new)] <- new
    do.call(net_survival, args)
  }
  bad_time <- cohort$time
  bad_time[3] <- -1
  na_time <- cohort$time
  na_time[5] <- NA
  bad_status <- as.numeric(cohort$died)
  bad_status[4] <- 2
  young <- cohort[c("age", "year", "fu")]
  young$age[7] <- 12
  cases <- list(
    list(list(time = bad_time), "`time` must be finite and >= 0; patient 3"),
    list(list(time = na_time), "1 patient has a missing value \\(NA\\) in `time`"),
    list(list(time = "a"), "`time` must be a numeric vector"),
    list(list(breaks = c(0, 2, 1)), "`breaks` must be increasing"),
    list(list(breaks = c(0, Inf)), "`breaks` must be finite"),
    list(list(breaks = list(a = 1:2, b = 1:3)), "`breaks` must be a numeric vector or a named list"),
    list(list(status = bad_status), "`status` must be FALSE/TRUE, 0/1"),
    list(list(status = NULL), "`status` must say who died"),
    list(list(rates = table[table$sex != "c", ]), "`rates` has no rows for sex \"c\""),
    list(list(rates = "x"), "`rates` must be a data frame"),
    list(list(rate_by = list(sex = cohort$sex[-1])), "`rate_by`"),
    list(list(rate_by = cohort$sex), "`rate_by` must be a named list"),
    list(list(conf.level = 95), "`conf.level` must be a number between 0 and 1"),
    list(list(standard = "ICSS9"), "`standard` must be"),
    list(list(standard = "ICSS1", start = young), "`standard` covers ages 15 and over"),
    list(list(standard = "ICSS1", age = "years"), "`age` must name the scale of attained age"),
    list(list(threads = 0), "`threads`")
  )
  for (case in cases) {
    expect_error(do.call(call, case[[1]]), case[[2]], class = "kelvo_error")
  }
  missing_rate <- table
  missing_rate$rate[missing_rate$sex == "a" & missing_rate$age == max(missing_rate$age)] <- NA
  old <- cohort
  old$age <- 99
  expect_error(net_survival(old$time, old[c("age", "year", "fu")], breaks = list(fu = c(0, 1, 2)),
                            status = old$died, rates = missing_rate, rate_by = list(sex = old$sex)),
               "`rates` has no rate for age \\[100.3, Inf\\)", class = "kelvo_error")
  expect_silent(call(time = na_time, na.rm = TRUE))
  expect_identical(cohort, copy)
  expect_identical(table, table_copy)
})

test_that("print, summary, as.data.frame and plot", {
  table <- ns_table()
  cohort <- ns_cohort(400, seed = 9)
  ns <- ns_call(cohort, c(0, 0.5, 1, 1.5, 2, 3), table, standard = "ICSS1")
  out <- capture.output(print(ns))
  expect_match(out[1], "Net survival: .* patients, 5 intervals of time since diagnosis from 0 to 3, by stage x agegroup")
  expect_true(any(grepl("Age-standardised", out)))
  s <- summary(ns, times = c(1, 3), method = "lifetable")
  expect_s3_class(s, "summary.kelvo_net_survival")
  expect_identical(sort(unique(s$time)), c(1, 3))
  expect_error(summary(ns, times = 1.2), "`times` must be ends of intervals", class = "kelvo_error")
  expect_error(summary(ns, per = 1), "does not take `per`", class = "kelvo_error")
  expect_identical(nrow(as.data.frame(ns)), nrow(ns$sums))
  expect_identical(as.data.frame(ns, standardised = TRUE), ns$standardised$hazard)
  # the pdf device: png's font threads would trouble the thread sanitizer
  grDevices::pdf(NULL)
  expect_identical(plot(ns, standardised = TRUE), ns)
  expect_identical(plot(ns, what = c("net", "observed"), conf.int = FALSE), ns)
  grDevices::dev.off()
  expect_error(plot(ns, what = "crude"), "`what` must be", class = "kelvo_error")
})

test_that("vectors R holds no pointer to are read by regions, and keep their internal form", {
  table <- ns_table()
  cohort <- ns_cohort(300, seed = 12)
  plain <- ns_call(cohort, c(0, 1, 2, 4), table)
  time <- region_vector(cohort$time)
  age <- region_vector(cohort$age)
  died <- region_vector(cohort$died)
  form <- lapply(list(time, age, died), internal_form)
  regions <- net_survival(time, list(age = age, year = cohort$year, fu = cohort$fu), breaks = list(fu = c(0, 1, 2, 4)),
                          status = died, rates = table, by = list(stage = cohort$stage),
                          rate_by = list(sex = cohort$sex))
  expect_identical(regions, plain)
  expect_gt(region_reads(), 0)
  expect_identical(lapply(list(time, age, died), internal_form), form)
})

test_that("a grouping column of the table is matched to `by` as well as to `rate_by`", {
  table <- ns_table()
  cohort <- ns_cohort(300, seed = 13)
  breaks <- c(0, 1, 2, 4)
  pooled <- net_survival(cohort$time, cohort[c("age", "year", "fu")], breaks = list(fu = breaks),
                         status = cohort$died, rates = table, rate_by = list(sex = cohort$sex))
  by_sex <- net_survival(cohort$time, cohort[c("age", "year", "fu")], breaks = list(fu = breaks),
                         status = cohort$died, rates = table, by = list(sex = cohort$sex))
  expect_identical(levels(by_sex$sums$sex), c("a", "b", "c"))
  for (col in c("n", "events", "censored", "time", "expected", "w_time", "w_expected", "w2_events")) {
    expect_equal(as.vector(tapply(by_sex$sums[[col]], by_sex$sums$start, sum)), pooled$sums[[col]],
                 tolerance = 1e-13, label = col)
  }
})
