# An exact state travels with the sums it rounds to: a result whose sums
# were edited, or whose state was taken from another result of the same
# shape, is refused as init and as a part of combine_cells().

test_that("an exact state that does not match its sums is refused as init and as a part", {
  cohort <- random_cohort(300, seed = 21)
  run <- function(rows, weights = TRUE) {
    person_time(cohort$time[rows], lapply(cohort$start, function(s) if (length(s) > 1) s[rows] else s),
                cohort_breaks(), status = cohort$status[rows],
                weights = if (weights) cohort$weight[rows], exact = TRUE, open_ends = TRUE)
  }
  a <- run(1:150)
  b <- run(151:300)
  bump <- function(x) {
    x[which(x != 0)[1]] <- x[which(x != 0)[1]] * (1 + 2^-50)
    x
  }
  edit <- function(x, f) {
    x <- f(unclass(x))
    class(x) <- "kelvo_person_time"
    x
  }
  cases <- list(
    "edited time" = edit(a, function(x) within(x, time <- bump(time))),
    "edited weighted time" = edit(a, function(x) within(x, weighted_time <- bump(weighted_time))),
    "state of another result" = edit(a, function(x) within(x, exact$time <- b$exact$time)),
    "states swapped" = edit(a, function(x) within(x, {
      exact$time <- a$exact$weighted_time
      exact$weighted_time <- a$exact$time
    }))
  )
  for (name in names(cases)) {
    bad <- cases[[name]]
    expect_error(combine_cells(b, bad), class = "kelvo_error",
                 regexp = "`..2` is not a valid \"kelvo_person_time\" object: its exact state does not match its sums.",
                 fixed = TRUE, info = name)
    expect_error(person_time(cohort$time[151:300], lapply(cohort$start, function(s) s[151:300]),
                             cohort_breaks(), status = cohort$status[151:300],
                             weights = cohort$weight[151:300], exact = TRUE, init = bad, open_ends = TRUE),
                 class = "kelvo_error",
                 regexp = "`init` is not a valid \"kelvo_person_time\" object: its exact state does not match its sums.",
                 fixed = TRUE, info = name)
  }
  # what kelvo writes is accepted again, in any order
  expect_identical(combine_cells(b, a), combine_cells(a, b))
  expect_identical(combine_cells(a, b), run(1:300))
})

test_that("init and subjects that add up beyond what an exact state holds are refused", {
  # every digit of the accumulator at its maximum (see the exact-state tests)
  full_state <- list(header = c(as.integer(72 * 256), 0L),
                     digits = c(rep(-1L, 71), .Machine$integer.max))
  run <- function(time, init = NULL) {
    person_time(time, list(age = 1), list(age = c(0, 4)), exact = TRUE, init = init, open_ends = TRUE)
  }
  init <- unclass(run(0))
  init$exact$time <- full_state
  init$time[] <- c(Inf, 0)
  class(init) <- "kelvo_person_time"
  expect_error(run(1, init), class = "kelvo_error",
               regexp = "`init` and the subjects add up to an exact sum outside the range that an exact state holds",
               fixed = TRUE)
  expect_identical(as.vector(run(0, init)$time), c(Inf, 0))
})
