# net_survival() on 1e6 patients: intervals of time since diagnosis 0-10
# years by 0.25, a population table by 1-year age (0-110) x calendar year
# (1990-2020) x sex, Ederer II and Pohar Perme in one pass. Times one
# thread and 8 threads (medians of interleaved rounds), checks that both
# give the same bits, and reports the R memory allocated against the size
# of the result. popEpi's route (Lexis() + survtab() with split rows) is
# timed in the same run only with KELVO_BENCH_POPEPI=1 (it takes minutes
# and about 10 GB); otherwise its published 87 s is the reference.
# Run from the package root: Rscript bench/net_survival.R

suppressPackageStartupMessages(library(kelvo))

simulate_patients <- function(n) {
  dx_year <- runif(n, 1995, 2015)
  follow <- rexp(n, 1 / 6)
  left <- 2021 - dx_year
  data.frame(age = runif(n, 40, 90), year = dx_year, time = pmin(follow, left),
             died = follow < left, sex = factor(sample(c("female", "male"), n, replace = TRUE)))
}

simulate_rates <- function() {
  table <- expand.grid(age = as.double(0:110), year = as.double(1990:2020), sex = c("female", "male"),
                       stringsAsFactors = FALSE)
  table$rate <- pmin(1, 5e-5 * exp(0.085 * table$age) * (1 - 0.012 * (table$year - 1990)) *
                       ifelse(table$sex == "male", 1.4, 1))
  table
}

set.seed(2026)
n <- 1e6
patients <- simulate_patients(n)
rates <- simulate_rates()
breaks <- seq(0, 10, 0.25)
run <- function(threads) {
  net_survival(patients$time, patients[c("age", "year")], breaks = breaks, status = patients$died,
               rates = rates, rate_by = patients["sex"], threads = threads)
}

one <- run(1)
eight <- run(8)
stopifnot(identical(one, eight))

rounds <- 5
times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("1 thread", "8 threads")))
for (r in seq_len(rounds)) {
  times[r, 1] <- system.time(run(1))[["elapsed"]]
  times[r, 2] <- system.time(run(8))[["elapsed"]]
}
med <- apply(times, 2, stats::median)

# The R memory of one call, as Rprofmem() lists R's allocations: the
# large vectors by their sizes, the small ones by the pages of about 2 KB
# that R takes for them.
memory <- NA_real_
if (capabilities("profmem")) {
  file <- tempfile()
  utils::Rprofmem(file, threshold = 0)
  kept <- run(1)
  utils::Rprofmem(NULL)
  lines <- readLines(file)
  sizes <- suppressWarnings(as.double(sub(" *:.*", "", lines)))
  memory <- sum(sizes, na.rm = TRUE) + 2048 * sum(startsWith(lines, "new page"))
  rm(kept)
}
result_size <- as.double(utils::object.size(one))

popepi <- 87
if (identical(Sys.getenv("KELVO_BENCH_POPEPI"), "1") && requireNamespace("popEpi", quietly = TRUE) &&
    requireNamespace("Epi", quietly = TRUE)) {
  pm <- data.frame(sex = rates$sex, CAL = rates$year, AGE = rates$age, haz = rates$rate)
  x <- Epi::Lexis(entry = list(FUT = 0, AGE = age, CAL = year), duration = time,
                  exit.status = as.integer(died), data = patients, notes = FALSE)
  popepi <- system.time(suppressMessages(
    popEpi::survtab(FUT ~ 1, data = x, surv.type = "surv.rel", relsurv.method = "pp", pophaz = pm,
                    breaks = list(FUT = breaks))))[["elapsed"]]
}

cat(sprintf("net_survival(), %g patients, %d intervals, rate table %d rows\n", n, length(breaks) - 1, nrow(rates)))
cat(sprintf("  1 thread : %.3f s (target <= 1 s; <= 1/50 of popEpi's %.0f s = %.2f s)\n", med[1], popepi,
            popepi / 50))
cat(sprintf("  8 threads: %.3f s = %.2f x one thread (target <= 0.3)\n", med[2], med[2] / med[1]))
cat(sprintf("  R memory : %.2f MB allocated, result %.2f MB (target: result + 1 MB)\n", memory / 2^20,
            result_size / 2^20))
cat(sprintf("  load average after the timings: %s\n",
            paste(utils::head(scan("/proc/loadavg", what = "", quiet = TRUE), 3), collapse = " ")))
