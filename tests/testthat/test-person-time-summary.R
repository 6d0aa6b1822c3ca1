# summary() of person_time() results: rates and observed / expected ratios
# with exact Poisson intervals, overall, per group and per cell.

# A "kelvo_person_time" result as person_time() shapes it, with random sums:
# breaks per scale, levels per `by` variable, optionally event types,
# expected counts and weights. Some cells have no time, or no expected
# events, or no events.
fake_person_time <- function(breaks, by = list(), types = NULL, expected = TRUE, weights = FALSE) {
  dimnames <- c(lapply(breaks, function(b) kelvo:::cell_labels(b, TRUE)), by)
  dims <- lengths(dimnames)
  n <- prod(dims)
  cells <- function(values) array(values, dims, dimnames)
  time <- round(rexp(n) * 50, 2)
  time[sample(n, n %/% 5)] <- 0
  n_types <- max(length(types), 1)
  events <- rpois(n * n_types, rep(time, n_types) * 0.05)
  event_dims <- if (is.null(types)) dims else c(dims, event = n_types)
  event_names <- if (is.null(types)) dimnames else c(dimnames, list(event = types))
  x <- list(breaks = breaks, time = cells(time),
            events = array(as.integer(events), event_dims, event_names),
            subjects = cells(as.integer(time > 0)))
  if (weights) {
    x$weighted_time <- cells(time * 3)
    x$weighted_events <- array(events * 2.5, event_dims, event_names)
  }
  if (expected) {
    e <- time * runif(n, 0, 0.1)
    e[sample(n, n %/% 4)] <- 0
    x$expected <- cells(e)
    if (weights) x$weighted_expected <- cells(e * 2)
  }
  structure(x, class = "kelvo_person_time")
}

test_that("rates and ratios with their intervals are poisson.test()'s, bit for bit, row by row", {
  set.seed(5)
  x <- fake_person_time(list(age = c(0, 40, 60, 80), period = c(1990, 2000)), list(sex = c("f", "m")))
  # a cell with many events, where the intervals are narrow
  x$time[2, 1, 1] <- 1e4
  x$events[2, 1, 1] <- 1234L
  x$expected[2, 1, 1] <- 1100.5
  for (conf.level in c(0.5, 0.9, 0.95, 0.999)) {
    s <- summary(x, conf.level = conf.level)
    expect_identical(attr(s, "conf.level"), conf.level)
    # The estimate and interval of `what` against `base` (time or expected
    # counts), as poisson.test() gives them; NA where the base is 0.
    expect_poisson <- function(i, what, base) {
      got <- c(s[[what]][i], s[[paste0(what, "_lower")]][i], s[[paste0(what, "_upper")]][i])
      if (s[[base]][i] > 0) {
        test <- stats::poisson.test(s$events[i], s[[base]][i], conf.level = conf.level)
        expect_identical(got, unname(c(test$estimate, test$conf.int[1:2])))
      } else {
        expect_identical(got, rep(NA_real_, 3))
      }
    }
    for (i in seq_len(nrow(s))) {
      expect_poisson(i, "rate", "time")
      expect_poisson(i, "ratio", "expected")
    }
  }
  # no events in time: the rate is 0, its interval starts at 0
  zero <- which(s$events == 0 & s$time > 0)
  expect_gt(length(zero), 0)
  expect_identical(s$rate_lower[zero], rep(0, length(zero)))
})

test_that("one row overall, one per group and one per cell, in the result's order", {
  set.seed(6)
  cases <- list(
    list(breaks = list(age = c(0, 50)), by = list()),
    list(breaks = list(age = c(0, 50, 70)), by = list(sex = c("f", "m"))),
    list(breaks = list(age = c(0, 50, 70), period = c(1990, 2000, 2010), duration = c(0, 5)),
         by = list(sex = c("f", "m"), region = c("n", "s", "e")))
  )
  for (case in cases) {
    x <- fake_person_time(case$breaks, case$by)
    s <- summary(x)
    keys <- c(names(case$breaks), names(case$by))
    expect_named(s, c("level", keys, "events", "time", "rate", "rate_lower", "rate_upper",
                      "expected", "ratio", "ratio_lower", "ratio_upper"))
    n_groups <- if (length(case$by) > 0) prod(lengths(case$by)) else 0
    n_cells <- length(x$time)
    expect_identical(as.character(s$level),
                     rep(c("overall", "group", "cell"), c(1, n_groups, n_cells)))
    overall <- s[s$level == "overall", ]
    expect_equal(c(overall$events, overall$time, overall$expected),
                 c(sum(x$events), sum(x$time), sum(x$expected)))
    expect_true(all(is.na(unlist(overall[keys]))))
    cell <- s[s$level == "cell", ]
    expect_identical(cell$time, as.vector(x$time))
    expect_identical(cell$events, as.double(x$events))
    expect_identical(cell$expected, as.vector(x$expected))
    # the key columns are the cells' labels, first dimension fastest
    grid <- expand.grid(dimnames(x$time), stringsAsFactors = FALSE)
    for (k in keys) {
      expect_identical(as.character(cell[[k]]), grid[[k]])
      expect_identical(levels(s[[k]]), dimnames(x$time)[[k]])
    }
    if (n_groups > 0) {
      group <- s[s$level == "group", ]
      scale_dims <- seq_along(case$breaks)
      expect_equal(group$time, as.vector(apply(x$time, -scale_dims, sum)))
      expect_equal(group$events, as.vector(apply(x$events, -scale_dims, sum)))
      by_grid <- expand.grid(case$by, stringsAsFactors = FALSE)
      for (k in names(case$by)) expect_identical(as.character(group[[k]]), by_grid[[k]])
      expect_true(all(is.na(unlist(group[names(case$breaks)]))))
    }
  }
})

test_that("without expected counts there are no ratio columns; weights add the weighted rate and ratio", {
  set.seed(7)
  s <- summary(fake_person_time(list(age = c(0, 50)), expected = FALSE))
  expect_named(s, c("level", "age", "events", "time", "rate", "rate_lower", "rate_upper"))
  x <- fake_person_time(list(age = c(0, 50, 60)), list(sex = c("f", "m")), weights = TRUE)
  s <- summary(x)
  expect_named(s, c("level", "age", "sex", "events", "time", "rate", "rate_lower", "rate_upper",
                    "expected", "ratio", "ratio_lower", "ratio_upper", "weighted_time", "weighted_events",
                    "weighted_rate", "weighted_expected", "weighted_ratio"))
  cell <- s[s$level == "cell", ]
  expect_identical(cell$weighted_rate, ifelse(cell$weighted_time > 0, cell$weighted_events / cell$weighted_time,
                                              NA_real_))
  expect_identical(cell$weighted_ratio, ifelse(cell$weighted_expected > 0,
                                               cell$weighted_events / cell$weighted_expected, NA_real_))
  expect_equal(s$weighted_ratio[1], sum(x$weighted_events) / sum(x$weighted_expected))
})

test_that("event types are added up, or given each in its own rows", {
  set.seed(8)
  x <- fake_person_time(list(age = c(0, 50, 60)), list(sex = c("f", "m")), types = c("cancer", "other"))
  summed <- summary(x)
  expect_false("event" %in% names(summed))
  expect_identical(summed$events[summed$level == "cell"], as.vector(apply(x$events, 1:2, sum)) + 0)
  each <- summary(x, event_types = "each")
  expect_identical(names(each)[1:5], c("level", "age", "sex", "event", "events"))
  expect_identical(as.character(each$level), rep(c("overall", "group", "cell"), c(2, 4, 12)))
  expect_identical(levels(each$event), c("cancer", "other"))
  for (type in c("cancer", "other")) {
    rows <- each[each$event == type & each$level == "cell", ]
    expect_identical(rows$events, as.double(x$events[, , type]))
    expect_identical(rows$time, as.vector(x$time))
    # expected counts for all the types stand against no single type
    expect_true(all(is.na(rows$expected)))
    expect_true(all(is.na(rows$ratio)))
  }
  expect_identical(each$events[each$level == "overall"], as.double(apply(x$events, 3, sum)))
  # rates of one type: its rows alone set their events against expected
  x$rates_event <- "cancer"
  each <- summary(x, event_types = "each")
  cancer <- each[each$event == "cancer" & each$level == "cell", ]
  expect_identical(cancer$expected, as.vector(x$expected))
  expect_identical(cancer$ratio, ifelse(cancer$expected > 0, cancer$events / cancer$expected, NA_real_))
  expect_true(all(is.na(each$ratio[each$event == "other"])))
  summed <- summary(x)
  expect_identical(summed$events[summed$level == "cell"], as.double(x$events[, , "cancer"]))
  # without event types, "each" is the same as "sum"
  y <- fake_person_time(list(age = c(0, 50)))
  expect_identical(summary(y, event_types = "each"), summary(y))
})

test_that("bad arguments are refused naming them; print shows the first rows", {
  set.seed(9)
  x <- fake_person_time(list(age = seq(0, 90, by = 10)), list(sex = c("f", "m")))
  for (bad in list(0, 1, -0.5, NA, c(0.9, 0.95), "0.95")) {
    expect_error(summary(x, conf.level = bad), "`conf.level` must be a single number between 0 and 1",
                 class = "kelvo_error")
  }
  expect_error(summary(x, event_types = "all"), "`event_types` must be one of", class = "kelvo_error")
  damaged <- x
  damaged$time <- as.vector(damaged$time)
  expect_error(summary(damaged), "`object` is not a whole \"kelvo_person_time\" result", class = "kelvo_error")
  s <- summary(x)
  out <- capture.output(res <- print(s, max_rows = 5))
  expect_identical(res, s)
  expect_match(out[1], "exact 95% Poisson intervals: 1 overall, 2 group and 20 cell rows", fixed = TRUE)
  expect_match(out[length(out)], "18 more rows", fixed = TRUE)
  # parts of a summary keep the level of its intervals
  part <- s[s$level == "group", c("sex", "rate", "rate_lower")]
  expect_identical(attr(part, "conf.level"), 0.95)
  expect_identical(capture.output(print(part))[1], "Person-time summary with exact 95% Poisson intervals")
  expect_identical(s[["rate"]], s$rate)
  expect_error(print(s, max_rows = -1), "`max_rows`", class = "kelvo_error")
})

test_that("a person_time() result with event types, weights and rates summarises as its arrays say", {
  set.seed(10)
  n <- 400
  cause <- factor(sample(c("alive", "cancer", "other"), n, replace = TRUE, prob = c(6, 1, 1)),
                  levels = c("alive", "cancer", "other"))
  sex <- sample(c("f", "m"), n, replace = TRUE)
  fit <- person_time(rexp(n, 1 / 6), start = list(age = runif(n, 40, 80)), breaks = list(age = c(0, 60, 70)),
                     status = cause, weights = rlnorm(n), by = list(sex = sex),
                     rates = data.frame(age = c(0, 65), rate = c(0.02, 0.06)),
                     rates_event = c("cancer", "other"), open_ends = TRUE)
  s <- summary(fit, conf.level = 0.9)
  overall <- s[s$level == "overall", ]
  expect_equal(overall$events, sum(cause != "alive"))
  expect_equal(overall$time, sum(fit$time))
  expect_equal(overall$weighted_ratio, sum(fit$weighted_events) / sum(fit$weighted_expected))
  test <- stats::poisson.test(overall$events, overall$expected, conf.level = 0.9)
  expect_identical(c(overall$ratio_lower, overall$ratio_upper), test$conf.int[1:2])
  each <- summary(fit, event_types = "each")
  cells <- each[each$level == "cell" & each$event == "cancer", ]
  expect_identical(cells$events, as.double(fit$events[, , "cancer"]))
  expect_identical(cells$weighted_events, as.vector(fit$weighted_events[, , "cancer"]))
  expect_identical(as.character(cells$age), rep(dimnames(fit$time)$age, 2))
})

test_that("summary() gives rates per `per` units and refuses arguments it does not know", {
  set.seed(12)
  n <- 300
  fit <- person_time(rexp(n, 1 / 6), list(age = runif(n, 40, 70)), list(age = c(40, 50, 60, 70)),
                     status = rbinom(n, 1, 0.2), weights = runif(n, 1, 3))
  one <- summary(fit)
  thousand <- summary(fit, per = 1000, conf.level = 0.9)
  expect_identical(attr(thousand, "per"), 1000)
  at_90 <- summary(fit, conf.level = 0.9)
  for (column in c("rate", "rate_lower", "rate_upper", "weighted_rate")) {
    expect_identical(thousand[[column]], at_90[[column]] * 1000, label = column)
  }
  expect_identical(thousand$events, one$events)
  expect_identical(attr(thousand[1:2, ], "per"), 1000)
  expect_match(capture.output(print(thousand))[1], "rates per 1000 units of time", fixed = TRUE)
  expect_error(summary(fit, cnf = 0.9), "summary() does not know `cnf`; check its spelling.", fixed = TRUE,
               class = "kelvo_error")
  expect_error(summary(fit, per = 1000, cnf = 0.9, lvl = 2), "does not know `cnf` (nor 1 more)", fixed = TRUE,
               class = "kelvo_error")
  expect_error(summary(fit, 0.9, "sum", 1, 7), "does not know an unnamed argument", fixed = TRUE,
               class = "kelvo_error")
  for (bad in list(0, -1, Inf, NA, "1000", c(1, 2))) {
    expect_error(summary(fit, per = bad), "`per` must be a single positive, finite number", class = "kelvo_error")
  }
})
