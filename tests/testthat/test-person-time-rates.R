# Expected counts of person_time(rates =, open_ends = TRUE ): agreement with survival::pyears()
# and with follow-up split into rows in plain R, the refusals of rate tables,
# and the rules every sum of person_time() keeps (init, exact, threads).

# Follow-up split at the union of the result's and the table's breaks, one
# piece at a time: each piece adds its length to its cell of the result and
# length x rate to the cell's expected count; the event goes to the cell of
# the last piece (of the start point without follow-up). `rate_of(cell, i)`
# is the rate of subject i in the table cell `cell` (one index per table
# scale, by the cell rule).
split_reference <- function(time, start, breaks, status, group, n_groups, table_breaks, rate_of,
                            weight = rep(1, length(time))) {
  scales <- names(breaks)
  dims <- c(lengths(breaks), n_groups)
  time_sum <- expected <- weighted_expected <- array(0, dims)
  events <- array(0L, dims)
  cell_of <- function(values, grids) {
    vapply(seq_along(grids), function(k) max(1L, findInterval(values[k], grids[[k]])), 1L)
  }
  table_scales <- match(names(table_breaks), scales)
  for (i in seq_along(time)) {
    v0 <- vapply(start, function(s) s[i], 1)
    cuts <- 0
    for (k in seq_along(scales)) {
      t <- c(breaks[[k]], table_breaks[[scales[k]]]) - v0[k]
      cuts <- c(cuts, t[t > 0 & t < time[i]])
    }
    cuts <- sort(unique(c(cuts, time[i])))
    for (p in seq_len(length(cuts) - 1)) {
      mid <- v0 + (cuts[p] + cuts[p + 1]) / 2
      at <- matrix(c(cell_of(mid, breaks), group[i]), 1)
      len <- cuts[p + 1] - cuts[p]
      time_sum[at] <- time_sum[at] + len
      rate <- rate_of(cell_of(mid[table_scales], table_breaks), i)
      expected[at] <- expected[at] + len * rate
      weighted_expected[at] <- weighted_expected[at] + weight[i] * len * rate
    }
    if (status[i] == 1) {
      exit <- if (time[i] > 0) v0 + (cuts[length(cuts) - 1] + time[i]) / 2 else v0
      at <- matrix(c(cell_of(exit, breaks), group[i]), 1)
      events[at] <- events[at] + 1L
    }
  }
  list(time = time_sum, events = events, expected = expected, weighted_expected = weighted_expected)
}

# A random cohort in days: entry ages 20-80 years, entry dates 1980-2010 (as
# days since 1970-01-01), follow-up with a mean of 8 years, some without
# follow-up, some leaving exactly on a break of the rate table.
random_cohort <- function(n, table_breaks) {
  yr <- 365.25
  cohort <- data.frame(age = runif(n, 20 * yr, 80 * yr), period = runif(n, 10 * yr, 40 * yr),
                       time = rexp(n, 1 / (8 * yr)), status = rbinom(n, 1, 0.3),
                       sex = factor(sample(c("female", "male"), n, replace = TRUE)))
  cohort$time[seq_len(n %/% 20)] <- 0
  on_break <- n %/% 20 + seq_len(n %/% 20)
  cohort$time[on_break] <- table_breaks$age[40] - cohort$age[on_break]
  cohort$time[cohort$time < 0] <- 1
  cohort
}

# A survival rate table (per day, ages and dates in days) with breaks that
# differ from the result's, and the same rates in the long form.
random_ratetable <- function(table_breaks) {
  dims <- c(length(table_breaks$age), 2, length(table_breaks$period))
  rt <- array(runif(prod(dims), 0, 2e-4), dims,
              list(age = seq_len(dims[1]), sex = c("female", "male"), period = seq_len(dims[3])))
  attr(rt, "type") <- c(2, 1, 2)
  attr(rt, "cutpoints") <- list(table_breaks$age, NULL, table_breaks$period)
  class(rt) <- "ratetable"
  rt
}

open_breaks <- function(b) c(-1e300, b[-1], 1e300)

test_that("expected counts per cell are pyears()'s and the split rows', with late entry and other breaks", {
  skip_if_not_installed("survival")
  set.seed(17)
  yr <- 365.25
  for (trial in 1:4) {
    table_breaks <- list(age = (seq(25, 95) + runif(1)) * yr, period = (seq(12, 45, by = 2) + runif(1)) * yr)
    rt <- random_ratetable(table_breaks)
    cohort <- random_cohort(c(50, 200, 400, 800)[trial], table_breaks)
    breaks <- list(age = sort(c(0, runif(4, 30, 80))) * yr, period = c(0, 15, 22.3, 30) * yr)
    fit <- person_time(cohort$time, start = cohort[c("age", "period")], breaks = breaks,
                       status = cohort$status, by = list(sex = cohort$sex), rates = as_rate_table(rt), open_ends = TRUE)
    py <- suppressWarnings(survival::pyears(
      survival::Surv(time, status) ~ survival::tcut(age, open_breaks(breaks$age)) +
        survival::tcut(period, open_breaks(breaks$period)) + sex,
      data = cohort, rmap = list(age = age, period = period, sex = sex), ratetable = rt, scale = 1))
    total <- sum(py$expected)
    expect_lt(max(abs(as.vector(fit$expected) - as.vector(py$expected))), 1e-12 * total)
    expect_identical(dim(fit$expected), dim(fit$time))
    expect_identical(dimnames(fit$expected), dimnames(fit$time))
    ref <- split_reference(cohort$time, cohort[c("age", "period")], breaks, cohort$status,
                           as.integer(cohort$sex), 2, table_breaks,
                           function(cell, i) unclass(rt)[cell[1], as.integer(cohort$sex[i]), cell[2]])
    expect_lt(max(abs(as.vector(fit$expected) - as.vector(ref$expected))), 1e-12 * total)
    expect_identical(as.vector(fit$events), as.vector(ref$events))
  }
})

test_that("a table with fewer scales and groups than the result applies to all of them", {
  set.seed(18)
  yr <- 365.25
  table_breaks <- list(age = c(10, 45, 50.5, 70) * yr)
  table <- data.frame(age = table_breaks$age, rate = c(1e-5, 3e-5, 0, 9e-5))
  table <- as_rate_table(table, starts = list(age = -Inf), ends = list(age = Inf))
  cohort <- random_cohort(300, list(age = seq(0, 100, length.out = 60) * yr))
  breaks <- list(age = c(0, 40, 60) * yr, period = c(0, 20, 30) * yr, duration = c(0, 2 * yr))
  start <- list(age = cohort$age, period = cohort$period, duration = 0)
  amount <- rlnorm(nrow(cohort), 10, 1)
  fit <- person_time(cohort$time, start = start, breaks = breaks, status = cohort$status, weights = amount,
                     by = list(sex = cohort$sex), rates = table, open_ends = TRUE)
  ref <- split_reference(cohort$time, lapply(start, rep_len, nrow(cohort)), breaks, cohort$status,
                         as.integer(cohort$sex), 2, table_breaks, function(cell, i) table$rate[cell], amount)
  expect_lt(max(abs(as.vector(fit$expected) - as.vector(ref$expected))), 1e-12 * sum(ref$expected))
  expect_lt(max(abs(as.vector(fit$weighted_expected) - as.vector(ref$weighted_expected))),
            1e-12 * sum(ref$weighted_expected))
  # the same counts in years: rates per year, every scale and the time in years
  in_years <- person_time(cohort$time / yr, start = lapply(start, function(s) s / yr),
                          breaks = lapply(breaks, function(b) b / yr), status = cohort$status,
                          by = list(sex = cohort$sex),
                          rates = as_rate_table(data.frame(age = table$age / yr, rate = table$rate * yr),
                                                starts = list(age = -Inf), ends = list(age = Inf)),
                          open_ends = TRUE)
  expect_equal(as.vector(in_years$expected), as.vector(fit$expected), tolerance = 1e-12)
})

test_that("follow-up through a cell without a rate is refused naming the first cell and the subjects", {
  table <- expand.grid(age = c(0, 50, 60, 90), sex = c("female", "male"), stringsAsFactors = FALSE)
  table$rate <- 0.01
  table <- as_rate_table(table, ends = list(age = Inf))
  cohort <- data.frame(age = c(40, 55, 58, 30, 95, 59.5), time = c(5, 2, 10, 40, 3, 0),
                       sex = c("male", "male", "female", "female", "male", "female"))
  call_with <- function(rates, rows = seq_len(nrow(cohort))) {
    person_time(cohort$time[rows], start = list(age = cohort$age[rows]), breaks = list(age = c(0, 50)),
                by = list(sex = cohort$sex[rows]), rates = rates, open_ends = TRUE)
  }
  expect_silent(call_with(table))
  no_rate <- table
  no_rate$rate[table$age == 50 & table$sex == "female"] <- NA
  # subjects 3 and 4 pass through [50, 60) as women; subject 6 is there
  # without follow-up
  expect_error(call_with(no_rate), paste0("`rates` has no rate for age [50, 60), sex \"female\", where the ",
                                          "follow-up of subject 3 passes; 2 subjects have"),
               fixed = TRUE, class = "kelvo_error")
  missing_row <- table[!(table$age == 90 & table$sex == "male"), ]
  # a missing row is a cell without a rate; past 90 only subject 5 goes
  expect_error(call_with(missing_row), "no rate for age [90, Inf), sex \"male\", where the follow-up of subject 5",
               fixed = TRUE, class = "kelvo_error")
  expect_error(call_with(missing_row), "1 subject has", fixed = TRUE, class = "kelvo_error")
  # cells without a rate that no follow-up passes through are fine
  expect_silent(call_with(missing_row, rows = 1:4))
  expect_silent(call_with(no_rate, rows = c(1, 2, 5, 6)))
  # a group the table has no rows for
  expect_error(call_with(table[table$sex == "male", ]),
               "`rates` has no rows for sex \"female\", where the follow-up of subject 3",
               fixed = TRUE, class = "kelvo_error")
  only_others <- data.frame(sex = "other", rate = 0.01)
  expect_error(call_with(only_others), "`rates` has no rows for sex \"male\", where the follow-up of subject 1",
               fixed = TRUE, class = "kelvo_error")
  expect_silent(call_with(only_others, rows = 6))
  expect_error(call_with(rbind(table, table[3, ])), "one row per rate cell; rows 3 and 9",
               class = "kelvo_error")
  expect_error(call_with(cbind(table, region = "n")), "`rates` has a column \"region\"", class = "kelvo_error")
})

test_that("init continues with expected counts only when both calls have rates", {
  set.seed(19)
  table <- as_rate_table(data.frame(age = c(0, 50, 70), rate = c(0.01, 0.02, 0.05)), ends = list(age = Inf))
  cohort <- data.frame(age = runif(200, 30, 80), time = rexp(200, 1 / 10), status = rbinom(200, 1, 0.2))
  part <- function(rows, init = NULL, rates = table, ...) {
    person_time(cohort$time[rows], start = list(age = cohort$age[rows]), breaks = list(age = c(0, 40, 60)),
                status = cohort$status[rows], rates = rates, init = init, ..., open_ends = TRUE)
  }
  whole <- part(1:200)
  expect_true(same_bits(part(101:200, init = part(1:100)), whole))
  expect_error(part(101:200, init = part(1:100, rates = NULL)),
               "`init` has no expected counts, but `rates` is given", fixed = TRUE, class = "kelvo_error")
  expect_error(part(101:200, init = part(1:100), rates = NULL),
               "`init` has expected counts, but `rates` is NULL", fixed = TRUE, class = "kelvo_error")
  expect_null(part(1:200, rates = NULL)$expected)
})

test_that("expected counts are the same bits on every thread count, and exact ones for any split", {
  set.seed(20)
  n <- 3000
  yr <- 1
  table <- expand.grid(age = 20:95, period = 1990:2020, sex = c("female", "male"))
  table$rate <- exp(-9 + 0.08 * table$age) * ifelse(table$sex == "male", 1.4, 1)
  table <- as_rate_table(table, ends = list(age = Inf, period = Inf))
  cohort <- data.frame(age = runif(n, 30, 80), period = runif(n, 1990, 2010), time = rexp(n, 1 / 8),
                       status = rbinom(n, 1, 0.2), amount = rlnorm(n, 10, 2),
                       sex = factor(sample(c("female", "male"), n, replace = TRUE)))
  run <- function(rows, threads = 1, exact = FALSE, init = NULL) {
    person_time(cohort$time[rows], start = cohort[rows, c("age", "period")],
                breaks = list(age = seq(30, 90, by = 7.5), period = c(1990, 2000, 2005)),
                status = cohort$status[rows], weights = cohort$amount[rows],
                by = list(sex = cohort$sex[rows]), rates = table, exact = exact, threads = threads,
                init = init, open_ends = TRUE)
  }
  one <- run(seq_len(n))
  expect_false(is.null(one$weighted_expected))
  for (threads in c(2, 4, 7, 16)) expect_true(same_bits(run(seq_len(n), threads), one), label = threads)
  exact <- run(seq_len(n), exact = TRUE)
  expect_equal(exact$expected, one$expected, tolerance = 1e-13)
  expect_true(all(c("expected", "weighted_expected") %in% names(exact$exact)))
  shuffled <- sample(n)
  cut <- sort(sample(n, 2))
  chunks <- list(shuffled[1:cut[1]], shuffled[(cut[1] + 1):cut[2]], shuffled[(cut[2] + 1):n])
  chained <- NULL
  for (rows in rev(chunks)) chained <- run(rows, 3, TRUE, init = chained)
  expect_true(same_bits(chained, exact))
  parts <- combine_cells(run(chunks[[2]], exact = TRUE), run(chunks[[3]], 2, TRUE), run(chunks[[1]], exact = TRUE))
  expect_true(same_bits(parts, exact))
  expect_true(same_bits(run(seq_len(n), 5, TRUE), exact))
})

test_that("survexp.us read as calendar dates gives pyears()'s expected counts with its dates as a date table", {
  skip_if_not_installed("survival")
  set.seed(21)
  n <- 300
  yr <- 365.25
  # entry dates from 1930 (before the table) to 2020 (after it), ages up to
  # 115 years: the first and last bands reach beyond the table's cut points
  cohort <- data.frame(age = runif(n, 0, 115 * yr), entry = as.Date("1930-01-01") + runif(n, 0, 90 * yr),
                       time = rexp(n, 1 / (10 * yr)), status = rbinom(n, 1, 0.5),
                       sex = factor(sample(c("male", "female"), n, replace = TRUE), levels = c("male", "female")))
  us_dates <- survival::survexp.us
  attr(us_dates, "type") <- c(2, 1, 3)
  py <- suppressWarnings(survival::pyears(survival::Surv(time, status) ~ sex, data = cohort,
                                          rmap = list(age = age, sex = sex, year = entry),
                                          ratetable = us_dates, scale = 1))
  fit <- person_time(cohort$time, start = list(age = cohort$age, year = as.numeric(cohort$entry)),
                     breaks = list(age = c(0, 1e6), year = c(-1e6, 1e6)), by = list(sex = cohort$sex),
                     rates = as_rate_table(survival::survexp.us, us_date = "calendar"), open_ends = TRUE)
  expect_lt(max(abs(apply(fit$expected, 3, sum) - as.vector(py$expected))), 1e-12 * sum(py$expected))
})

# An experience study: policies entering at ages 30-60, leaving by death,
# lapse or maturity (after 20 years) or still in force at the end.
insurance_fixture <- function(n = 2000, seed = 31) {
  set.seed(seed)
  age <- runif(n, 30, 60)
  term <- 20
  death <- rexp(n, 0.01)
  lapse <- rexp(n, 0.06)
  study_end <- runif(n, 0, 25)
  time <- pmin(death, lapse, term, study_end)
  reason <- ifelse(time == death, "death", ifelse(time == lapse, "lapse",
                                                  ifelse(time == term, "maturity", "inforce")))
  list(age = age, time = time, amount = rlnorm(n, 11, 1),
       reason = factor(reason, levels = c("inforce", "death", "lapse", "maturity")))
}

insurance_table <- function() {
  table <- data.frame(age = 20:99)
  table$rate <- 5e-4 * exp(0.09 * (table$age - 20))
  table
}

# The expected deaths of the follow-up in [from, to) of age, from the
# rates of the 1-year bands, subject by subject.
expected_by_hand <- function(age, time, table, from, to) {
  total <- 0
  for (i in seq_along(age)) {
    lo <- max(age[i], from)
    hi <- min(age[i] + time[i], to)
    if (hi <= lo) next
    for (a in floor(lo):ceiling(hi)) {
      overlap <- min(hi, a + 1) - max(lo, a)
      if (overlap > 0) total <- total + overlap * table$rate[table$age == a]
    }
  }
  total
}

test_that("rates of deaths set deaths alone against expected: the A/E of an experience study", {
  p <- insurance_fixture()
  table <- insurance_table()
  breaks <- list(age = seq(40, 80, 10))
  e <- expect_kelvo_error(person_time(p$time, list(age = p$age), breaks, status = p$reason, rates = table),
                          "status", "person_time")
  expect_match(conditionMessage(e), "3 event types (\"death\", \"lapse\", \"maturity\")", fixed = TRUE)
  expect_match(conditionMessage(e), "`rates_event`", fixed = TRUE)
  expect_error(person_time(p$time, list(age = p$age), breaks, status = p$reason, rates = table,
                           rates_event = "dead"),
               "`rates_event` names \"dead\", which is not an event type of `status`; its event types are",
               fixed = TRUE, class = "kelvo_error")
  expect_error(person_time(p$time, list(age = p$age), breaks, status = p$reason == "death", rates = table,
                           rates_event = "death"), "`rates_event` must be NULL", class = "kelvo_error")
  pt <- person_time(p$time, list(age = p$age), breaks, status = p$reason, weights = p$amount, rates = table,
                    rates_event = "death")
  expect_identical(pt$rates_event, "death")
  deaths <- sum(p$reason == "death" & p$age + p$time >= 40 & p$age + p$time <= 80)
  expected <- expected_by_hand(p$age, p$time, table, 40, 80)
  expect_equal(sum(pt$expected), expected, tolerance = 1e-12)
  s <- summary(pt)
  overall <- s[s$level == "overall", ]
  expect_identical(overall$events, as.double(deaths))
  expect_equal(overall$ratio, deaths / expected, tolerance = 1e-12)
  expect_identical(c(overall$ratio_lower, overall$ratio_upper),
                   stats::poisson.test(deaths, overall$expected)$conf.int[1:2])
  all_events <- sum(pt$events)
  expect_gt(all_events, 3 * deaths)
  expect_equal(overall$weighted_ratio, sum(pt$weighted_events[, "death"]) / sum(pt$weighted_expected))
  df <- as.data.frame(pt)
  expect_identical(df$observed, df$events_death)
  expect_identical(df$weighted_observed, df$weighted_events_death)
  # per type: the ratio on the deaths' rows only
  each <- summary(pt, event_types = "each")
  expect_equal(each$ratio[each$level == "overall" & each$event == "death"], deaths / expected, tolerance = 1e-12)
  expect_true(all(is.na(each$ratio[each$event != "death"])))
  # plot(what = "smr") draws deaths over expected, and refuses other types
  ratio <- kelvo:::plot_ratios(pt, kelvo:::person_time_layout(pt), "smr", 1L, NULL, FALSE, NULL)
  expect_equal(as.vector(ratio), as.vector(pt$events[, "death"] / pt$expected))
  expect_error(plot(pt, what = "smr", event = "lapse"), "`event` must be NULL for observed / expected",
               class = "kelvo_error")
  # a set of types, and one type that is the only one
  both <- person_time(p$time, list(age = p$age), breaks, status = p$reason, rates = table,
                      rates_event = c("lapse", "death"))
  expect_identical(both$rates_event, c("death", "lapse"))
  expect_identical(summary(both)$events[1], as.double(sum(both$events[, c("death", "lapse")])))
  one <- droplevels(factor(ifelse(p$reason == "death", "death", "inforce"), levels = c("inforce", "death")))
  expect_identical(person_time(p$time, list(age = p$age), breaks, status = one, rates = table)$rates_event,
                   "death")
  # init and combine_cells() keep to one set of types
  expect_error(person_time(p$time, list(age = p$age), breaks, status = p$reason, rates = table,
                           rates_event = "lapse", init = both),
               "`init` has expected counts for other event types", class = "kelvo_error")
  expect_error(combine_cells(pt, person_time(p$time, list(age = p$age), breaks, status = p$reason,
                                             weights = p$amount, rates = table, rates_event = "lapse")),
               "`..2` has expected counts for other event types", class = "kelvo_error")
})

test_that("follow-up outside what a rate table covers is an error naming the scale, the range and the subjects", {
  table <- data.frame(age = 40:60, rate = 0.01)
  uncovered <- function(...) conditionMessage(condition_of(person_time(...)))
  # a table of ages 40 to 60 ends at 61; follow-up at 80 is beyond it
  m <- uncovered(c(5, 30, 10, 25), list(age = c(41, 55, 50, 45)), list(age = c(40, 90)), rates = table)
  expect_match(m, paste0("`rates` covers age in [40, 61) only, and the follow-up of subject 2 runs from 55 ",
                         "to 85 on age, above that; 2 subjects have follow-up outside what `rates` covers."),
               fixed = TRUE)
  # below the first band
  m <- uncovered(c(5, 30), list(age = c(35, 45)), list(age = c(30, 60)), rates = table)
  expect_match(m, "the follow-up of subject 1 runs from 35 to 40 on age, below that; 1 subject has", fixed = TRUE)
  expect_match(m, "as_rate_table(rates, starts = list(age = -Inf))", fixed = TRUE)
  # only the follow-up in the window needs rates, and only of positive length
  expect_silent(person_time(c(5, 30, 0), list(age = c(35, 45, 70)), list(age = c(40, 61)), rates = table))
  # a last band open above covers everything above
  open <- as_rate_table(table, ends = list(age = Inf))
  expect_silent(person_time(c(5, 30), list(age = c(41, 55)), list(age = c(40, 90)), rates = open))
  # a table in days against follow-up in years has no rate for it
  days <- data.frame(year = as.numeric(as.Date(c("2000-01-01", "2001-01-01", "2002-01-01"))), rate = 1e-4)
  m <- uncovered(c(1, 2), list(year = c(2000.2, 2000.5)), list(year = c(2000, 2003)),
                 rates = as_rate_table(days, ends = list(year = Inf)))
  expect_match(m, "`rates` covers year in [10957, Inf) only", fixed = TRUE)
  # bands of different widths must say where the last one ends; so must one band
  uneven <- data.frame(age = c(40, 45, 60), rate = 0.01)
  expect_error(person_time(1, list(age = 50), list(age = c(40, 70)), rates = uneven),
               "`rates` has bands of different widths on age (from 5 to 15): say where its last band ends",
               fixed = TRUE, class = "kelvo_error")
  expect_silent(person_time(1, list(age = 50), list(age = c(40, 70)),
                            rates = as_rate_table(uneven, ends = list(age = 75))))
  expect_error(person_time(1, list(age = 50), list(age = c(40, 70)),
                           rates = as_rate_table(uneven, ends = list(age = 60))),
               "ends its last band on age at 60, which is not above that band's lower bound 60",
               class = "kelvo_error")
  expect_error(person_time(1, list(age = 50), list(age = c(40, 70)), rates = data.frame(age = 40, rate = 1)),
               "`rates` has one band on age (from 40)", fixed = TRUE, class = "kelvo_error")
  expect_error(person_time(1, list(age = 50), list(age = c(40, 70)),
                           rates = as_rate_table(data.frame(age = 40, sex = "f", rate = 1), ends = list(sex = 1)),
                           by = list(sex = "f")),
               "says where its last band ends on \"sex\", which is no time scale", class = "kelvo_error")
  expect_error(person_time(1, list(age = 50), list(age = c(40, 70)),
                           rates = as_rate_table(table, starts = list(age = 45))),
               "starts its first band on age at 45, above that band's lower bound 40", class = "kelvo_error")
})

test_that("survival's tables keep pyears()'s expected counts in a study window", {
  skip_if_not_installed("survival")
  yr <- 365.25
  d <- survival::mgus2
  d <- data.frame(time = d$futime * 30.4375, status = d$death, age = d$age * yr,
                  year = as.numeric(as.Date(paste0(d$dxyr, "-07-01"))), sex = factor(d$sex, c("M", "F")))
  levels(d$sex) <- c("male", "female")
  breaks <- list(age = c(40, 60, 70, 80, 90) * yr, year = as.numeric(as.Date(c("1975-01-01", "1990-01-01",
                                                                               "2005-01-01"))))
  us <- survival::survexp.us
  attr(us, "type") <- c(2, 1, 3)
  py <- survival::pyears(survival::Surv(time, status) ~ survival::tcut(age, breaks$age) +
                           survival::tcut(year, breaks$year) + sex, data = d, ratetable = us,
                         rmap = list(age = age, sex = sex, year = year), scale = 1)
  pt <- person_time(d$time, d[c("age", "year")], breaks, status = d$status, by = list(sex = d$sex),
                    rates = as_rate_table(survival::survexp.us, us_date = "calendar"))
  expect_lte(max(abs(as.vector(pt$expected) - as.vector(py$expected))), 1e-12 * sum(py$expected))
  expect_equal(sum(pt$outside$time), py$offtable, tolerance = 1e-13)
})
