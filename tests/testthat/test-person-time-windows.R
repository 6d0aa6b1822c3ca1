# The breaks as the study window: cells between the breaks, what falls
# outside reported per group (as pyears() reports its offtable), infinite
# end breaks, open end cells on request, and init and combine_cells()
# holding to one rule.

test_that("cells, events, subjects and the time outside are pyears()'s on survival's data", {
  skip_if_not_installed("survival")
  mgus <- survival::mgus2
  colon <- survival::colon[survival::colon$etype == 2, ]
  cases <- list(
    mgus2 = list(data = data.frame(time = mgus$futime / 12, status = mgus$death, age = mgus$age,
                                   year = mgus$dxyr + 0.5, sex = mgus$sex),
                 breaks = list(age = seq(40, 90, 10), year = c(1970, 1980, 1990, 2000))),
    colon = list(data = data.frame(time = colon$time / 365.25, status = colon$status, age = colon$age,
                                   year = 0, sex = factor(colon$sex)),
                 breaks = list(age = c(30, 45, 50, 60, 65.5, 70), year = c(0, 1, 2.5, 4)))
  )
  for (name in names(cases)) {
    d <- cases[[name]]$data
    b <- cases[[name]]$breaks
    py <- survival::pyears(survival::Surv(time, status) ~ survival::tcut(age, b$age) +
                             survival::tcut(year, b$year) + sex, data = d, scale = 1)
    pt <- person_time(d$time, d[c("age", "year")], b, status = d$status, by = list(sex = d$sex))
    expect_identical(dim(pt$time), unname(c(lengths(b) - 1L, 2L)), label = name)
    expect_lte(max(abs(as.vector(pt$time) - as.vector(py$pyears))), 1e-12 * sum(d$time), label = name)
    expect_identical(as.vector(pt$events), as.integer(py$event), label = name)
    expect_identical(as.vector(pt$subjects), as.integer(py$n), label = name)
    expect_equal(sum(pt$outside$time), py$offtable, tolerance = 1e-13, label = name)
    expect_gt(py$offtable, 0)
    # everything is inside or outside
    expect_equal(sum(pt$time) + sum(pt$outside$time), sum(d$time), tolerance = 1e-13, label = name)
    expect_identical(sum(pt$events) + sum(pt$outside$events), as.integer(sum(d$status)), label = name)
    expect_identical(names(dimnames(pt$outside$time)), "sex")
  }
})

test_that("the time, events and subjects outside are those of each subject's own follow-up", {
  # age 30 to 45 (enters at 40, leaves at 45: 10 + 0 outside), 50 to 52
  # (inside), 58 to 63 (leaves at 60, its event outside), 62 without
  # follow-up (outside, its event too), 35 to 36 (never inside), 41
  # without follow-up (inside: its event in its start cell), exit on 60
  # exactly (inside, its event in the last cell)
  start <- list(age = c(30, 50, 58, 62, 35, 41, 55))
  time <- c(15, 2, 5, 0, 1, 0, 5)
  status <- factor(c("death", "none", "lapse", "death", "death", "death", "lapse"),
                   levels = c("none", "death", "lapse"))
  sex <- factor(c("f", "m", "f", "m", "f", "f", "m"))
  pt <- person_time(time, start, list(age = c(40, 50, 60)), status = status, weights = seq(1, 7),
                    by = list(sex = sex))
  expect_identical(dimnames(pt$time)$age, c("[40,50)", "[50,60)"))
  expect_identical(as.vector(pt$outside$time), c(10 + 3 + 1, 0))
  expect_identical(as.vector(pt$outside$weighted_time), c(10 + 3 * 3 + 5, 0))
  expect_identical(as.vector(pt$outside$subjects), c(3L, 0L))
  expect_identical(unname(pt$outside$events[, "death"]), c(1L, 1L))
  expect_identical(unname(pt$outside$events[, "lapse"]), c(1L, 0L))
  expect_identical(unname(pt$outside$weighted_events[, "death"]), c(5, 4))
  expect_identical(pt$time[, "f"], c(`[40,50)` = 5, `[50,60)` = 2))
  expect_identical(unname(pt$events[, "f", "death"]), c(2L, 0L))
  expect_identical(unname(pt$events[, "m", "lapse"]), c(0L, 1L))
  expect_identical(pt$zero_time_events, 1L)
  out <- capture.output(print(pt))
  expect_true("outside the window: time 14, events 3 (death 2, lapse 1), subjects 3" %in% out)
  expect_true("1 event of subjects with zero follow-up, counted in their start cell" %in% out)
})

test_that("infinite end breaks make open bands, with the bits of open end cells", {
  cohort <- random_cohort(3000, 2, seed = 2)
  b <- cohort_breaks(2)
  open <- person_time(cohort$time, cohort$start, b, status = cohort$cause, weights = cohort$weight,
                      by = list(sex = cohort$sex), open_ends = TRUE)
  ends <- lapply(b, function(g) c(-Inf, g[-1], Inf))
  window <- person_time(cohort$time, cohort$start, ends, status = cohort$cause, weights = cohort$weight,
                        by = list(sex = cohort$sex))
  for (nm in c("time", "events", "subjects", "weighted_time", "weighted_events")) {
    expect_identical(unname(window[[nm]]), unname(open[[nm]]), label = nm)
  }
  expect_identical(sum(window$outside$time), 0)
  expect_identical(dimnames(window$time)$age[c(1, 11)], c("[-Inf,30)", "[85,Inf)"))
  expect_identical(dimnames(open$time)$age[c(1, 11)], c("[-Inf,30)", "[85,Inf]"))
  # "90+" as a band of its own
  pt <- person_time(c(10, 5), list(age = c(85, 99)), list(age = c(40, 50, 90, Inf)))
  expect_identical(dimnames(pt$time)$age, c("[40,50)", "[50,90)", "[90,Inf)"))
  expect_identical(as.vector(pt$time), c(0, 5, 10))
  df <- as.data.frame(pt)
  expect_identical(df$age_lower, c(40, 50, 90))
})

test_that("open end cells are today's: labels, sums and nothing outside", {
  cohort <- random_cohort(500, 2, seed = 3)
  b <- cohort_breaks(2)
  open <- person_time(cohort$time, cohort$start, b, status = cohort$status, open_ends = TRUE)
  expect_null(open$outside)
  expect_identical(dimnames(open$time)$age, kelvo:::cell_labels(b$age)[seq_along(b$age)])
  expect_equal(sum(open$time), sum(cohort$time), tolerance = 1e-13)
  expect_identical(as.data.frame(open)$age_lower[1], -Inf)
  window <- person_time(cohort$time, cohort$start, b, status = cohort$status)
  # the inner cells hold the same follow-up under both rules
  expect_equal(unname(window$time[-1, -1]), unname(open$time[-c(1, length(b$age)), -c(1, length(b$period))]),
               tolerance = 1e-13)
  expect_error(person_time(1, list(age = 1), list(age = 0:2), open_ends = NA), "`open_ends` must be TRUE or FALSE",
               class = "kelvo_error")
})

test_that("init and combine_cells() carry the window and its outside sums, and refuse to mix rules", {
  cohort <- random_cohort(600, 2, seed = 4)
  b <- cohort_breaks(2)
  part <- function(rows, ...) {
    person_time(cohort$time[rows], lapply(cohort$start, `[`, rows), b, status = cohort$cause[rows],
                weights = cohort$weight[rows], by = list(sex = cohort$sex[rows]), ...)
  }
  whole <- part(1:600)
  expect_identical(part(301:600, init = part(1:300)), whole)
  exact <- part(1:600, exact = TRUE)
  expect_named(exact$outside, c("time", "events", "subjects", "weighted_time", "weighted_events", "exact"))
  expect_identical(combine_cells(part(301:600, exact = TRUE), part(1:300, exact = TRUE)), exact)
  expect_equal(exact$outside$time, whole$outside$time, tolerance = 1e-14)
  expect_error(part(301:600, init = part(1:300, open_ends = TRUE)),
               "`init` was computed with open end cells, but `open_ends` is FALSE", class = "kelvo_error")
  expect_error(part(301:600, init = part(1:300), open_ends = TRUE),
               "`init` was computed with a study window, but `open_ends` is TRUE", class = "kelvo_error")
  expect_error(combine_cells(part(1:300), part(301:600, open_ends = TRUE)),
               "`..2` was computed with open end cells, but `..1` with a study window", class = "kelvo_error")
  # outside sums that do not fit, or an exact state that is not theirs
  damaged <- unclass(part(1:300))
  damaged$outside$time <- 1
  expect_error(part(301:600, init = structure(damaged, class = "kelvo_person_time")),
               "its sums outside the window do not fit it", class = "kelvo_error")
  edited <- unclass(part(1:300, exact = TRUE))
  edited$outside$time[1] <- edited$outside$time[1] + 1
  expect_error(combine_cells(structure(edited, class = "kelvo_person_time"), part(301:600, exact = TRUE)),
               "the exact state of its sums outside the window does not fit them", class = "kelvo_error")
  # zero follow-up events add up
  expect_identical(combine_cells(part(1:300), part(301:600))$zero_time_events, whole$zero_time_events)
  expect_gt(whole$zero_time_events, 0)
})
