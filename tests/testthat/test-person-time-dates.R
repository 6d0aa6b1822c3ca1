# person_time() from dated records: a registry (birth, entry, exit, status,
# sex) and an insurance portfolio (birth, policy start, exit, exit reason,
# sum assured), checked against a reference computed here from the day
# counts, against survival::pyears() and Epi on the same convention (every
# date at noon), and for the labels, the unit, `data =`, chains and errors.

# A registry with the edge cases of dates: deaths on 1 January and
# 31 December, entries on 31 December and 1 January, exits on an age break
# (40 years = 14610 days after birth), a death on the day of entry.
registry_fixture <- function(n = 300, seed = 24) {
  set.seed(seed)
  birth <- as.Date("1930-01-01") + sample(0:(40 * 365), n, replace = TRUE)
  entry <- pmax(birth + 365 * 20, as.Date("2000-01-01") + sample(0:(15 * 365), n, replace = TRUE))
  exit <- pmin(entry + round(rexp(n, 1 / 2500)), as.Date("2020-12-31"))
  status <- rbinom(n, 1, 0.3)
  edge <- data.frame(
    birth = as.Date(c("1950-06-01", "1960-02-29", "1945-12-31", "1970-01-01", "1955-05-05", "1962-07-01")),
    entry = as.Date(c("2010-03-01", "2015-12-31", "2016-01-01", "2005-01-01", "2012-08-08", "2012-01-01")),
    exit = as.Date(c("2016-01-01", "2015-12-31", "2016-12-31", "2010-01-01", "2012-08-08", "2020-06-15")),
    status = c(1, 1, 1, 1, 1, 0)
  )
  edge$exit[4] <- edge$birth[4] + 14610  # on the 40th birthday, as 365.25-day years count
  reg <- rbind(data.frame(birth = birth, entry = entry, exit = pmax(exit, entry), status = status), edge)
  reg$sex <- factor(sample(c("female", "male"), nrow(reg), replace = TRUE))
  reg
}

# The person-time (days), events and subjects of every cell of age (years
# from birth, in 365.25-day years) x calendar period (1 January of each
# year), each subject followed from its entry at noon to its exit at noon:
# interval overlaps, worked out in exact day arithmetic.
reference_cells <- function(reg, age_breaks, years) {
  at <- function(d) as.numeric(d) + 0.5
  e <- at(reg$entry)
  x <- at(reg$exit)
  b <- at(reg$birth)
  period <- c(-Inf, as.numeric(as.Date(sprintf("%d-01-01", years[-1]))), Inf)
  age <- c(-Inf, age_breaks[-1] * 365.25, Inf)
  n_a <- length(age_breaks)
  n_p <- length(years)
  time <- events <- subjects <- array(0, c(n_a, n_p, nlevels(reg$sex)))
  for (i in seq_len(nrow(reg))) {
    g <- as.integer(reg$sex[i])
    for (a in seq_len(n_a)) {
      for (p in seq_len(n_p)) {
        lo <- max(e[i], period[p], b[i] + age[a])
        hi <- min(x[i], period[p + 1], b[i] + age[a + 1])
        if (hi > lo) {
          time[a, p, g] <- time[a, p, g] + (hi - lo)
          subjects[a, p, g] <- subjects[a, p, g] + 1
        }
        # the event: in the cell of the exit approached from below, or of the
        # entry for no follow-up
        inside <- if (x[i] > e[i]) {
          period[p] < x[i] && x[i] <= period[p + 1] && b[i] + age[a] < x[i] && x[i] <= b[i] + age[a + 1]
        } else {
          period[p] <= e[i] && e[i] < period[p + 1] && b[i] + age[a] <= e[i] && e[i] < b[i] + age[a + 1]
        }
        if (reg$status[i] == 1 && inside) events[a, p, g] <- events[a, p, g] + 1
      }
    }
  }
  list(days = time, events = events, subjects = subjects)
}

test_that("a registry's person-years from dates agree with exact day counts", {
  reg <- registry_fixture()
  age_breaks <- seq(15, 95, 5)
  years <- 1999:2021
  ref <- reference_cells(reg, age_breaks, years)
  pt <- person_time(open_ends = TRUE, exit, list(age = entry - birth, period = entry),
                    breaks = list(age = age_breaks, period = years),
                    status = status, by = sex, data = reg)
  expect_identical(pt$unit, "years")
  expect_equal(as.vector(pt$time), as.vector(ref$days) / 365.25, tolerance = 1e-12)
  expect_identical(as.vector(pt$events), as.integer(ref$events))
  expect_identical(as.vector(pt$subjects), as.integer(ref$subjects))
  expect_equal(sum(pt$time), sum(as.numeric(reg$exit - reg$entry)) / 365.25, tolerance = 1e-13)
  expect_identical(names(dimnames(pt$time)), c("age", "period", "sex"))
  # in days, the sums are the day counts themselves
  days <- person_time(open_ends = TRUE, exit, list(age = entry - birth, period = entry),
                      breaks = list(age = age_breaks, period = years),
                      status = status, by = sex, data = reg, unit = "days")
  expect_identical(days$unit, "days")
  expect_identical(as.vector(days$time), as.vector(ref$days) - 0)
  expect_identical(days$events, pt$events)
  # the edge cases: a death on 2016-01-01 counts in 2016, one on
  # 2016-12-31 too; an entry on 2015-12-31 gives half a day to 2015
  one <- function(k) {
    person_time(open_ends = TRUE, exit, list(period = entry), breaks = list(period = 2014:2018), status = status,
                data = reg[nrow(reg) - 6 + k, ], unit = "days")
  }
  # (cells: before 2015, 2015, 2016, 2017, from 2018)
  expect_identical(as.vector(one(1)$events), c(0L, 0L, 1L, 0L, 0L))
  expect_identical(as.vector(one(3)$events), c(0L, 0L, 1L, 0L, 0L))
  expect_identical(as.vector(one(2)$events), c(0L, 1L, 0L, 0L, 0L))
  expect_identical(as.vector(one(2)$time), rep(0, 5))
  entry_dec31 <- person_time(open_ends = TRUE, as.Date("2016-01-10"), list(period = as.Date("2015-12-31")),
                             breaks = list(period = 2014:2018), unit = "days")
  expect_identical(as.vector(entry_dec31$time), c(0, 0.5, 9.5, 0, 0))
  # calendar breaks given as dates are the same breaks
  as_dates <- person_time(open_ends = TRUE, exit, list(age = entry - birth, period = entry),
                          breaks = list(age = age_breaks, period = as.Date(sprintf("%d-01-01", years))),
                          status = status, by = sex, data = reg)
  expect_identical(as_dates, pt)
})

test_that("dated person-time agrees with pyears() and Epi on the same convention", {
  skip_if_not_installed("survival")
  reg <- registry_fixture(seed = 7)
  age_breaks <- seq(15, 95, 5)
  years <- 1999:2021
  pt <- person_time(open_ends = TRUE, exit, list(age = entry - birth, period = entry),
                    breaks = list(age = age_breaks, period = years), status = status, by = sex, data = reg)
  day <- function(d) as.numeric(d) + 0.5
  frame <- data.frame(time = as.numeric(reg$exit - reg$entry), status = reg$status, sex = reg$sex,
                      age = day(reg$entry) - day(reg$birth), period = day(reg$entry))
  age_cut <- c(-1e300, age_breaks[-1] * 365.25, 1e300)
  period_cut <- c(-1e300, as.numeric(as.Date(sprintf("%d-01-01", years[-1]))), 1e300)
  py <- suppressWarnings(survival::pyears(
    survival::Surv(time, status) ~ survival::tcut(age, age_cut) + survival::tcut(period, period_cut) + sex,
    data = frame, scale = 365.25))
  expect_equal(as.vector(pt$time), as.vector(py$pyears), tolerance = 1e-12)
  expect_identical(as.vector(pt$events), as.integer(as.vector(py$event)))
  expect_identical(as.vector(pt$subjects), as.integer(as.vector(py$n)))
  expect_identical(sum(py$offtable), 0)

  skip_if_not_installed("Epi")
  # Epi is an optional peer of this comparison only, not a dependency of
  # the package: its functions are looked up when it is there
  lexis <- getExportedValue("Epi", "Lexis")
  split_lexis <- getExportedValue("Epi", "splitLexis")
  moving <- frame$time > 0  # Epi's Lexis() drops records without follow-up
  epi_frame <- data.frame(entry_day = frame$period, entry_age = frame$age, days = frame$time,
                          died = frame$status, sex = frame$sex)[moving, ]
  lx <- suppressWarnings(suppressMessages(lexis(
    entry = list(period = entry_day, age = entry_age), exit = list(period = entry_day + days),
    exit.status = died, data = epi_frame, tol = 0)))
  lx <- split_lexis(lx, breaks = age_breaks * 365.25, time.scale = "age")
  lx <- split_lexis(lx, breaks = period_cut[-c(1, length(period_cut))], time.scale = "period")
  a <- findInterval(lx$age, age_cut)
  p <- findInterval(lx$period, period_cut)
  epi_time <- tapply(lx$lex.dur, list(factor(a, seq_along(age_breaks)), factor(p, seq_along(years)), lx$sex),
                     sum, default = 0)
  epi_events <- tapply(lx$lex.Xst == 1, list(factor(a, seq_along(age_breaks)), factor(p, seq_along(years)),
                                             lx$sex), sum, default = 0)
  only <- person_time(open_ends = TRUE, exit, list(age = entry - birth, period = entry),
                      breaks = list(age = age_breaks, period = years), status = status, by = sex,
                      data = reg[moving, ])
  expect_equal(as.vector(only$time), as.vector(epi_time) / 365.25, tolerance = 1e-12)
  expect_identical(as.vector(only$events), as.integer(as.vector(epi_events)))
})

test_that("an insurance portfolio gives exposure, amounts and deaths by exit reason from dates", {
  set.seed(11)
  n <- 400
  policies <- data.frame(birth = as.Date("1940-01-01") + sample(0:(30 * 365), n, TRUE))
  policies$start <- policies$birth + round(runif(n, 30, 60) * 365.25)
  policies$start <- pmin(policies$start, as.Date("2024-06-30"))
  policies$exit <- pmin(policies$start + round(rexp(n, 1 / 3000)), as.Date("2024-12-31"))
  policies$reason <- factor(sample(c("inforce", "death", "lapse", "maturity"), n, TRUE, c(5, 1, 3, 1)),
                            levels = c("inforce", "death", "lapse", "maturity"))
  policies$amount <- sample(c(5e4, 1e5, 2.5e5), n, TRUE)
  policies$product <- sample(c("term", "endowment"), n, TRUE)
  age_breaks <- seq(20, 110, 10)
  pt <- person_time(open_ends = TRUE, "exit", c(age = "age_at_start", year = "start"), breaks = list(age = age_breaks, year = 1960:2026),
                    status = "reason", weights = "amount", by = "product",
                    data = transform(policies, age_at_start = start - birth))
  days <- as.numeric(policies$exit - policies$start)
  expect_equal(sum(pt$time), sum(days) / 365.25, tolerance = 1e-13)
  expect_equal(sum(pt$weighted_time), sum(policies$amount * days) / 365.25, tolerance = 1e-13)
  expect_identical(dimnames(pt$events)$event, c("death", "lapse", "maturity"))
  expect_identical(apply(pt$events, 4, sum), c(death = sum(policies$reason == "death"),
                                               lapse = sum(policies$reason == "lapse"),
                                               maturity = sum(policies$reason == "maturity")))
  # per product, against the day counts of the reference
  for (prod in c("endowment", "term")) {
    sub <- policies[policies$product == prod, ]
    ref <- reference_cells(data.frame(birth = sub$birth, entry = sub$start, exit = sub$exit,
                                      status = as.integer(sub$reason == "death"), sex = factor(rep("x", nrow(sub)))),
                           age_breaks, 1960:2026)
    expect_equal(as.vector(pt$time[, , prod]), as.vector(ref$days) / 365.25, tolerance = 1e-12)
    expect_identical(as.vector(pt$events[, , prod, "death"]), as.integer(ref$events))
  }
  # bare names give the same; the by dimension is named after its column
  bare <- person_time(open_ends = TRUE, exit, list(age = start - birth, year = start), breaks = list(age = age_breaks, year = 1960:2026),
                      status = reason, weights = amount, by = product, data = policies)
  expect_identical(bare$time, pt$time)
  expect_identical(bare$weighted_events, pt$weighted_events)
  # a follow-up given as a difftime, with the scales as dates and numbers
  short <- person_time(open_ends = TRUE, policies$exit - policies$start,
                       list(age = as.numeric(policies$start - policies$birth) / 365.25, year = policies$start),
                       breaks = list(age = age_breaks, year = 1960:2026), status = policies$reason,
                       weights = policies$amount, by = policies$product)
  expect_equal(short$time, pt$time, tolerance = 1e-12)
  expect_identical(short$events, pt$events)
  expect_identical(names(dimnames(short$time))[3], "product")
})

test_that("dated calls chain through init, partition exactly and give the same bits on every thread count", {
  reg <- registry_fixture(600, seed = 3)
  args <- list(breaks = list(age = seq(15, 95, 5), period = 1999:2021))
  call <- function(rows, ...) {
    r <- reg[rows, ]
    person_time(open_ends = TRUE, r$exit, list(age = r$entry - r$birth, period = r$entry), args$breaks, status = r$status,
                by = list(sex = r$sex), ...)
  }
  whole <- call(seq_len(nrow(reg)))
  first <- call(1:250)
  chained <- call(251:nrow(reg), init = first)
  expect_identical(chained, whole)
  for (threads in c(1, 2, 5)) expect_identical(call(seq_len(nrow(reg)), threads = threads), whole)
  exact <- call(seq_len(nrow(reg)), exact = TRUE)
  parts <- combine_cells(call(401:nrow(reg), exact = TRUE), call(1:400, exact = TRUE))
  expect_identical(parts, exact)
  expect_identical(combine_cells(first, call(251:nrow(reg)))$unit, "years")
  days <- call(1:10, unit = "days")
  expect_error(combine_cells(days, call(11:20)), "holds person-time in years, but `..1` in days",
               class = "kelvo_error")
  expect_error(call(11:20, init = days), "`init` holds person-time in days, but `unit` is \"years\"",
               class = "kelvo_error")
  numeric_init <- person_time(open_ends = TRUE, 1, list(age = 50, period = 2000.5), args$breaks)
  expect_error(call(11:20, init = numeric_init), "other breaks", class = "kelvo_error")
})

test_that("rate tables with dates or years are read on the scales they match", {
  reg <- registry_fixture(200, seed = 5)
  breaks <- list(age = seq(15, 95, 5), period = 1999:2021)
  rates <- expand.grid(age = seq(15, 90, 5), period = 1999:2020)
  rates$rate <- 0.001 * (1 + rates$age / 10) * (1 + (rates$period - 1999) / 50)
  pt <- person_time(open_ends = TRUE, exit, list(age = entry - birth, period = entry), breaks, status = status, data = reg,
                    rates = rates)
  rate_cells <- matrix(NA, length(breaks$age), length(breaks$period))
  rate_cells[cbind(match(rates$age, breaks$age), match(rates$period, breaks$period))] <- rates$rate
  keep <- !is.na(rate_cells)
  expect_equal(sum(pt$expected), sum((pt$time * rate_cells)[keep]), tolerance = 1e-12)
  expect_identical(sum(pt$time[!keep]), 0)
  # the period column as dates gives the same
  rates_dated <- transform(rates, period = as.Date(sprintf("%d-01-01", period)))
  again <- person_time(open_ends = TRUE, exit, list(age = entry - birth, period = entry), breaks, status = status, data = reg,
                       rates = rates_dated)
  expect_identical(again$expected, pt$expected)
  # a column of dates cannot match a scale of numbers
  expect_error(person_time(1, list(age = 50, period = 2000.5), list(age = c(0, 60), period = c(2000, 2010)),
                           rates = data.frame(period = as.Date("2000-01-01"), rate = 0.01)),
               "`rates\\$period` holds dates, but `start\\$period` is a number", class = "kelvo_error")
})

test_that("labels of date scales are years or dates; ages and amounts as R prints them", {
  reg <- registry_fixture(50, seed = 2)
  pt <- person_time(open_ends = TRUE, exit, list(age = entry - birth, period = entry),
                    breaks = list(age = c(0, 17.5, 40, 62.5, 85), period = c(2000, 2005, 2010, 2015, 2020)),
                    data = reg)
  expect_identical(dimnames(pt$time)$period,
                   c("[-Inf,2005)", "[2005,2010)", "[2010,2015)", "[2015,2020)", "[2020,Inf]"))
  expect_identical(dimnames(pt$time)$age, c("[-Inf,17.5)", "[17.5,40)", "[40,62.5)", "[62.5,85)", "[85,Inf]"))
  expect_s3_class(pt$breaks$period, "Date")
  expect_identical(pt$breaks$age, c(0, 17.5, 40, 62.5, 85))
  mid <- person_time(open_ends = TRUE, exit, list(period = entry), breaks = list(period = as.Date(c("2000-01-01", "2010-07-01"))),
                     data = reg)
  expect_identical(dimnames(mid$time)$period, c("[-Inf,2010-07-01)", "[2010-07-01,Inf]"))
  # fewer digits where asked for; the calendar keeps its dates
  few <- person_time(open_ends = TRUE, exit, list(age = entry - birth, period = entry),
                     breaks = list(age = c(0, 17.5, 40.125), period = c(2000, 2010)), data = reg, dig.lab = 2)
  expect_identical(dimnames(few$time)$age, c("[-Inf,18)", "[18,40)", "[40,Inf]"))
  expect_identical(dimnames(few$time)$period, c("[-Inf,2010)", "[2010,Inf]"))
  # numbers alone: years, amounts, fractions
  num <- person_time(open_ends = TRUE, 1, list(year = 2000.5, amount = 6e4), list(year = c(1990, 2000, 2005), amount = c(0, 5e4, 2.5e5)))
  expect_identical(dimnames(num$time)$year, c("[-Inf,2000)", "[2000,2005)", "[2005,Inf]"))
  expect_identical(dimnames(num$time)$amount, c("[-Inf,50000)", "[50000,250000)", "[250000,Inf]"))
  # the cells' lower bounds keep the dates, and the result prints its unit
  df <- as.data.frame(pt)
  expect_s3_class(df$period_lower, "Date")
  expect_output(print(pt), "person-time in years")
})

test_that("by vectors are named after their expression", {
  cohort <- data.frame(time = c(1, 2, 3), age = c(40, 50, 60), sex = c("f", "m", "f"), region = c("n", "s", "s"))
  pt <- person_time(cohort$time, cohort["age"], list(age = c(0, 50, 100)), by = cohort$sex)
  expect_identical(names(dimnames(pt$time)), c("age", "sex"))
  sex <- cohort$sex
  pt <- person_time(cohort$time, cohort["age"], list(age = c(0, 50, 100)), by = list(sex, area = cohort$region))
  expect_identical(names(dimnames(pt$time)), c("age", "sex", "area"))
  pt <- person_time(time, c("age"), list(age = c(0, 50, 100)), by = c("sex", "region"), data = cohort)
  expect_identical(names(dimnames(pt$time)), c("age", "sex", "region"))
  vars <- c("sex", "region")
  expect_identical(person_time(time, "age", list(age = c(0, 50, 100)), by = vars, data = cohort), pt)
  # a tibble or data.table is read as the data frame it is
  tbl <- structure(cohort, class = c("tbl_df", "tbl", "data.frame"))
  expect_identical(person_time(time, "age", list(age = c(0, 50, 100)), by = vars, data = tbl), pt)
  dt <- structure(cohort, class = c("data.table", "data.frame"))
  expect_identical(person_time(time, "age", list(age = c(0, 50, 100)), by = sex, data = dt)$time,
                   person_time(time, "age", list(age = c(0, 50, 100)), by = "sex", data = cohort)$time)
})

test_that("dates that do not fit are errors that say why", {
  reg <- registry_fixture(20, seed = 1)
  cases <- list(
    list(quote(person_time(exit, list(age = entry - birth), list(age = c(0, 50)), data = reg)),
         "`time` is a date \\(the exit\\), so `start` must hold the date of entry"),
    list(quote(person_time(exit, list(period = entry), list(period = c(2000, 2010.5)), data = reg)),
         "`breaks\\$period` must be dates, or whole years meaning 1 January.*2010.5"),
    list(quote(person_time(exit - entry, list(age = entry - birth), list(age = as.Date(c("2000-01-01", "2010-01-01"))),
                           data = reg)),
         "`breaks\\$age` holds dates, but `start\\$age` does not"),
    list(quote(person_time(exit, list(period = entry), list(period = c(2000, 2010)), data = reg, unit = "months")),
         "`unit` must be \"years\" or \"days\""),
    list(quote(person_time(exit, list(period = entry), list(period = c(2000, 2010)), data = reg, dig.lab = 0)),
         "`dig.lab` must be a whole number from 1 to 15"),
    list(quote(person_time("leave", list(period = entry), list(period = c(2000, 2010)), data = reg)),
         "`time` names no column of `data`: \"leave\""),
    list(quote(person_time(exit, list(period = entry), list(period = c(2000, 2010)), data = 1:3)),
         "`data` must be a data frame")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], class = "kelvo_error")
})

test_that("chunks of one by variable keep one name", {
  sex <- c("f", "m", "f")
  a <- person_time(c(1, 2), list(age = c(40, 50)), list(age = c(0, 50, 100)), by = factor(sex[1:2], c("f", "m")))
  b <- person_time(3, list(age = 60), list(age = c(0, 50, 100)), by = factor(sex[3], c("f", "m")), init = a)
  expect_identical(names(dimnames(b$time)), c("age", "sex"))
  expect_identical(names(dimnames(person_time(1, list(age = 1), list(age = c(0, 1)), by = paste(sex[1]))$time)),
                   c("age", "group"))
  # a chunk without every level: the error says how to give them
  expect_error(person_time(3, list(age = 60), list(age = c(0, 50, 100)), by = sex[3], init = a),
               "give \"sex\" as a factor with the levels of all chunks, e.g. factor\\(sex, levels = c\\(\"f\", \"m\"\\)\\)",
               class = "kelvo_error")
})

test_that("date-times are the instants they hold; their year breaks are 1 January in their time zone", {
  entry <- as.POSIXct(c("2015-12-31 18:00:00", "2016-06-01 00:00:00"), tz = "UTC")
  exit <- as.POSIXct(c("2016-01-01 06:00:00", "2017-01-01 00:00:00"), tz = "UTC")
  pt <- person_time(open_ends = TRUE, exit, list(period = entry), list(period = 2015:2018), status = c(1, 1), unit = "days")
  # cells: before 2016, 2016, 2017, from 2018
  expect_equal(as.vector(pt$time), c(0.25, 0.25 + 214, 0, 0), tolerance = 1e-9)
  # an exit at 00:00 on 1 January is on the break: it counts below it
  expect_identical(as.vector(pt$events), c(0L, 2L, 0L, 0L))
  expect_s3_class(pt$breaks$period, "POSIXct")
  expect_identical(dimnames(pt$time)$period[2:3], c("[2016,2017)", "[2017,2018)"))
  # the same instants on a scale in Sydney time: its 1 January
  tz <- "Australia/Sydney"
  local <- person_time(open_ends = TRUE, exit, list(period = `attr<-`(entry, "tzone", tz)), list(period = 2015:2018), unit = "days")
  new_year <- as.numeric(as.POSIXct("2017-01-01", tz = tz))
  # (instants in days since 1970: 17000 days hold their time to some 1e-11)
  expect_equal(unname(local$time[3]), (as.numeric(exit[2]) - new_year) / 86400, tolerance = 1e-9)
  expect_equal(sum(local$time), sum(as.numeric(exit) - as.numeric(entry)) / 86400, tolerance = 1e-12)
})

test_that("dated records in a study window: the follow-up outside by day counts, tables of calendar years end with their last year", {
  reg <- data.frame(entry = as.Date(c("2014-07-01", "2016-03-01")), exit = as.Date(c("2016-01-01", "2019-05-31")),
                    status = c(1, 0))
  days <- function(from, to) as.numeric(as.Date(to) - as.Date(from))
  # Dates stand for noon; the window runs from 2015-01-01 00:00 to 2018-01-01 00:00.
  inside <- c(365, 0.5 + days("2016-03-01", "2017-01-01") - 0.5, 365)
  outside <- (days("2014-07-01", "2015-01-01") - 0.5) + (days("2018-01-01", "2019-05-31") + 0.5)
  rates <- data.frame(period = as.Date(c("2015-01-01", "2016-01-01", "2017-01-01")), rate = c(0.01, 0.02, 0.03))
  for (table in list(rates, transform(rates, period = 2015:2017))) {
    pt <- person_time(exit, list(period = entry), breaks = list(period = 2015:2018), status = status, data = reg,
                      rates = table, unit = "days")
    expect_equal(as.vector(pt$time), inside, tolerance = 1e-12)
    expect_identical(as.vector(pt$events), c(0L, 1L, 0L))
    expect_equal(pt$outside$time, outside, tolerance = 1e-12)
    expect_identical(pt$outside$subjects, 2L)
    expect_identical(dimnames(pt$time)$period, c("[2015,2016)", "[2016,2017)", "[2017,2018)"))
    expect_equal(sum(pt$expected), sum(inside * rates$rate), tolerance = 1e-12)
  }
  # A table whose last year ends inside the window covers only what it says.
  expect_error(person_time(exit, list(period = entry), breaks = list(period = 2015:2018), status = status,
                           data = reg, rates = rates[1:2, ]), class = "kelvo_error")
})
