# standardise() against the person_time() call that made its input: a
# cohort of 1e6 subjects by 1-year age (0-100, the last cell open) x 1-year
# period (1990-2020) x sex, with expected counts, standardised by age to
# the European Standard Population 2013 from age 10 (the cohort enters at
# 10-90; every 5-year band holds 5 cells) and to the WHO standard over
# ages 35-64, with the SMR beside. Target: standardising costs at most the
# person_time() call. Run from the package root after bench/run.R's setup
# (sourced by bench/run.R), or alone: Rscript bench/standardise.R

if (!exists("interleaved_medians")) {
  suppressPackageStartupMessages({
    library(kelvo)
    library(bench)
  })
  source(file.path("bench", "setup.R"))
  cat(tryCatch(machine_text(), error = function(e) "machine: see bench/run.R"), sep = "\n")
}

run_standardise_bench <- function(n = 1e6, rounds = 7) {
  if (!has_kelvo_function("standardise") || !has_kelvo_function("person_time")) {
    cat("\nstandardise() is not in the installed kelvo; its benchmark is skipped.\n")
    return(invisible(NULL))
  }
  set.seed(20261231)
  birth <- runif(n, 1920, 1980)
  entry <- runif(n, 1990, 2010)
  follow <- rexp(n, 1 / 8)
  left <- 2021 - entry
  start <- list(age = entry - birth, period = entry)
  time <- pmin(follow, left)
  status <- as.integer(follow < left & runif(n) < 0.104)
  sex <- factor(sample(c("female", "male"), n, replace = TRUE))
  rates <- expand.grid(age = as.double(0:100), period = as.double(1990:2020),
                       sex = c("female", "male"), stringsAsFactors = FALSE)
  rates$rate <- 5e-5 * exp(0.085 * rates$age) * ifelse(rates$sex == "male", 1.4, 1)
  breaks <- list(age = c(0:100, Inf), period = as.double(1990:2021))
  made <- function() person_time(time, start, breaks, status = status, by = list(sex = sex), rates = rates)
  x <- made()
  calls <- list(`person_time(rates =)` = made,
                `standardise(esp_2013, 10+)` = function() standardise(x, "esp_2013", range = c(10, Inf)),
                `standardise(who_2000, range)` = function() standardise(x, "who_2000", range = c(35, 65)))
  cat(sprintf("\nStandardisation: %g subjects, %d cells of age x period x sex; standardised by age\n",
              n, length(x$time)))
  med <- interleaved_medians(calls, rounds)
  table <- data.frame(call = names(med), ms = formatC(med * 1e3, digits = 2, format = "f"),
                      `/ person_time()` = formatC(med / med[[1]], digits = 3, format = "g"),
                      check.names = FALSE)
  print(table, row.names = FALSE, right = FALSE)
  worst <- max(med[-1] / med[[1]])
  cat(sprintf("standardise() <= 1 x person_time(): %.3g %s\n", worst, if (worst <= 1) "ok" else "MISSED"))
  invisible(med)
}

run_standardise_bench()
