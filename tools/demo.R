# A worked example on a simulated insurance portfolio of a million
# policy-years: exposure and claim counts per age band and product line,
# claim frequencies, a check that summing in chunks gives the same bits, and
# a plot written to kelvo-demo.png in the current directory.
suppressPackageStartupMessages(library(kelvo))

set.seed(2026)
n <- 1e6
products <- c(motor = 0.08, home = 0.03, travel = 0.05, health = 0.12)

cat("Simulating", format(n, big.mark = ",", scientific = FALSE), "policy-years and", length(products),
    "product lines ...\n")
age <- pmin(pmax(rnorm(n, mean = 47, sd = 16), 18), 99)
# who holds which product depends on age
take_up <- list(
  motor = function(age) 0.85 * stats::plogis((age - 24) / 3) * (1 - stats::plogis((age - 80) / 4)),
  home = function(age) 0.75 * stats::plogis((age - 38) / 6),
  travel = function(age) 0.25 + 0.35 * stats::plogis((age - 62) / 3),
  health = function(age) 0.15 + 0.006 * age
)
# years of cover in each product line (0 when the policy does not hold it)
exposure <- vapply(names(products), function(p) {
  rbinom(n, 1, take_up[[p]](age)) * runif(n, 0.05, 1)
}, double(n))
# claim frequency: high for the young, lowest in mid-life, rising again later
frequency <- function(base, age) base * (1 + ((age - 52) / 22)^2)
claims <- vapply(names(products), function(p) {
  rpois(n, exposure[, p] * frequency(products[[p]], age))
}, integer(n))
age_bands <- seq(20, 90, by = 5)

cat("\nPer-cell sums with cell_sums():\n")
time <- system.time(cells <- cell_sums(age, age_bands, exposure, claims))
print(cells)
cat(sprintf("time: %.3f s for %s rows x %d columns\n", time[["elapsed"]],
            format(n, big.mark = ",", scientific = FALSE), ncol(exposure)))

cat("\nClaim frequency per year of cover (first and last age bands):\n")
freq <- cells$count_sum / cells$mark_sum
print(round(freq[c(1:3, nrow(freq) - 1, nrow(freq)), ], 4))

cat("\nThe same sums in 8 chunks of", format(n / 8, big.mark = ","), "rows, continued with init:\n")
chunks <- split(seq_len(n), rep(1:8, each = n / 8))
acc <- NULL
time_chunks <- system.time(for (rows in chunks) {
  acc <- cell_sums(age[rows], age_bands, exposure[rows, ], claims[rows, ], init = acc)
})
cat(sprintf("identical to one call: %s (%.3f s, subsetting the rows included)\n", identical(acc, cells),
            time_chunks[["elapsed"]]))

cat("\nFor comparison, base R (findInterval() + rowsum()):\n")
time_base <- system.time({
  cell <- pmax(findInterval(age, age_bands[-1]), 0L) + 1L
  base_mark <- rowsum(exposure, cell)
  base_count <- rowsum(claims, cell)
})
cat(sprintf("time: %.3f s; same sums: %s\n", time_base[["elapsed"]],
            isTRUE(all.equal(unname(base_mark), unname(cells$mark_sum), tolerance = 0)) &&
              identical(unname(base_count), unname(cells$count_sum))))

cat("\nA tariff by age band spread onto the grid with blocks_to_grid():\n")
tariff <- data.frame(from = c(-Inf, 25, 35, 60, 75), to = c(25, 35, 60, 75, Inf))
factor <- blocks_to_grid(tariff, c(1.6, 1.2, 1, 1.15, 1.4), age_bands)
print(setNames(factor, age_bands))

png_file <- file.path(getwd(), "kelvo-demo.png")
grDevices::png(png_file, width = 1400, height = 600, res = 120)
old <- graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
plot(cells, main = "Years of cover per age band", xlab = "age (start of band)",
     ylab = "years of cover")
plot(cells, which = "count_sum", main = "Claims per age band", xlab = "age (start of band)",
     ylab = "claims", legend_position = "top")
graphics::par(old)
invisible(grDevices::dev.off())
cat("\nPlot written to", png_file, "\n")
