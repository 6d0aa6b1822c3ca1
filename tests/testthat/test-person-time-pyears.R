# person_time() against survival::pyears(): the same person-time, events and
# subjects per cell on cohorts with late entry, exits and entries on breaks,
# repeated and fractional breaks and zero follow-up.

test_that("person_time() agrees with pyears() on random cohorts of one to three scales", {
  skip_if_not_installed("survival")
  cases <- expand.grid(n_scales = 1:3, on_breaks = c(TRUE, FALSE), by_sex = c(TRUE, FALSE))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    label <- paste(names(case), unlist(case), collapse = ", ")
    cohort <- random_cohort(400, case$n_scales, case$on_breaks, seed = k)
    breaks <- cohort_breaks(case$n_scales)
    py <- pyears_of(cohort, breaks, case$by_sex)
    pt <- person_time(cohort$time, cohort$start, breaks, status = cohort$status,
                      by = if (case$by_sex) list(sex = cohort$sex), open_ends = TRUE)
    total <- sum(cohort$time)
    expect_lte(max(abs(as.vector(pt$time) - as.vector(py$pyears))), 1e-12 * total, label = label)
    expect_identical(as.vector(pt$events), as.integer(as.vector(py$event)), label = label)
    expect_identical(as.vector(pt$subjects), as.integer(as.vector(py$n)), label = label)
    expect_equal(sum(pt$time), total, tolerance = 1e-12, label = label)
    expect_identical(sum(pt$events), as.integer(sum(cohort$status)), label = label)
  }
})

test_that("the rules of pyears() hold case by case", {
  # One scale with breaks 1, 2, 2, 3 (cells below 1, [1, 2), [2, 2) empty,
  # [2, 3), from 3): each row is one subject and the cells it must reach.
  breaks <- list(age = c(0, 1, 2, 2, 3))
  cases <- list(
    list(start = 0.5, time = 1.5, time_in = c(0.5, 1, 0, 0, 0), event_in = 2, n_in = c(1, 1, 0, 0, 0)),
    list(start = 1, time = 1, time_in = c(0, 1, 0, 0, 0), event_in = 2, n_in = c(0, 1, 0, 0, 0)),
    list(start = 0.5, time = 0, time_in = c(0, 0, 0, 0, 0), event_in = 1, n_in = c(0, 0, 0, 0, 0)),
    list(start = 2, time = 0, time_in = c(0, 0, 0, 0, 0), event_in = 4, n_in = c(0, 0, 0, 0, 0)),
    list(start = 1.5, time = 2, time_in = c(0, 0.5, 0, 1, 0.5), event_in = 5, n_in = c(0, 1, 0, 1, 1)),
    list(start = 3.5, time = 0.25, time_in = c(0, 0, 0, 0, 0.25), event_in = 5, n_in = c(0, 0, 0, 0, 1))
  )
  for (case in cases) {
    label <- paste("start", case$start, "time", case$time)
    pt <- person_time(case$time, list(age = case$start), breaks, status = TRUE, open_ends = TRUE)
    expect_identical(as.vector(pt$time), case$time_in, label = label)
    expect_identical(which(as.vector(pt$events) == 1L), as.integer(case$event_in), label = label)
    expect_identical(as.vector(pt$subjects), as.integer(case$n_in), label = label)
  }
  # Two scales crossing a break at the same instant make no piece of zero
  # length: the subject goes on in the cell beyond both.
  pt <- person_time(1, list(age = 0.5, year = 1.5), list(age = c(0, 1, 2), year = c(0, 1, 2)), status = 1, open_ends = TRUE)
  expect_identical(pt$subjects[1, 2], 1L)
  expect_identical(pt$subjects[2, 3], 1L)
  expect_identical(sum(pt$subjects), 2L)
  expect_identical(pt$events[2, 3], 1L)
})

test_that("person_time() agrees with pyears() on survival's mgus2 data", {
  skip_if_not_installed("survival")
  mgus2 <- survival::mgus2
  years <- mgus2$futime / 12
  breaks <- list(age = c(0, seq(40, 95, 5)), year = c(1960, seq(1970, 2000, 5)))
  pt <- person_time(years, list(age = mgus2$age, year = mgus2$dxyr), breaks, status = mgus2$death,
                    by = list(sex = mgus2$sex), open_ends = TRUE)
  py <- suppressWarnings(survival::pyears(
    survival::Surv(years, death) ~ survival::tcut(age, c(-1e300, breaks$age[-1], 1e300)) +
      survival::tcut(dxyr, c(-1e300, breaks$year[-1], 1e300)) + sex,
    data = cbind(mgus2, years = years), scale = 1))
  expect_lte(max(abs(as.vector(pt$time) - as.vector(py$pyears))), 1e-12 * sum(years))
  expect_identical(as.vector(pt$events), as.integer(as.vector(py$event)))
  expect_identical(as.vector(pt$subjects), as.integer(as.vector(py$n)))
  # The data set's own figures: every death and every year of follow-up.
  expect_identical(sum(pt$events), as.integer(sum(mgus2$death)))
  expect_equal(sum(pt$time), sum(mgus2$futime) / 12, tolerance = 1e-13)
  expect_identical(dim(pt$time), c(13L, 8L, 2L))
  expect_identical(names(dimnames(pt$time)), c("age", "year", "sex"))
})

test_that("a factor status counts every event type apart, and weights weigh time and events", {
  cohort <- random_cohort(300, 2, seed = 7)
  breaks <- cohort_breaks(2)
  pt <- person_time(cohort$time, cohort$start, breaks, status = cohort$cause, weights = cohort$weight,
                    by = list(sex = cohort$sex), open_ends = TRUE)
  expect_identical(dim(pt$events), unname(c(lengths(breaks), 2L, 2L)))
  expect_identical(dimnames(pt$events)$event, c("cancer", "other"))
  for (type in c("cancer", "other")) {
    one <- person_time(cohort$time, cohort$start, breaks, status = cohort$cause == type,
                       by = list(sex = cohort$sex), open_ends = TRUE)
    expect_identical(as.vector(pt$events[, , , type]), as.vector(one$events), label = type)
    expect_equal(sum(pt$weighted_events[, , , type]), sum(cohort$weight[cohort$cause == type]),
                 tolerance = 1e-14, label = type)
  }
  expect_equal(sum(pt$weighted_time), sum(cohort$weight * cohort$time), tolerance = 1e-13)
  expect_identical(names(pt), c("breaks", "time", "events", "subjects", "weighted_time", "weighted_events",
                                "zero_time_events", "unit"))
  # Weight 1 gives the unweighted sums, bit for bit.
  ones <- person_time(cohort$time, cohort$start, breaks, status = cohort$cause, weights = rep(1, 300),
                      by = list(sex = cohort$sex), open_ends = TRUE)
  expect_identical(ones$weighted_time, ones$time)
})
