# person_time() on threads: the threads split the cells of one scale into
# ranges, list every subject in each range its follow-up reaches, and add
# each range onto its own copy of its cells. Whichever scale is split,
# wherever the ranges fall and however many chunks the subjects come in,
# the result keeps the bits of one thread.

pt_threads_cohort <- function(n, seed, n_scales = 3) {
  cohort <- random_cohort(n, n_scales, on_breaks = TRUE, seed = seed)
  if (n_scales == 3) cohort$start$duration <- rep(0, n)
  cohort
}

pt_on_threads <- function(cohort, breaks, threads, rows = NULL, ..., open_ends = TRUE) {
  if (is.null(rows)) rows <- seq_along(cohort$time)
  person_time(cohort$time[rows], lapply(cohort$start, `[`, rows), breaks, status = cohort$cause[rows],
              weights = cohort$weight[rows], by = list(sex = cohort$sex[rows]), threads = threads, ...,
              open_ends = open_ends)
}

test_that("the bits of one thread whichever scale the threads split, ordered and exact", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  cohort <- pt_threads_cohort(7e4, seed = 21)
  fine <- list(age = seq(20, 100, 2), period = seq(1990, 2030, 2), duration = seq(0, 40, 4))
  coarse <- list(age = c(0, 50, 70), period = c(1985, 2000), duration = c(0, 5))
  # Only the scale with fine breaks has cells enough for the threads (for
  # 8 threads, duration has too few, and is split all the same); the last
  # case lets the crossings choose among three fine scales.
  cases <- list(first = c("age"), middle = c("period"), last = c("duration"),
                crossings = c("age", "period", "duration"))
  rates <- expand.grid(age = seq(0, 100, 10), period = seq(1980, 2030, 5), sex = c("f", "m"),
                       stringsAsFactors = FALSE)
  rates$rate <- 0.002 * exp(0.05 * rates$age)
  rates <- as_rate_table(rates, ends = list(age = Inf, period = Inf))
  for (case in names(cases)) for (open_ends in c(TRUE, FALSE)) {
    breaks <- coarse
    breaks[cases[[case]]] <- fine[cases[[case]]]
    for (exact in c(FALSE, TRUE)) {
      run <- function(threads) {
        pt_on_threads(cohort, breaks, threads, exact = exact, rates = rates, rates_event = "cancer",
                      open_ends = open_ends)
      }
      one <- run(1)
      for (threads in c(2, 3, 8)) {
        expect_same_bits(run(threads), one,
                         label = paste(case, "threads", threads, "exact", exact, "open_ends", open_ends))
      }
    }
  }
})

test_that("ranges meeting at repeated breaks, exits on breaks and no follow-up keep the bits", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  cohort <- pt_threads_cohort(7e4, seed = 4, n_scales = 2)
  # Every point repeated: wherever a range ends, the next starts with an
  # empty cell, and quarter-year values put many entries and exits on the
  # points themselves.
  breaks <- list(age = rep(seq(20, 80, 2.5), each = 2), period = rep(seq(1990, 2010, 1.25), each = 2))
  expect_gt(sum(cohort$time == 0), 0)
  # Long follow-up reaches every range; in a window, many subjects enter
  # it late and leave it early, on its first and last breaks too.
  long <- cohort
  long$time <- long$time * 8
  for (open_ends in c(TRUE, FALSE)) {
    one <- pt_on_threads(cohort, breaks, 1, open_ends = open_ends)
    for (threads in 2:9) {
      expect_same_bits(pt_on_threads(cohort, breaks, threads, open_ends = open_ends), one,
                       label = paste("threads", threads, "open_ends", open_ends))
    }
    one <- pt_on_threads(long, breaks, 1, open_ends = open_ends)
    for (threads in c(2, 5, 16)) {
      expect_same_bits(pt_on_threads(long, breaks, threads, open_ends = open_ends), one,
                       label = paste("long, threads", threads, "open_ends", open_ends))
    }
  }
})

test_that("subjects in many chunks, by regions and through init keep the bits of one thread", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  # More subjects than the threads list at a time.
  n <- 6e5
  set.seed(8)
  time <- rexp(n, 1 / 3)
  age <- runif(n, 0, 90)
  status <- rbinom(n, 1, 0.2)
  weight <- runif(n, 0.5, 2)
  breaks <- list(age = seq(0, 100, 2))
  one <- person_time(time, list(age = age), breaks, status = status, weights = weight, threads = 1, open_ends = TRUE)
  expect_same_bits(person_time(time, list(age = age), breaks, status = status, weights = weight, threads = 4, open_ends = TRUE),
                   one)
  # Columns read by regions come in several calls of the kernel, each
  # going on from the sums before it.
  cohort <- pt_threads_cohort(7e4, seed = 13)
  breaks <- list(age = seq(20, 100, 1), period = seq(1990, 2030, 1), duration = c(0, 1, 5))
  one <- pt_on_threads(cohort, breaks, 1)
  regions <- lapply(cohort$start, region_vector)
  for (threads in c(2, 8)) {
    got <- person_time(region_vector(cohort$time), regions, breaks, status = region_vector(cohort$cause),
                       weights = region_vector(cohort$weight), by = list(sex = region_vector(cohort$sex)),
                       threads = threads, open_ends = TRUE)
    expect_same_bits(got, one, label = paste("regions, threads", threads))
    half <- pt_on_threads(cohort, breaks, threads, rows = 1:35000)
    expect_same_bits(pt_on_threads(cohort, breaks, threads, rows = 35001:70000, init = half), one,
                     label = paste("init, threads", threads))
  }
})

test_that("missing and bad values are reported alike on every thread count", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  cohort <- pt_threads_cohort(7e4, seed = 30)
  breaks <- list(age = seq(20, 100, 1), period = seq(1990, 2030, 1), duration = c(0, 1, 5))
  # Missing values spread over the blocks the threads check.
  holes <- cohort
  holes$time[c(10, 30000, 69999)] <- NA
  holes$start$age[c(20000, 50000)] <- NA
  holes$weight[c(5, 60000)] <- NA
  kept <- pt_on_threads(holes, breaks, 1, na.rm = TRUE)
  missing <- conditionMessage(condition_of(pt_on_threads(holes, breaks, 1)))
  # Bad values: the first subject with one in the first column that has
  # one is named.
  bad <- cohort
  bad$time[c(65000, 40000)] <- -1
  bad$start$period[c(30000, 66000)] <- Inf
  bad_message <- conditionMessage(condition_of(pt_on_threads(bad, breaks, 1)))
  expect_match(bad_message, "subject 40000", fixed = TRUE)
  # Follow-up beyond what a rate table covers, below and above it.
  short <- data.frame(age = seq(30, 70, 10), rate = 0.01)
  uncovered <- function(threads) {
    conditionMessage(condition_of(pt_on_threads(cohort, breaks, threads, rates = short, rates_event = "cancer",
                                                open_ends = FALSE)))
  }
  uncovered_message <- uncovered(1)
  expect_match(uncovered_message, "`rates` covers age in [30, 80) only", fixed = TRUE)
  for (threads in c(2, 3, 8)) {
    expect_identical(uncovered(threads), uncovered_message, label = threads)
    expect_same_bits(pt_on_threads(holes, breaks, threads, na.rm = TRUE), kept, label = threads)
    expect_identical(conditionMessage(condition_of(pt_on_threads(holes, breaks, threads))), missing,
                     label = threads)
    expect_identical(conditionMessage(condition_of(pt_on_threads(bad, breaks, threads))), bad_message,
                     label = threads)
  }
})
