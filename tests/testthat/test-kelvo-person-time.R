# Methods of the "kelvo_person_time" class: print(), as.data.frame(), plot().

# A result built by hand, as person_time() lays it out: arrays over the
# scales' cells, then the `by` groups, then (events with types) the types.
pt_fixture <- function(breaks, by = list(), types = NULL, weights = FALSE, rates = FALSE,
                       exact = FALSE) {
  set.seed(3)
  breaks <- lapply(breaks, as.double)
  dims <- c(lengths(breaks), lengths(by))
  names <- c(lapply(breaks, function(b) kelvo:::cell_labels(b, written = TRUE)), by)
  n <- prod(dims)
  # the first cell without time, as below the data
  time <- array(c(0, round(runif(n - 1, 0, 50), 2) * rbinom(n - 1, 1, 0.8)), dims, names)
  event_dims <- if (is.null(types)) dims else c(dims, length(types))
  event_names <- if (is.null(types)) names else c(names, list(event = types))
  events <- array(rpois(prod(event_dims), 2) * as.integer(as.vector(time) > 0), event_dims,
                  event_names)
  x <- list(breaks = breaks, time = time, events = events,
            subjects = array(as.integer(ceiling(time / 10)), dims, names))
  if (weights) {
    x$weighted_time <- time * 2.5
    x$weighted_events <- events * 2.5
  }
  if (rates) {
    x$expected <- time * 0.04
    if (weights) x$weighted_expected <- time * 0.1
  }
  if (exact) x$exact <- list(time = list())
  structure(x, class = "kelvo_person_time")
}

lexis_fixture <- function(...) {
  pt_fixture(list(age = c(40, 50, 60, 70), period = c(2000, 2005, 2010)), ...)
}

sex_levels <- list(sex = c("female", "male"))

test_that("as.data.frame() has one row per cell, in the order of the arrays", {
  cases <- list(
    list(fixture = pt_fixture(list(age = c(0, 10, 20))),
         names = c("age", "age_lower", "time", "events", "subjects")),
    list(fixture = lexis_fixture(by = sex_levels),
         names = c("age", "age_lower", "period", "period_lower", "sex", "time", "events",
                   "subjects")),
    list(fixture = pt_fixture(list(age = c(0, 50), period = c(2000, 2001, 2001, 2003), dur = 0:2),
                              by = list(sex = c("f", "m"), region = c("n", "s", "w")),
                              types = c("cancer", "other"), weights = TRUE, rates = TRUE),
         names = c("age", "age_lower", "period", "period_lower", "dur", "dur_lower", "sex",
                   "region", "time", "events_cancer", "events_other", "subjects", "weighted_time",
                   "weighted_events_cancer", "weighted_events_other", "expected",
                   "weighted_expected", "observed", "weighted_observed"))
  )
  for (case in cases) {
    x <- case$fixture
    df <- as.data.frame(x)
    expect_named(df, case$names)
    expect_identical(nrow(df), length(x$time))
    # the cell of each row, read back from its factors, is the cell of the arrays
    dn <- dimnames(x$time)
    index <- arrayInd(seq_len(nrow(df)), dim(x$time))
    for (k in seq_along(dn)) {
      expect_s3_class(df[[names(dn)[k]]], "factor")
      expect_identical(levels(df[[names(dn)[k]]]), unique(dn[[k]]))
      expect_identical(as.character(df[[names(dn)[k]]]), dn[[k]][index[, k]])
    }
    for (s in names(x$breaks)) {
      expect_identical(df[[paste0(s, "_lower")]], c(-Inf, x$breaks[[s]][-1])[as.integer(df[[s]])])
    }
    expect_identical(df$time, as.vector(x$time))
    expect_identical(df$subjects, as.vector(x$subjects))
    types <- dimnames(x$events)$event
    if (is.null(types)) {
      expect_identical(df$events, as.vector(x$events))
    } else {
      by_type <- matrix(as.vector(x$events), ncol = length(types))
      for (k in seq_along(types)) expect_identical(df[[paste0("events_", types[k])]], by_type[, k])
      expect_identical(df$weighted_events_other, as.vector(x$weighted_events[, , , , , "other"]))
      expect_identical(df$expected, as.vector(x$expected))
      expect_identical(df$weighted_expected, as.vector(x$weighted_expected))
    }
    # cells without time stay, as zeros
    expect_true(any(df$time == 0))
    expect_true(all(df$events[df$time == 0] == 0))
  }
})

test_that("as.data.frame() keeps scale names that clash with a column of sums apart", {
  x <- pt_fixture(list(time = c(0, 1, 2), age = c(30, 40)), by = list(events = c("a", "b")))
  df <- as.data.frame(x)
  expect_named(df, c("time_cell", "time_lower", "age", "age_lower", "events_cell", "time", "events",
                     "subjects"))
  expect_identical(df$time, as.vector(x$time))
  expect_identical(levels(df$time_cell), dimnames(x$time)$time)

  rn <- paste0("r", seq_len(length(x$time)))
  expect_identical(rownames(as.data.frame(x, row.names = rn)), rn)
  expect_error(as.data.frame(x, row.names = "a"), class = "kelvo_error",
               regexp = "`row.names`.*12 names")
})

test_that("a Poisson model on as.data.frame() gives the rates of a direct count over the records", {
  skip_if_not(exists("person_time", asNamespace("kelvo")))
  set.seed(11)
  n <- 3000
  age <- runif(n, 30, 75)
  fu <- rexp(n, 1 / 6)
  status <- rbinom(n, 1, 0.3)
  sex <- factor(sample(c("female", "male"), n, replace = TRUE))
  breaks <- c(0, 40, 50, 60, 70, 80)
  x <- person_time(fu, list(age = age, period = runif(n, 2000, 2010)),
                   list(age = breaks, period = c(2000, 2005, 2010, 2015)), status = status,
                   by = list(sex = sex), open_ends = TRUE)
  df <- as.data.frame(x)
  expect_true(any(df$time == 0))
  fit <- glm(events ~ 0 + age:sex, offset = log(time), family = poisson, data = df,
             subset = time > 0)
  # the same rates counted per subject: time in each age band, events in the
  # band of the exit (approached from below)
  lower <- c(-Inf, breaks[-1])
  upper <- c(breaks[-1], Inf)
  exit_band <- findInterval(age + fu, breaks[-1], left.open = TRUE) + 1
  for (s in levels(sex)) {
    mine <- sex == s
    time <- vapply(seq_along(lower), function(k) {
      sum(pmax(0, pmin(age[mine] + fu[mine], upper[k]) - pmax(age[mine], lower[k])))
    }, numeric(1))
    events <- tabulate(exit_band[mine & status == 1], length(lower))
    used <- time > 0
    fitted <- exp(coef(fit)[paste0("age", dimnames(x$time)$age[used], ":sex", s)])
    expect_equal(unname(fitted), events[used] / time[used], tolerance = 1e-7)
  }
})

test_that("print() shows the layout and the totals, per group when grouped", {
  x <- lexis_fixture()
  out <- capture.output(res <- print(x))
  expect_identical(res, x)
  expect_identical(out[1:3], c("<kelvo_person_time> age x period: 12 cells (4 x 3)",
                               "age: 4 breaks from 40 to 70", "period: 3 breaks from 2000 to 2010"))
  expect_match(out, "^ +time +events$", all = FALSE)
  expect_match(out, paste0("^ +", format(signif(sum(x$time), 7)), " +", sum(x$events), "$"),
               all = FALSE)
  expect_false(any(grepl("[50,60)", out, fixed = TRUE)))

  x <- lexis_fixture(by = sex_levels, types = c("cancer", "other"), weights = TRUE, rates = TRUE,
                     exact = TRUE)
  out <- capture.output(print(x))
  expect_identical(out[1], "<kelvo_person_time> age x period: 12 cells (4 x 3) x 2 groups (sex)")
  expect_true(all(c("event types: cancer, other", "exact sums") %in% out))
  expect_match(out, "sex +time +events_cancer +events_other", all = FALSE)
  male <- sum(x$events[, , "male", "other"])
  expect_match(out, paste0("^ +male +", format(signif(sum(x$time[, , "male"]), 7)), " +",
                           sum(x$events[, , "male", "cancer"]), " +", male), all = FALSE)
  expect_match(out, paste0("^ +total +", format(signif(sum(x$time), 7))), all = FALSE)
  expect_match(paste(out, collapse = " "), "weighted_time.*weighted_events_cancer.*expected")

  many <- pt_fixture(list(age = c(0, 50)), by = list(region = letters[1:6], sex = c("f", "m")))
  out <- capture.output(print(many, max_groups = 3))
  expect_match(out, "... and 9 more groups (in the total)", fixed = TRUE, all = FALSE)
  expect_identical(sum(grepl("^ +[a-f] +[fm] ", out)), 3L)
  expect_match(out, paste0("^ +total +", format(signif(sum(many$time), 7))), all = FALSE)
  expect_error(print(many, max_groups = -1), class = "kelvo_error", regexp = "`max_groups`")
})

test_that("plot() draws one and two scales, groups, types, weights and ratios", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 600)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  one <- pt_fixture(list(age = c(0, 10, 10, 20, 30)), by = sex_levels, rates = TRUE)
  three <- pt_fixture(list(age = c(40, 50, 60), period = c(2000, 2005), dur = c(0, 1, 5)),
                      by = sex_levels, types = c("cancer", "other"), weights = TRUE, rates = TRUE)
  calls <- list(
    list(one), list(one, per = 1000, log_scale = TRUE), list(one, what = "smr"),
    list(lexis_fixture()), list(lexis_fixture(by = sex_levels), per = 1000, main = "rates"),
    list(lexis_fixture(), log_scale = TRUE, zlim = c(0.01, 1), asp = 1),
    list(three), list(three, scales = c("age", "dur"), event = "other", weighted = TRUE),
    list(three, scales = "dur", what = "smr"), list(three, what = "smr", weighted = TRUE)
  )
  for (args in calls) expect_identical(do.call(plot, args), args[[1]])
})

test_that("plot() shows the rates of the margin over the scales it does not draw", {
  x <- pt_fixture(list(age = c(40, 50, 60), period = c(2000, 2005), dur = c(0, 1, 5)),
                  by = sex_levels, types = c("cancer", "other"), rates = TRUE)
  layout <- kelvo:::person_time_layout(x)
  ratio <- kelvo:::plot_ratios(x, layout, "rate", c(3L, 1L), "other", FALSE, NULL)
  events <- x$events[, , , , "other"]
  expect_equal(ratio, aperm(apply(events, c(1, 3, 4), sum) / apply(x$time, c(1, 3, 4), sum),
                            c(2, 1, 3)), ignore_attr = TRUE)
  smr <- kelvo:::plot_ratios(x, layout, "smr", 2L, NULL, FALSE, NULL)
  expect_equal(smr, apply(x$events, c(2, 4), sum) / apply(x$expected, c(2, 4), sum),
               ignore_attr = TRUE)
})

test_that("plot() refuses what it cannot draw with an error naming the argument", {
  x <- lexis_fixture(by = sex_levels)
  many <- pt_fixture(list(age = c(0, 50), period = c(0, 1)), by = list(g = letters[1:13]))
  typed <- lexis_fixture(types = c("cancer", "other"))
  cases <- list(
    list(list(x, what = "risk"), "`what`"),
    list(list(x, what = c("smr", "rate")), "`what`"),
    list(list(x, what = "smr"), "`what`.*no expected counts"),
    list(list(x, scales = "duration"), "`scales`.*\"duration\""),
    list(list(x, scales = c("age", "age")), "`scales`"),
    list(list(x, scales = 1), "`scales`"),
    list(list(x, scales = c("age", "period", "age")), "`scales`"),
    list(list(x, event = "death"), "`event`.*no event types"),
    list(list(typed, event = "death"), "`event`.*\"cancer\", \"other\""),
    list(list(x, weighted = TRUE), "`weighted`.*no weighted"),
    list(list(lexis_fixture(weights = TRUE, rates = FALSE), what = "smr", weighted = TRUE),
         "`what`|`weighted`"),
    list(list(x, weighted = NA), "`weighted`"),
    list(list(x, per = -1), "`per`"),
    list(list(x, per = c(1, 2)), "`per`"),
    list(list(x, log_scale = NA), "`log_scale`"),
    list(list(many), "`x` has 13 groups.*`max_panels`"),
    list(list(x, max_panels = 0), "`max_panels`"),
    list(list(x, zlim = c(2, 1)), "`zlim`"),
    list(list(x, zlim = c(0, 1), log_scale = TRUE), "`zlim`.*positive"),
    list(list(pt_fixture(list(age = c(5, 5)))), "`x` has no cell of finite, positive width"),
    list(list(structure(modifyList(unclass(x), list(time = x$time * 0)),
                        class = "kelvo_person_time")),
         "`x` has no drawn cell with person-time")
  )
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  for (case in cases) {
    expect_error(do.call(plot, case[[1]]), class = "kelvo_error", regexp = case[[2]])
  }
})

test_that("the methods read person_time()'s own results: types, weights, exact sums, rates", {
  set.seed(5)
  n <- 400
  age <- runif(n, 30, 80)
  status <- factor(sample(c("censored", "cancer", "other"), n, replace = TRUE, prob = c(6, 1, 1)),
                   levels = c("censored", "cancer", "other"))
  x <- person_time(rexp(n, 1 / 5), list(age = age, period = runif(n, 2000, 2010), dur = 0),
                   list(age = c(0, 40, 60), period = c(2000, 2005), dur = c(0, 2)),
                   status = status, weights = runif(n), by = list(sex = rep(c("f", "m"), n / 2)),
                   exact = TRUE, rates = as_rate_table(data.frame(age = c(0, 50), rate = c(0.01, 0.05)),
                                                       ends = list(age = Inf)),
                   rates_event = "cancer", open_ends = TRUE)
  df <- as.data.frame(x)
  expect_named(df, c("age", "age_lower", "period", "period_lower", "dur", "dur_lower", "sex",
                     "time", "events_cancer", "events_other", "subjects", "weighted_time",
                     "weighted_events_cancer", "weighted_events_other", "expected",
                     "weighted_expected", "observed", "weighted_observed"))
  expect_identical(df$events_other, as.vector(x$events[, , , , "other"]))
  expect_identical(df$observed, df$events_cancer)
  expect_identical(df$weighted_observed, df$weighted_events_cancer)
  expect_equal(sum(df$time), sum(x$time))
  out <- capture.output(print(x))
  expect_identical(out[1], paste("<kelvo_person_time> age x period x dur: 12 cells (3 x 2 x 2)",
                                 "x 2 groups (sex)"))
  expect_true(all(c("event types: cancer, other", "exact sums") %in% out))
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  expect_identical(plot(x, what = "smr", event = "cancer"), x)
  expect_identical(plot(x, scales = "age", weighted = TRUE), x)
})
