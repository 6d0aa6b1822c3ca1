# Cohorts for the tests of person_time(): follow-up records whose values
# are multiples of 1/4 (so that many exits and entries fall exactly on
# breaks) or free fractions, with late entry and zero follow-up.

random_cohort <- function(n, n_scales = 2, on_breaks = TRUE, seed = 1) {
  withr_seed <- .Random.seed_holder(seed)
  on.exit(withr_seed())
  step <- function(x) if (on_breaks) round(x * 4) / 4 else x
  start <- list(age = step(runif(n, 20, 80)), period = step(runif(n, 1990, 2010)),
                duration = 0)[seq_len(n_scales)]
  time <- step(rexp(n, 1 / 6))
  time[sample(n, max(1, n %/% 20))] <- 0
  list(time = time, start = start, status = rbinom(n, 1, 0.3),
       cause = factor(sample(c("alive", "cancer", "other"), n, TRUE, prob = c(0.6, 0.25, 0.15)),
                      levels = c("alive", "cancer", "other")),
       sex = factor(sample(c("f", "m"), n, TRUE)), weight = runif(n, 0.5, 2))
}

# Sets the seed for the caller and returns a function that puts the old
# random state back.
.Random.seed_holder <- function(seed) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  set.seed(seed)
  function() {
    if (is.null(old)) {
      rm(".Random.seed", envir = globalenv())
    } else {
      assign(".Random.seed", old, globalenv())
    }
  }
}

# Grids with fractional and repeated points for the scales of random_cohort().
cohort_breaks <- function(n_scales = 2) {
  list(age = c(0, 30, 40, 40, 45.5, 50, 55.25, 60, 60, 70, 85),
       period = c(1985, 1992, 1994.5, 1997, 2000, 2000, 2003.75, 2008, 2015),
       duration = c(0, 1, 2.5, 5, 10))[seq_len(n_scales)]
}

# survival::pyears() on the same cells: tcut() with the open cells ending
# at plus and minus 1e300.
pyears_of <- function(cohort, breaks, by_sex = TRUE) {
  data <- as.data.frame(c(list(time = cohort$time, status = cohort$status, sex = cohort$sex),
                          lapply(cohort$start, function(s) rep_len(s, length(cohort$time)))))
  terms <- vapply(names(breaks), function(s) {
    paste0("survival::tcut(", s, ", c(-1e300, ", paste(format(breaks[[s]][-1], digits = 17), collapse = ", "),
           ", 1e300))")
  }, "")
  rhs <- paste(c(terms, if (by_sex) "sex"), collapse = " + ")
  f <- stats::as.formula(paste("survival::Surv(time, status) ~", rhs))
  suppressWarnings(survival::pyears(f, data = data, scale = 1))
}
