# Expected counts of person_time(rates =, open_ends = TRUE ): against a plain reference that
# splits every record at the union of the breaks, and the errors for
# follow-up through rate cells without a rate.

# Expected counts per cell of the result (age x period x sex), by splitting
# each subject's follow-up at every break of either grid.
reference_expected <- function(cohort, breaks, rates, weighted = FALSE) {
  n_age <- length(breaks$age)
  n_period <- length(breaks$period)
  out <- array(0, c(n_age, n_period, 2))
  rate_of <- function(age, period, sex) {
    a <- sort(unique(rates$age))
    p <- sort(unique(rates$period))
    key <- paste(a[findInterval(age, a[-1]) + 1], p[findInterval(period, p[-1]) + 1], sex)
    rates$rate[match(key, paste(rates$age, rates$period, rates$sex))]
  }
  for (i in seq_along(cohort$time)) {
    s <- c(cohort$start$age[i], cohort$start$period[i])
    t <- cohort$time[i]
    if (t == 0) next
    cuts <- c(breaks$age[-1] - s[1], unique(rates$age) - s[1], breaks$period[-1] - s[2],
              unique(rates$period) - s[2])
    cuts <- sort(unique(c(0, cuts[cuts > 0 & cuts < t], t)))
    len <- diff(cuts)
    mid <- cuts[-1] - len / 2
    sex <- as.character(cohort$sex[i])
    r <- rate_of(s[1] + mid, s[2] + mid, sex)
    cell_age <- findInterval(s[1] + mid, breaks$age[-1]) + 1
    cell_period <- findInterval(s[2] + mid, breaks$period[-1]) + 1
    w <- if (weighted) cohort$weight[i] else 1
    for (k in seq_along(len)) {
      idx <- cbind(cell_age[k], cell_period[k], as.integer(cohort$sex[i]))
      out[idx] <- out[idx] + w * len[k] * r[k]
    }
  }
  out
}

rate_table <- function(seed = 1) {
  set.seed(seed)
  rates <- expand.grid(age = c(20, 35, 47.5, 60, 75), period = c(1985, 1996, 2004.5), sex = c("f", "m"),
                       stringsAsFactors = FALSE)
  rates$rate <- runif(nrow(rates), 0.001, 0.05)
  as_rate_table(rates, ends = list(age = Inf, period = Inf))
}

test_that("expected counts agree with a reference that splits rows at the union of the breaks", {
  for (seed in 1:3) {
    cohort <- random_cohort(300, 2, on_breaks = seed != 3, seed = seed)
    breaks <- cohort_breaks(2)
    rates <- rate_table(seed)
    pt <- person_time(cohort$time, cohort$start, breaks, status = cohort$status, weights = cohort$weight,
                      by = list(sex = cohort$sex), rates = rates, open_ends = TRUE)
    want <- reference_expected(cohort, breaks, rates)
    expect_lte(max(abs(as.vector(pt$expected) - as.vector(want))), 1e-12 * sum(want), label = paste("seed", seed))
    want_w <- reference_expected(cohort, breaks, rates, weighted = TRUE)
    expect_lte(max(abs(as.vector(pt$weighted_expected) - as.vector(want_w))), 1e-12 * sum(want_w))
    # Rate breaks cut the follow-up, but person-time, events and subjects
    # stay those of the call without rates.
    plain <- person_time(cohort$time, cohort$start, breaks, status = cohort$status, weights = cohort$weight,
                         by = list(sex = cohort$sex), open_ends = TRUE)
    expect_equal(pt$time, plain$time, tolerance = 1e-13)
    expect_identical(pt$events, plain$events)
    expect_identical(pt$subjects, plain$subjects)
    expect_identical(dim(pt$expected), dim(pt$time))
  }
})

test_that("a rate table cut where the result is cut gives the same expected counts as the reference", {
  cohort <- random_cohort(300, 2, on_breaks = TRUE, seed = 8)
  rates <- rate_table(8)
  # The result's grids have the rate table's points from the second on:
  # the same cells (the first point only names the first cell).
  breaks <- list(age = c(0, 35, 47.5, 60, 75), period = c(1950, 1996, 2004.5))
  pt <- person_time(cohort$time, cohort$start, breaks, by = list(sex = cohort$sex), rates = rates, open_ends = TRUE)
  want <- reference_expected(cohort, breaks, rates)
  expect_lte(max(abs(as.vector(pt$expected) - as.vector(want))), 1e-12 * sum(want))
  # Integer and compact grids are read as the numbers they hold, never expanded.
  age <- 0:100
  with_integers <- person_time(cohort$time, cohort$start, list(age = age, period = as.double(1990:2020)),
                               by = list(sex = cohort$sex), rates = rates, open_ends = TRUE)
  expect_false(is_expanded(age))
  expect_same_bits(with_integers, person_time(cohort$time, cohort$start,
                                              list(age = seq(0, 100, 1), period = seq(1990, 2020, 1)),
                                              by = list(sex = cohort$sex), rates = rates, open_ends = TRUE))
})

test_that("a rate of one per unit of time expects the person-time, and a constant rate scales it", {
  cohort <- random_cohort(200, 2, seed = 4)
  breaks <- cohort_breaks(2)
  pt <- person_time(cohort$time, cohort$start, breaks, rates = data.frame(rate = 1), open_ends = TRUE)
  expect_identical(pt$expected, pt$time)
  by_sex <- person_time(cohort$time, cohort$start, breaks, by = list(sex = cohort$sex),
                        rates = data.frame(sex = c("f", "m"), rate = c(0.5, 2)), open_ends = TRUE)
  expect_identical(by_sex$expected[, , "f"], by_sex$time[, , "f"] * 0.5)
  expect_identical(by_sex$expected[, , "m"], by_sex$time[, , "m"] * 2)
})

test_that("follow-up through a rate cell without a rate is an error naming the first such cell", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  start <- list(age = c(30, 52, 53, 51), period = 2000)
  rates <- expand.grid(age = c(0, 50, 60), period = c(1990, 2005), stringsAsFactors = FALSE)
  rates$rate <- 0.01
  rates$rate[rates$age == 50 & rates$period == 2005] <- NA
  rates <- as_rate_table(rates, ends = list(age = Inf, period = Inf))
  breaks <- list(age = c(0, 100), period = c(1990, 2020))
  # Subjects 1 and 2 never reach [50, 60) after 2005; subject 3 does, and 4.
  time <- c(10, 4, 6, 8)
  e <- expect_kelvo_error(person_time(time, start, breaks, rates = rates, open_ends = TRUE), "rates", "person_time")
  expect_match(conditionMessage(e), "subject 3", fixed = TRUE)
  expect_match(conditionMessage(e), "2 subjects", fixed = TRUE)
  expect_match(conditionMessage(e), "age [50, 60)", fixed = TRUE)
  # A cell without a rate that no follow-up passes is fine; so is an exit
  # exactly at its border.
  expect_silent(person_time(c(10, 4, 5), list(age = c(30, 52, 55), period = 2000), breaks, rates = rates, open_ends = TRUE))
  # The same message from every thread count, on data large enough for threads.
  set.seed(1)
  n <- 2e5
  big <- list(age = runif(n, 0, 49), period = runif(n, 1990, 2000))
  big_time <- runif(n, 0, 5)
  big_time[c(150000, 170000)] <- c(12, 30)
  big$age[c(150000, 170000)] <- 45
  big$period[c(150000, 170000)] <- 1999
  messages <- vapply(c(1, 3, 8), function(threads) {
    conditionMessage(condition_of(person_time(big_time, big, list(age = seq(0, 100, 1), period = seq(1990, 2020, 1)),
                                              rates = rates, threads = threads, open_ends = TRUE)))
  }, "")
  expect_identical(unique(messages), messages[1])
  expect_match(messages[1], "subject 150000", fixed = TRUE)
  expect_match(messages[1], "2 subjects", fixed = TRUE)
  # Follow-up through cells without a rate in the ranges of several threads
  # is still one subject.
  n <- 40000
  along <- list(age = runif(n, 40, 60))
  no_rates <- as_rate_table(data.frame(age = c(0, 40, 60), rate = c(0.01, NA, NA)), ends = list(age = 100))
  messages <- vapply(c(1, 4), function(threads) {
    conditionMessage(condition_of(person_time(rep(25, n), along, list(age = seq(0, 100, 1)), rates = no_rates,
                                              threads = threads)))
  }, "")
  expect_identical(messages[2], messages[1])
  expect_match(messages[1], "subject 1 passes; 40000 subjects", fixed = TRUE)
})

test_that("a group without rows in the rate table is an error for the subjects in it", {
  rates <- data.frame(sex = "f", rate = 0.01)
  sex <- factor(c("f", "m", "m"))
  e <- expect_kelvo_error(person_time(c(1, 2, 3), list(age = 50), list(age = c(0, 60)),
                                      by = list(sex = sex), rates = rates, open_ends = TRUE), "rates", "person_time")
  expect_match(conditionMessage(e), "subject 2", fixed = TRUE)
  expect_match(conditionMessage(e), "sex \"m\"", fixed = TRUE)
  # Without follow-up, no rate is needed.
  expect_silent(person_time(c(1, 0, 0), list(age = 50), list(age = c(0, 60)), by = list(sex = sex),
                            rates = rates, open_ends = TRUE))
})

test_that("init has expected counts exactly when rates are given", {
  breaks <- list(age = c(0, 50))
  with_rates <- person_time(1, list(age = 40), breaks, rates = data.frame(rate = 0.1), open_ends = TRUE)
  without <- person_time(1, list(age = 40), breaks, open_ends = TRUE)
  expect_kelvo_error(person_time(1, list(age = 40), breaks, init = with_rates, open_ends = TRUE), "init", "person_time")
  expect_kelvo_error(person_time(1, list(age = 40), breaks, init = without, rates = data.frame(rate = 0.1), open_ends = TRUE),
                     "init", "person_time")
  both <- person_time(2, list(age = 45), breaks, init = with_rates, rates = data.frame(rate = 0.1), open_ends = TRUE)
  expect_equal(sum(both$expected), 0.3)
})
