# person_time() against survival::pyears() on a cohort of 1e6 subjects:
# person-years, events and subjects by 1-year age bands (0-100) x 1-year
# periods (1990-2020) x sex, the breaks the study window (and, for
# comparison, the open end cells of `open_ends = TRUE`), without and with
# expected counts from a rate table of the same bands. Checks first that
# both give the same cells and the same time outside them, then
# times every call in interleaved rounds in this one R process, reports the
# R allocations of person_time() against the size of its result and prints
# the ratios with their targets. Run from the package root after
# bench/run.R's setup (sourced by bench/run.R), or alone:
# Rscript bench/person_time.R

if (!exists("interleaved_medians")) {
  suppressPackageStartupMessages({
    library(kelvo)
    library(bench)
  })
  source(file.path("bench", "setup.R"))
  cat(machine_text(), sep = "\n")
}
suppressPackageStartupMessages(library(survival))

# Birth 1920-1980, entry 1990-2010, exponential follow-up with a mean of 8
# years censored at the end of 2020, an event at exit for about 9%.
simulate_cohort <- function(n) {
  birth <- runif(n, 1920, 1980)
  entry <- runif(n, 1990, 2010)
  follow <- rexp(n, 1 / 8)
  left <- 2021 - entry
  data.frame(age = entry - birth, period = entry, time = pmin(follow, left),
             status = as.integer(follow < left & runif(n) < 0.104),
             sex = factor(sample(c("female", "male"), n, replace = TRUE)))
}

# Yearly rates by age, period and sex, in the long form person_time() takes.
simulate_rates <- function() {
  table <- expand.grid(age = as.double(0:100), period = as.double(1990:2020),
                       sex = c("female", "male"), stringsAsFactors = FALSE)
  table$rate <- 5e-5 * exp(0.085 * table$age) * (1 - 0.012 * (table$period - 1990)) *
    ifelse(table$sex == "male", 1.4, 1)
  table
}

# The same rates as a survival rate table: rates per day, age in days,
# calendar time in days since 1970-01-01 (continuous), sex.
survival_rate_table <- function(rates) {
  ages <- sort(unique(rates$age))
  periods <- sort(unique(rates$period))
  rates <- rates[order(rates$sex, rates$period, rates$age), ]
  structure(array(rates$rate / 365.25, c(length(ages), length(periods), 2),
                  list(age = as.character(ages), year = as.character(periods),
                       sex = c("female", "male"))),
            type = c(2, 2, 1),
            cutpoints = list(ages * 365.25, (periods - 1970) * 365.25, NULL),
            class = "ratetable")
}

pt_breaks <- list(age = as.double(0:100), period = as.double(1990:2020))

cohort_calls <- function(d, rates) {
  start <- list(age = d$age, period = d$period)
  by <- list(sex = d$sex)
  pt <- function(...) person_time(d$time, start, pt_breaks, status = d$status, by = by, ...)
  days <- data.frame(time = d$time * 365.25, status = d$status, age = d$age * 365.25,
                     period = (d$period - 1970) * 365.25, sex = d$sex)
  age_cuts <- pt_breaks$age * 365.25
  period_cuts <- (pt_breaks$period - 1970) * 365.25
  calls <- list(
    `person_time(), 1 thread` = function() pt(threads = 1),
    `person_time(open_ends = TRUE)` = function() pt(threads = 1, open_ends = TRUE),
    `person_time(open_ends = TRUE), 8 threads` = function() pt(threads = 8, open_ends = TRUE),
    `person_time(), 2 threads` = function() pt(threads = 2),
    `person_time(), 4 threads` = function() pt(threads = 4),
    `person_time(), 8 threads` = function() pt(threads = 8),
    `person_time(), 14 threads` = function() pt(threads = 14),
    `person_time(exact = TRUE)` = function() pt(threads = 1, exact = TRUE),
    `pyears()` = function() {
      pyears(Surv(time, status) ~ tcut(age, pt_breaks$age) + tcut(period, pt_breaks$period) + sex,
             data = d, scale = 1)
    }
  )
  if (!is.null(rates)) {
    table <- survival_rate_table(rates)
    calls <- c(calls, list(
      `person_time(rates =)` = function() pt(threads = 1, rates = rates),
      `pyears(ratetable =)` = function() {
        pyears(Surv(time, status) ~ tcut(age, age_cuts) + tcut(period, period_cuts) + sex,
               data = days, ratetable = table, rmap = list(age = age, year = period, sex = sex),
               scale = 365.25)
      }
    ))
  }
  calls
}

# Both tools must give the same cells before their times mean anything.
check_cohort <- function(calls) {
  pt <- calls[["person_time(), 1 thread"]]()
  py <- suppressWarnings(calls[["pyears()"]]())
  total <- sum(pt$time)
  stopifnot(max(abs(as.vector(pt$time) - as.vector(py$pyears))) <= 1e-12 * total,
            abs(sum(pt$outside$time) - py$offtable) <= 1e-12 * total,
            identical(as.vector(pt$events), as.integer(py$event)),
            identical(as.vector(pt$subjects), as.integer(py$n)),
            identical(pt, calls[["person_time(), 2 threads"]]()),
            identical(pt, calls[["person_time(), 8 threads"]]()),
            identical(pt, calls[["person_time(), 14 threads"]]()))
  if (!is.null(calls[["person_time(rates =)"]])) {
    ex <- calls[["person_time(rates =)"]]()
    pe <- suppressWarnings(calls[["pyears(ratetable =)"]]())
    stopifnot(max(abs(as.vector(ex$expected) - as.vector(pe$expected))) <= 1e-9 * sum(ex$expected))
  }
  pt
}

# target: the entry's median <= limit x the other's
pt_targets <- list(
  c("person_time(), 1 thread", "pyears()", 0.1),
  c("person_time(), 1 thread", "person_time(open_ends = TRUE)", 1.1),
  c("person_time(), 8 threads", "person_time(open_ends = TRUE), 8 threads", 1.1),

  c("person_time(), 8 threads", "person_time(), 1 thread", 0.35),
  c("person_time(exact = TRUE)", "person_time(), 1 thread", 2),
  c("person_time(rates =)", "person_time(), 1 thread", 1.5),
  c("person_time(rates =)", "pyears(ratetable =)", 0.1)
)

target_lines <- function(med) {
  vapply(pt_targets, function(t) {
    if (!all(t[1:2] %in% names(med))) {
      return(sprintf("%s <= %s x %s: not yet measured", t[1], t[3], t[2]))
    }
    r <- med[[t[1]]] / med[[t[2]]]
    sprintf("%s <= %s x %s: %.3f %s", t[1], t[3], t[2], r,
            if (r <= as.numeric(t[3])) "ok" else "MISSED")
  }, character(1))
}

memory_line <- function(calls, result) {
  m <- bench::mark(calls[["person_time(), 1 thread"]](), iterations = 3, check = FALSE,
                   filter_gc = FALSE)
  alloc <- as.numeric(m$mem_alloc)
  size <- as.numeric(utils::object.size(result))
  sprintf("person_time() R allocations %.0f KB, result %.0f KB: <= result + 1 MB: %s",
          alloc / 1024, size / 1024, if (alloc <= size + 1024^2) "ok" else "MISSED")
}

load_average <- function() {
  tryCatch(paste(strsplit(readLines("/proc/loadavg", warn = FALSE), " ")[[1]][1:3], collapse = " "),
           error = function(e) "unknown", warning = function(w) "unknown")
}

run_person_time_bench <- function(n = 1e6, rounds = 7, pyears_rounds = 3) {
  if (!has_kelvo_function("person_time")) {
    cat("\nperson_time() is not in the installed kelvo; its benchmark is skipped.\n")
    return(invisible(NULL))
  }
  set.seed(20261225)
  d <- simulate_cohort(n)
  with_rates <- "rates" %in% names(formals(person_time))
  calls <- cohort_calls(d, if (with_rates) simulate_rates())
  cat(sprintf(paste("\nPerson-time: %g subjects, %.1f%% with an event,",
                    "age 0-100 x period 1990-2020 by 1 year x sex\n"), n, 100 * mean(d$status)))
  result <- check_cohort(calls)
  med <- interleaved_medians(calls, rounds, sparse = c("pyears()", "pyears(ratetable =)"),
                             sparse_rounds = pyears_rounds)
  table <- data.frame(call = names(med), ms = formatC(med * 1e3, digits = 1, format = "f"),
                      `/ pyears()` = formatC(med / med[["pyears()"]], digits = 3, format = "g"),
                      check.names = FALSE)
  print(table, row.names = FALSE, right = FALSE)
  lines <- c(target_lines(med), memory_line(calls, result))
  cat(sprintf("\nload average (1, 5, 15 min) after the timings: %s\n", load_average()))
  cat("", lines, sep = "\n")
  cat(sprintf("%d of %d person-time targets met\n", sum(grepl(" ok$", lines)),
              sum(!grepl("not yet measured", lines))))
  invisible(med)
}

run_person_time_bench()
