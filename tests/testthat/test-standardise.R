# standardise(): directly standardised rates with their intervals, crude
# rates and SMRs, against the published formulas, epitools and popEpi; the
# standard's bands matched to the cells by their bounds.

# A cohort of all ages, by 5-year age (the last band open from 85), two
# calendar periods and sex, with expected counts from 10-year rate bands
# that cover all the follow-up.
standardise_fixture <- function(n = 4000, seed = 11) {
  set.seed(seed)
  person_time(time = rexp(n, 1 / 12), start = list(age = runif(n, 0, 95), year = runif(n, 2000, 2010)),
              breaks = list(age = c(seq(0, 85, 5), Inf), year = c(2000, 2010, 2030)),
              status = rbinom(n, 1, 0.35), by = list(sex = sample(c("f", "m"), n, replace = TRUE)),
              rates = data.frame(age = seq(0, 290, 10), rate = 0.01 * 1.03^seq(0, 290, 10)))
}

# Events and person-time of the 18 age bands [0, 5), ..., [85, Inf), one
# column per row of the table (overall, groups, cells of year and sex), in
# the table's order. Cells beyond the 18th (the open cell after Inf) must be
# empty.
band_sums <- function(x) {
  d <- array(as.double(x$events), dim(x$time))
  t <- x$time
  n_age <- dim(t)[1]
  if (n_age > 18) expect_true(all(t[19:n_age, , ] == 0))
  d <- d[1:18, , , drop = FALSE]
  t <- t[1:18, , , drop = FALSE]
  overall <- list(d = cbind(apply(d, 1, sum)), t = cbind(apply(t, 1, sum)))
  group <- list(d = apply(d, c(1, 3), sum), t = apply(t, c(1, 3), sum))
  cell <- list(d = matrix(d, 18), t = matrix(t, 18))
  list(d = cbind(overall$d, group$d, cell$d), t = cbind(overall$t, group$t, cell$t))
}

# The published formulas, written out: Fay and Feuer (1997) for the gamma
# interval, the delta method on the log rate for the lognormal one.
published_rate <- function(d, t, population, conf.level = 0.95, method = "gamma") {
  w <- population / sum(population)
  y <- sum(w * d / t)
  v <- sum(w^2 * d / t^2)
  a <- (1 - conf.level) / 2
  if (method == "gamma") {
    wm <- max(w / t)
    return(c(y, qgamma(a, y^2 / v, scale = v / y),
             qgamma(1 - a, (y + wm)^2 / (v + wm^2), scale = (v + wm^2) / (y + wm))))
  }
  z <- qnorm(1 - a)
  if (method == "lognormal") return(c(y, y * exp(-z * sqrt(v) / y), y * exp(z * sqrt(v) / y)))
  c(y, max(0, y - z * sqrt(v)), y + z * sqrt(v))
}

esp_18 <- function() {
  esp <- standard_populations[standard_populations$standard == "esp_2013", ]
  c(esp$population[1:17], sum(esp$population[18:20]))
}

test_that("standardised rates and intervals follow the published formulas, row by row", {
  x <- standardise_fixture()
  sums <- band_sums(x)
  for (case in list(list("gamma", 0.95), list("lognormal", 0.9), list("normal", 0.99))) {
    s <- standardise(x, "esp_2013", method = case[[1]], conf.level = case[[2]], per = 1000)
    n_years <- dim(x$time)[2]
    expect_identical(as.character(s$level), rep(c("overall", "group", "cell"), c(1, 2, 2 * n_years)))
    expect_identical(as.character(s$sex), c(NA, "f", "m", rep(c("f", "m"), each = n_years)))
    expect_identical(s$year, factor(c(NA, NA, NA, rep(dimnames(x$time)$year, 2)), dimnames(x$time)$year))
    for (i in seq_len(nrow(s))) {
      want <- published_rate(sums$d[, i], sums$t[, i], esp_18(), case[[2]], case[[1]]) * 1000
      if (any(sums$t[, i] == 0)) want <- rep(NA_real_, 3)
      expect_equal(c(s$std_rate[i], s$std_lower[i], s$std_upper[i]), want, tolerance = 1e-12,
                   label = paste(case[[1]], "row", i))
    }
  }
  # a cell without person-time in one band: no standardised rate there,
  # and no error
  x$time[3, 2, 1] <- 0
  s <- standardise(x, "esp_2013")
  expect_identical(is.na(s$std_rate), unname(colSums(band_sums(x)$t == 0) > 0))
  expect_true(is.na(s$std_rate[s$level == "cell" & s$year == dimnames(x$time)$year[2] & s$sex == "f"]))
  expect_false(anyNA(s$std_rate[s$level != "cell"]))
})

test_that("standardised rates agree with epitools::ageadjust.direct(), intervals included", {
  skip_if_not_installed("epitools")
  x <- standardise_fixture()
  sums <- band_sums(x)
  for (standard in c("esp_2013", "who_2000", "segi_1960", "us_2000")) {
    pop <- standard_populations$population[standard_populations$standard == standard]
    pop18 <- c(pop[1:17], sum(pop[-(1:17)]))
    s <- standardise(x, standard, per = 1)
    worst <- 0
    for (i in which(colSums(sums$t == 0) == 0)) {
      peer <- epitools::ageadjust.direct(sums$d[, i], sums$t[, i], stdpop = pop18)
      ours <- c(s$crude_rate[i], s$std_rate[i], s$std_lower[i], s$std_upper[i])
      worst <- max(worst, abs(ours / unname(peer) - 1))
    }
    expect_lt(worst, 1e-10, label = standard)
  }
})

test_that("standardised rates agree with popEpi::rate() and its lognormal interval", {
  skip_if_not_installed("popEpi")
  x <- standardise_fixture()
  cells <- as.data.frame(x)
  cells$band <- pmin(as.integer(cells$age), 18L)
  cells <- cells[as.integer(cells$year) <= 2 & cells$time > 0, ]
  cells <- aggregate(cbind(events, time) ~ band + year + sex, data = cells, FUN = sum)
  cells$stratum <- paste(cells$year, cells$sex)
  peer <- suppressWarnings(popEpi::rate(data = cells, obs = "events", pyrs = "time", print = "stratum",
                                        adjust = "band", weights = esp_18()))
  # popEpi takes z = 1.96: the level whose normal quantile that is
  s <- standardise(x, "esp_2013", method = "lognormal", per = 1, conf.level = 2 * pnorm(1.96) - 1)
  s <- s[s$level == "cell" & as.integer(s$year) <= 2, ]
  peer <- peer[match(paste(s$year, s$sex), peer$stratum), ]
  expect_false(anyNA(peer$rate.adj))
  expect_equal(s$std_rate, peer$rate.adj, tolerance = 1e-10)
  expect_equal(s$std_lower, peer$rate.adj.lo, tolerance = 1e-10)
  expect_equal(s$std_upper, peer$rate.adj.hi, tolerance = 1e-10)
})

test_that("crude rates and SMRs are summary()'s exact Poisson rates and ratios", {
  x <- standardise_fixture()
  s <- standardise(x, "who_2000", per = 1e5)
  sm <- summary(x)
  for (level in c("overall", "group")) {
    a <- s[s$level == level, ]
    b <- sm[sm$level == level, ]
    expect_identical(a$events, b$events)
    expect_equal(a$time, b$time, tolerance = 1e-14)
    expect_equal(a$crude_rate, b$rate * 1e5, tolerance = 1e-14)
    expect_equal(a$crude_lower, b$rate_lower * 1e5, tolerance = 1e-14)
    expect_equal(a$smr, b$ratio, tolerance = 1e-14)
    expect_equal(c(a$smr_lower, a$smr_upper), c(b$ratio_lower, b$ratio_upper), tolerance = 1e-14)
  }
  test <- poisson.test(s$events[1], s$expected[1])
  expect_equal(c(s$smr[1], s$smr_lower[1], s$smr_upper[1]), unname(c(test$estimate, test$conf.int)),
               tolerance = 1e-14)
  # without expected counts, no SMR columns
  x$expected <- NULL
  expect_false(any(c("expected", "smr") %in% names(standardise(x, "who_2000"))))
})

test_that("cells and bands are matched by their bounds, whichever is finer", {
  set.seed(3)
  n <- 3000
  cohort <- list(time = rexp(n, 1 / 10), start = list(age = runif(n, 0, 100)), status = rbinom(n, 1, 0.3))
  pt <- function(breaks) person_time(cohort$time, cohort$start, list(age = breaks), status = cohort$status)
  by_5 <- pt(c(seq(0, 85, 5), Inf))
  by_1 <- pt(c(0:104, Inf))
  # 1-year cells summed into the standard's 5-year bands
  expect_equal(standardise(by_1, "segi_1960")$std_rate, standardise(by_5, "segi_1960")$std_rate,
               tolerance = 1e-13)
  # the WHO bands 85-89, ..., 100+ summed into the open cell from 85
  who <- standard_populations[standard_populations$standard == "who_2000", ]
  merged <- data.frame(lower = seq(0, 85, 5), population = c(who$population[1:17], sum(who$population[18:21])))
  expect_identical(lapply(standardise(by_5, "who_2000"), identity), lapply(standardise(by_5, merged), identity))
  units <- attr(standardise(by_1, "who_2000"), "units")
  expect_identical(units$lower, seq(0, 100, 5))
  expect_equal(sum(units$weight), 1)
  # a truncated rate: ages 35-64, the weights of those bands adding up to 1
  t35 <- standardise(by_1, "esp_2013", range = c(35, 65))
  esp <- standard_populations[standard_populations$standard == "esp_2013", ]
  keep <- esp$lower >= 35 & esp$lower < 65
  d <- as.data.frame(by_1)
  d <- d[d$age_lower >= 35 & d$age_lower < 65, ]
  band <- 35 + 5 * ((d$age_lower - 35) %/% 5)
  ref <- published_rate(tapply(d$events, band, sum), tapply(d$time, band, sum), esp$population[keep])
  expect_equal(c(t35$std_rate, t35$std_lower, t35$std_upper), ref * 1e5, tolerance = 1e-12)
  expect_equal(t35$events, sum(d$events))
})

test_that("results whose breaks close the window match the standard as open cells do", {
  x <- standardise_fixture()
  # the same sums as a result with closed windows: 18 cells [0, 5), ...,
  # [85, Inf) from the 19 breaks, without the empty cell beyond Inf
  closed <- x
  for (part in c("time", "events", "subjects", "expected")) {
    closed[[part]] <- x[[part]][1:18, , , drop = FALSE]
  }
  expect_identical(standardise(closed, "esp_2013"), standardise(x, "esp_2013"))
  # a window from age 40: the bands below it have no cells
  from_40 <- closed
  from_40$breaks$age <- from_40$breaks$age[-(1:8)]
  for (part in c("time", "events", "subjects", "expected")) {
    from_40[[part]] <- closed[[part]][-(1:8), , , drop = FALSE]
  }
  e <- expect_kelvo_error(standardise(from_40, "esp_2013"), "range", "standardise")
  expect_match(conditionMessage(e), "[0, 5), [5, 10)", fixed = TRUE)
  expect_match(conditionMessage(e), "`c(40, Inf)`", fixed = TRUE)
  s <- standardise(from_40, "esp_2013", range = c(40, Inf))
  sums <- band_sums(closed)
  esp <- esp_18()
  expect_equal(s$std_rate[1], published_rate(sums$d[-(1:8), 1], sums$t[-(1:8), 1], esp[-(1:8)])[1] * 1e5,
               tolerance = 1e-12)
})

test_that("a factor status gives rates of all events, or of each type", {
  set.seed(8)
  n <- 3000
  cause <- factor(sample(c("alive", "cancer", "other"), n, TRUE, c(0.6, 0.3, 0.1)),
                  levels = c("alive", "cancer", "other"))
  x <- person_time(rexp(n, 1 / 10), list(age = runif(n, 0, 90)), list(age = c(seq(0, 85, 5), Inf)),
                   status = cause)
  all <- standardise(x, "esp_2013")
  each <- standardise(x, "esp_2013", event_types = "each")
  expect_identical(as.character(each$event), c("cancer", "other"))
  expect_identical(sum(each$events), all$events)
  ref <- published_rate(x$events[1:18, "cancer"], x$time[1:18], esp_18())
  expect_equal(c(each$std_rate[1], each$std_lower[1], each$std_upper[1]), ref * 1e5, tolerance = 1e-12)
})

test_that("with rates of one event type, SMRs compare the events of that type only", {
  skip_if_not("rates_event" %in% names(formals(person_time)))
  set.seed(9)
  n <- 3000
  cause <- factor(sample(c("alive", "cancer", "other"), n, TRUE, c(0.6, 0.3, 0.1)),
                  levels = c("alive", "cancer", "other"))
  x <- person_time(pmin(rexp(n, 1 / 10), 5), list(age = runif(n, 0, 90)), list(age = c(seq(0, 85, 5), Inf)),
                   status = cause, rates = data.frame(age = seq(0, 150, 10), rate = 0.02),
                   rates_event = "cancer")
  all <- standardise(x, "esp_2013")
  each <- standardise(x, "esp_2013", event_types = "each")
  expect_equal(all$events, sum(x$events[, "cancer"]))
  expect_equal(all$smr, all$events / sum(x$expected))
  expect_identical(each$smr[each$event == "cancer"], all$smr)
  expect_true(is.na(each$smr[each$event == "other"]))
})

test_that("no events: the gamma interval runs from 0, the others are undefined or cut at 0", {
  x <- standardise_fixture(n = 500)
  x$events[] <- 0L
  s <- standardise(x, "segi_1960")
  expect_identical(s$std_rate[1], 0)
  expect_identical(s$std_lower[1], 0)
  w <- standard_populations$population[standard_populations$standard == "segi_1960"]
  w <- w / sum(w)
  t <- band_sums(x)$t[, 1]
  expect_equal(s$std_upper[1], qgamma(0.975, 1, scale = max(w / t)) * 1e5, tolerance = 1e-14)
  expect_true(is.na(standardise(x, "segi_1960", method = "lognormal")$std_lower[1]))
  expect_identical(standardise(x, "segi_1960", method = "normal")$std_lower[1], 0)
})

test_that("bad standards, ranges and arguments are kelvo errors naming the argument", {
  x <- standardise_fixture(n = 500)
  odd <- person_time(1, list(age = 1), list(age = c(0, 3, 6, 9, 12, Inf)), status = 1)
  e <- expect_kelvo_error(standardise(odd, "esp_2013"), "standard", "standardise")
  expect_match(conditionMessage(e), "the cells [0, 3), [3, 6)", fixed = TRUE)
  expect_match(conditionMessage(e), "bands [0, 5), [5, 10)", fixed = TRUE)
  bands <- function(population, lower = seq(0, 85, 5)) data.frame(lower = lower, population = population)
  cases <- list(
    list(quote(standardise(x, "world")), "standard"),
    list(quote(standardise(x, list(1))), "standard"),
    list(quote(standardise(x)), "standard"),
    list(quote(standardise(x, bands(rep(0, 18)))), "standard"),
    list(quote(standardise(x, bands(c(-1, rep(1, 17))))), "standard$population"),
    list(quote(standardise(x, bands(c(NA, rep(1, 17))))), "standard$population"),
    list(quote(standardise(x, bands(rep(1, 18), rev(seq(0, 85, 5))))), "standard$lower"),
    list(quote(standardise(x, data.frame(lower = 0, weight = 1))), "standard"),
    list(quote(standardise(x, bands(rep(1, 18), seq(1, 86, 5)))), "standard"),
    list(quote(standardise(x, data.frame(lower = c(0, 30), upper = c(30, 60), population = 1))), "range"),
    list(quote(standardise(x, data.frame(lower = c(0, 30), upper = c(30, 61), population = 1))), "standard"),
    list(quote(standardise(x, "esp_2013", range = c(33, 65))), "range"),
    list(quote(standardise(x, "esp_2013", range = c(65, 35))), "range"),
    list(quote(standardise(x, "esp_2013", scale = "period")), "scale"),
    list(quote(standardise(x, "esp_2013", per = 0)), "per"),
    list(quote(standardise(x, "esp_2013", conf.level = 1)), "conf.level"),
    list(quote(standardise(x, "esp_2013", method = "tiwari")), "method"),
    list(quote(standardise(x, "esp_2013", event_types = "all")), "event_types"),
    list(quote(standardise(x$time, "esp_2013")), "x"),
    list(quote(standardise(x, "esp_2013", pre = 1000)), "pre")
  )
  for (case in cases) {
    expect_kelvo_error(eval(case[[1]]), case[[2]], "standardise", label = deparse(case[[1]]))
  }
  # weight only on bands without follow-up
  young <- bands(c(1, rep(0, 17)))
  empty <- x
  empty$time[1, , ] <- 0
  expect_kelvo_error(standardise(empty, young), "range", "standardise")
})

test_that("the shipped standards are the published tables", {
  totals <- tapply(standard_populations$population, standard_populations$standard, sum)
  expect_identical(as.vector(totals), c(100035, 100000, 100000, 274633642))
  expect_identical(as.vector(table(standard_populations$standard)), c(21L, 20L, 18L, 18L))
  for (s in levels(standard_populations$standard)) {
    rows <- standard_populations[standard_populations$standard == s, ]
    expect_identical(rows$lower, seq(0, by = 5, length.out = nrow(rows)))
    expect_identical(rows$upper, c(rows$lower[-1], Inf))
    expect_identical(rows$label[nrow(rows)], paste0(rows$lower[nrow(rows)], "+"))
  }
  us <- standard_populations[standard_populations$standard == "us_2000", "population"]
  # NCHS's 10-year weights of the US 2000 standard million
  ten <- c(us[1], us[2] + us[3], us[4] + us[5], us[6] + us[7], us[8] + us[9], us[10] + us[11],
           us[12] + us[13], us[14] + us[15], us[16] + us[17], us[18]) / sum(us)
  # (NCHS divided populations rounded to thousands)
  nchs <- c(0.145565, 0.138646, 0.135573, 0.162613, 0.134834, 0.087247, 0.066037, 0.044842, 0.015508)
  expect_lt(max(abs(ten[-1] - nchs)), 3e-6)
  skip_if_not_installed("popEpi")
  segi <- standard_populations[standard_populations$standard == "segi_1960", "population"]
  expect_equal(segi, as.double(popEpi::stdpop18$world))
  who <- standard_populations[standard_populations$standard == "who_2000", "population"]
  single <- popEpi::stdpop101$world_std
  who_5 <- tapply(single, pmin((seq_along(single) - 1) %/% 5, 20), sum)
  expect_lt(max(abs(as.vector(who_5) / 1e5 - who / sum(who))), 2e-6)
})
