# person_time() from dated records against today's numeric call on the same
# cohort of 1e6 subjects: 1-year age bands (0-100) x 1-year periods
# (1990-2020) x sex. "dates": exit and entry dates and the age at entry as
# a difftime (entry - birth, computed beforehand, as the numeric call's
# columns are); "data =": everything from the records in the call,
# `entry - birth` included (R's difftime arithmetic, some 20 ms of the
# call at 1e6). Interleaved rounds in
# this one R process; prints the medians and the ratios to the numeric
# call. Run from the package root: Rscript bench/person_time_dates.R [n]

suppressPackageStartupMessages(library(kelvo))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) > 0) as.numeric(args[1]) else 1e6
rounds <- if (length(args) > 1) as.integer(args[2]) else 9

set.seed(1)
origin <- as.Date("1970-01-01")
birth <- origin + round((runif(n, 1920, 1980) - 1970) * 365.25)
entry <- origin + round((runif(n, 1990, 2010) - 1970) * 365.25)
exit <- pmin(entry + round(rexp(n, 1 / (8 * 365.25))), as.Date("2020-12-31"))
records <- data.frame(birth = birth, entry = entry, exit = exit,
                      status = as.integer(runif(n) < 0.09),
                      sex = factor(sample(c("female", "male"), n, replace = TRUE)))
records$age <- records$entry - records$birth  # a difftime in days
# today's call: the same subjects in decimal years, converted by hand
years <- list(time = as.numeric(exit - entry) / 365.25,
              age = as.numeric(entry - birth) / 365.25,
              period = 1970 + (as.numeric(entry) + 0.5) / 365.25)
breaks <- list(age = as.double(0:100), period = as.double(1990:2020))
num_breaks <- list(age = breaks$age, period = 1970 + (as.numeric(as.Date(sprintf("%d-01-01", 1990:2020)))) / 365.25)

calls <- function(threads) {
  list(
    numeric = function() {
      person_time(years$time, list(age = years$age, period = years$period), num_breaks,
                  status = records$status, by = list(sex = records$sex), threads = threads)
    },
    dates = function() {
      person_time(records$exit, list(age = records$age, period = records$entry), breaks,
                  status = records$status, by = list(sex = records$sex), threads = threads)
    },
    `data =` = function() {
      person_time(exit, list(age = entry - birth, period = entry), breaks, status = status, by = sex,
                  data = records, threads = threads)
    }
  )
}

for (threads in c(1, 4)) {
  candidates <- calls(threads)
  check <- lapply(candidates, function(f) f())
  stopifnot(identical(check$dates$events, check$`data =`$events),
            isTRUE(all.equal(sum(check$dates$time), sum(check$numeric$time), tolerance = 1e-12)))
  times <- matrix(NA_real_, rounds, length(candidates), dimnames = list(NULL, names(candidates)))
  for (r in seq_len(rounds)) {
    invisible(gc(verbose = FALSE))
    for (name in names(candidates)) {
      times[r, name] <- system.time(candidates[[name]](), gcFirst = FALSE)[["elapsed"]]
    }
  }
  med <- apply(times, 2, stats::median)
  cat(sprintf("n = %g, %d thread%s, medians of %d interleaved rounds:\n", n, threads,
              if (threads == 1) "" else "s", rounds))
  for (name in names(med)) {
    cat(sprintf("  %-10s %7.1f ms  (x %.3f of numeric)\n", name, 1000 * med[[name]], med[[name]] / med[["numeric"]]))
  }
}
