# A reference for net_survival() written from the definitions, one patient
# and one interval at a time: the cumulative population hazard of a patient
# is the piecewise linear function through its values at every crossing of
# a rate table bound by attained age or calendar time (from diagnosis on),
# so that H*(u) anywhere is exact interpolation between them.

ns_table <- function(seed = 3) {
  restore <- .Random.seed_holder(seed)
  on.exit(restore())
  age <- seq(0.3, 100.3, 2.5)
  year <- c(1980, 1987.5, 1990, 1994.2, 1999, 2003.7, 2008, 2012)
  grid <- expand.grid(age = age, year = year, sex = c("a", "b", "c"), stringsAsFactors = FALSE)
  grid$rate <- exp(-8 + 0.07 * grid$age + runif(nrow(grid), -0.3, 0.3)) * (1 + 0.2 * (grid$sex == "b"))
  # The reference carries the last bands on: the table says they are open.
  as_rate_table(grid, ends = list(age = Inf, year = Inf))
}

ns_cohort <- function(n, seed = 1) {
  restore <- .Random.seed_holder(seed)
  on.exit(restore())
  quarter <- function(x) round(x * 4) / 4
  on_grid <- runif(n) < 0.3
  entry <- ifelse(runif(n) < 0.5, 0, runif(n, 0, 3))
  entry[on_grid] <- quarter(entry[on_grid])
  time <- rexp(n, 1 / 3)
  time[on_grid] <- quarter(time[on_grid])
  time[sample(n, max(1, n %/% 40))] <- 0
  data.frame(age = runif(n, 20, 95), year = runif(n, 1984, 2010), fu = entry, time = time,
             died = rbinom(n, 1, 0.4) == 1, sex = sample(c("a", "b", "c"), n, TRUE),
             stage = factor(sample(c("local", "spread"), n, TRUE)), stringsAsFactors = FALSE)
}

# The cumulative hazard of a patient at the times since diagnosis `u`.
ns_ref_hazard <- function(age0, year0, sex, table, u) {
  tab <- table[table$sex == sex, ]
  ages <- sort(unique(tab$age))
  years <- sort(unique(tab$year))
  rate <- matrix(NA_real_, length(ages), length(years))
  rate[cbind(match(tab$age, ages), match(tab$year, years))] <- tab$rate
  top <- max(u)
  cuts <- sort(unique(c(0, top, (ages - age0)[ages - age0 > 0 & ages - age0 < top],
                        (years - year0)[years - year0 > 0 & years - year0 < top])))
  mid <- (cuts[-1] + cuts[-length(cuts)]) / 2
  ia <- pmax(1, findInterval(age0 + mid, ages))
  iy <- pmax(1, findInterval(year0 + mid, years))
  h <- c(0, cumsum(diff(cuts) * rate[cbind(ia, iy)]))
  if (length(cuts) == 1) return(rep(0, length(u)))
  stats::approx(cuts, h, xout = u)$y
}

# The sums per group and interval, from the definitions.
ns_reference <- function(cohort, breaks, table, by = "stage") {
  levels <- levels(cohort[[by]])
  k_n <- length(breaks) - 1
  cols <- c("n", "entered", "events", "censored", "time", "expected", "w_start", "w_entered", "w_events",
            "w2_events", "w_censored", "w_time", "w_expected")
  out <- matrix(0, k_n * length(levels), length(cols), dimnames = list(NULL, cols))
  for (i in seq_len(nrow(cohort))) {
    p <- cohort[i, ]
    if (p$time == 0) next
    e <- p$fu
    x <- e + p$time
    a <- breaks[-length(breaks)]
    b <- breaks[-1]
    lo <- pmax(e, a)
    hi <- pmin(x, b)
    k <- which(lo < hi)
    if (length(k) == 0) next
    mid <- (a + b) / 2
    h <- ns_ref_hazard(p$age - e, p$year - e, p$sex, table, c(lo[k], hi[k], mid[k]))
    m <- length(k)
    h_lo <- h[seq_len(m)]
    h_hi <- h[m + seq_len(m)]
    w <- exp(h[2 * m + seq_len(m)])
    row <- (as.integer(p[[by]]) - 1) * k_n + k
    start <- e <= a[k]
    exits <- x <= b[k]
    dead <- exits & p$died
    cens <- exits & !p$died
    len <- hi[k] - lo[k]
    expected <- h_hi - h_lo
    add <- cbind(n = start, entered = !start, events = dead, censored = cens, time = len, expected = expected,
                 w_start = w * start, w_entered = w * !start, w_events = w * dead, w2_events = w^2 * dead,
                 w_censored = w * cens, w_time = w * len, w_expected = w * expected)
    out[row, ] <- out[row, ] + add
  }
  as.data.frame(out)
}

ns_call <- function(cohort, breaks, table, ...) {
  net_survival(cohort$time, cohort[c("age", "year", "fu")], breaks = list(fu = breaks), status = cohort$died,
               rates = table, by = list(stage = cohort$stage), rate_by = list(sex = cohort$sex), ...)
}

ns_max_rel_diff <- function(x, y) max(abs(x - y) / pmax(1, abs(y)))
