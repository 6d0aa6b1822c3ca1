# The same bits from person_time() however the work is split: thread
# counts, chunks chained through `init`, exact sums in any order and
# partition, and columns that R hands out only by regions; with open end
# cells and with a study window (and the sums outside it).

big_case <- function(n = 2e5, seed = 11) {
  cohort <- random_cohort(n, 3, on_breaks = FALSE, seed = seed)
  rates <- expand.grid(age = seq(0, 100, 5), period = seq(1980, 2020, 10), sex = c("f", "m"),
                       stringsAsFactors = FALSE)
  rates$rate <- 0.001 * exp(0.07 * rates$age) * ifelse(rates$sex == "m", 1.3, 1)
  rates <- as_rate_table(rates, ends = list(age = Inf, period = Inf))
  list(cohort = cohort, rates = rates,
       breaks = list(age = seq(0, 100, 1), period = seq(1985, 2015, 0.5), duration = c(0, 1, 2, 5, 10)))
}

pt_of <- function(case, rows = NULL, ..., open_ends = TRUE) {
  c <- case$cohort
  if (is.null(rows)) rows <- seq_along(c$time)
  start <- lapply(c$start, function(s) if (length(s) == 1) s else s[rows])
  person_time(c$time[rows], start, case$breaks, status = c$cause[rows], weights = c$weight[rows],
              by = list(sex = c$sex[rows]), rates = case$rates, rates_event = "cancer", ...,
              open_ends = open_ends)
}

test_that("every thread count gives the same bits, ordered and exact", {
  local_thread_settings(env = c(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA))
  case <- big_case()
  for (open_ends in c(TRUE, FALSE)) for (exact in c(FALSE, TRUE)) {
    one <- pt_of(case, threads = 1, exact = exact, open_ends = open_ends)
    if (!open_ends) expect_gt(sum(one$outside$time), 0)
    for (threads in 2:16) {
      expect_same_bits(pt_of(case, threads = threads, exact = exact, open_ends = open_ends), one,
                       label = paste("threads", threads, "exact", exact, "open_ends", open_ends))
    }
  }
  # Two scales split on the first one (the second has too few cells).
  c <- case$cohort
  one <- person_time(c$time, c$start[1:2], list(age = case$breaks$age, period = c(1985, 2000)),
                     status = c$status, threads = 1, open_ends = TRUE)
  expect_same_bits(person_time(c$time, c$start[1:2], list(age = case$breaks$age, period = c(1985, 2000)),
                               status = c$status, threads = 8, open_ends = TRUE), one)
})

test_that("chunks chained through init give the bits of one call, ordered and exact", {
  case <- big_case(3000, seed = 5)
  n <- length(case$cohort$time)
  for (open_ends in c(TRUE, FALSE)) for (exact in c(FALSE, TRUE)) {
    whole <- pt_of(case, exact = exact, open_ends = open_ends)
    for (k in 1:4) {
      set.seed(k)
      cuts <- sort(unique(c(0, sample(0:n, k + 1), n)))
      acc <- NULL
      for (j in seq_along(cuts)[-1]) {
        rows <- seq_len(cuts[j] - cuts[j - 1]) + cuts[j - 1]
        acc <- pt_of(case, rows, init = acc, exact = exact, open_ends = open_ends)
      }
      expect_same_bits(acc, whole, label = paste("cuts", paste(cuts, collapse = " "), "exact", exact,
                                                 "open_ends", open_ends))
    }
  }
  # An exact init continued without exact sums goes on from its rounded sums.
  half <- pt_of(case, 1:1500, exact = TRUE)
  rest <- pt_of(case, 1501:n, init = half)
  expect_null(rest$exact)
  expect_same_bits(rest$time, pt_of(case, 1501:n, init = pt_of(case, 1:1500, exact = TRUE))$time)
})

test_that("exact sums do not depend on the order or the partition of the subjects", {
  case <- big_case(3000, seed = 9)
  n <- length(case$cohort$time)
  for (open_ends in c(TRUE, FALSE)) {
    whole <- pt_of(case, exact = TRUE, open_ends = open_ends)
    expect_identical(names(whole$exact), c("time", "weighted_time", "weighted_events", "expected",
                                           "weighted_expected"))
    for (k in 1:3) {
      set.seed(100 + k)
      order <- sample(n)
      expect_same_bits(pt_of(case, order, exact = TRUE, open_ends = open_ends), whole,
                       label = paste("permutation", k, "open_ends", open_ends))
      part <- sample(k + 1, n, replace = TRUE)
      parts <- lapply(sample(k + 1), function(j) {
        pt_of(case, order[part[order] == j], exact = TRUE, open_ends = open_ends)
      })
      expect_same_bits(do.call(combine_cells, parts), whole, label = paste("partition", k, "open_ends", open_ends))
    }
  }
  # Ordered parts are added in the order of the arguments.
  a <- pt_of(case, 1:1000)
  b <- pt_of(case, 1001:n)
  both <- combine_cells(a, b)
  expect_identical(both$time, a$time + b$time)
  expect_identical(both$events, a$events + b$events)
  expect_null(both$exact)
  expect_s3_class(both, "kelvo_person_time")
})

test_that("columns R hands out by regions only give the same bits and stay as they were", {
  case <- big_case(70000, seed = 3)
  c <- case$cohort
  plain <- person_time(c$time, c$start, case$breaks, status = c$status, weights = c$weight,
                       by = list(sex = c$sex), open_ends = TRUE)
  regions <- lapply(c$start, region_vector)
  got <- person_time(region_vector(c$time), regions, case$breaks, status = region_vector(c$status),
                     weights = region_vector(c$weight), by = list(sex = region_vector(c$sex)), open_ends = TRUE)
  expect_same_bits(got, plain)
  expect_gt(region_reads(), 0)
  # A logical status and integer columns are read where they lie too.
  logical <- person_time(as.integer(round(c$time)), lapply(c$start, function(s) as.integer(round(s))),
                         case$breaks, status = region_vector(c$status == 1), open_ends = TRUE)
  expect_same_bits(logical, person_time(round(c$time), lapply(c$start, round), case$breaks,
                                        status = c$status == 1, open_ends = TRUE))
  # Compact sequences are not expanded.
  time <- as.double(seq_len(1000))
  age <- 1:1000
  pt <- person_time(time, list(age = age), list(age = c(0, 500, 1000)), status = rep(0L, 1000), open_ends = TRUE)
  expect_false(is_expanded(time))
  expect_false(is_expanded(age))
  expect_equal(sum(pt$time), sum(time))
})
