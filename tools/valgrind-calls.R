# Calls of every native entry point, once each, for valgrind memcheck: the
# same small calls that the hardening tests run under gctorture(), valid and
# failing ones, and a few hostile arguments. Inputs are longer than R's
# small-vector pools, so each is a heap block of its own that valgrind
# watches. Prints one line per call; a failed check stops the script.
suppressPackageStartupMessages(library(kelvo))
options(CBoundsCheck = TRUE, warn = 1)
source(file.path("tests", "hardening", "helper-calls.R"))

ran <- 0L
check <- function(name, ok) {
  if (!isTRUE(ok)) stop("unexpected outcome: ", name)
  ran <<- ran + 1L
  cat("ok", name, "\n")
}

for (name in names(btfft_calls())) {
  res <- suppressWarnings(outcome(do.call(call_btfft, btfft_calls()[[name]])))
  check(paste("kelvo_BTFft", name), is.double(res$value) || !is.null(res$error))
}
for (name in names(dotc_calls())) {
  res <- do.call(run_dotc, dotc_calls()[[name]])
  check(paste(dotc_calls()[[name]][[1]], name), is.double(res[[1]]) && is.integer(res[[2]]))
}
# The kernels' fast paths: a bucket table needs 17 or more grid points, the
# general block painter overlapping blocks, the unsorted-point search an
# unsorted grid.
set.seed(1)
wide <- sort(c(runif(500, -50, 150), long_grid))
finite_wide <- wide[is.finite(wide)]
many <- runif(5000, -60, 160)
res <- run_dotc("RPA_ti", many, wide, matrix(1, 5000, 3), matrix(1L, 5000, 3),
                double(3 * length(wide)), integer(3 * length(wide)))
check("RPA_ti bucket table", sum(res[[1]]) == 15000)
res <- run_dotc("RPA_td", cbind(many, rev(many)), wide, matrix(c(1, 0), 5000, 2),
                matrix(1L, 5000, 2), double(2 * length(wide)), integer(2 * length(wide)))
check("RPA_td bucket table", sum(res[[1]]) == 5000)
blocks <- lapply(1:300, function(j) sort(runif(2, -50, 150)))
res <- call_btfft(300L, length(wide), blocks, wide, runif(300))
check("kelvo_BTFft overlapping", length(res) == length(wide))
res <- call_btfft(300L, length(wide), blocks, c(0, sample(finite_wide), 0), runif(300))
check("kelvo_BTFft unsorted points", length(res) == length(wide))
disjoint <- lapply(seq(-50, 149), function(lo) c(lo, lo + 1))
res <- call_btfft(200L, length(wide), disjoint, c(0, sample(finite_wide), 0), runif(200))
check("kelvo_BTFft disjoint, unsorted points", length(res) == length(wide))

hostile <- list(NULL, NA, new.env(), sum, quote(f(x)), quote(sym), letters, list(list(1)),
                as.raw(1:3), 1i, .Machine$integer.max)
for (position in 1:5) {
  for (value in hostile) {
    args <- list(2L, length(long_grid), list(c(0, 50), c(50, 100)), long_grid, c(1, 2))
    args[position] <- list(value)
    if (position == 2 && identical(value, .Machine$integer.max)) next
    res <- suppressWarnings(outcome(do.call(call_btfft, args, quote = TRUE)))
    check(paste("kelvo_BTFft hostile argument", position), is.double(res$value) || !is.null(res$error))
  }
}
for (name in names(exported_calls())) {
  res <- suppressWarnings(outcome(run_exported(exported_calls()[[name]])))
  check(name, !is.null(res$value) || !is.null(res$error))
}
invisible(gc())
cat("valgrind calls:", ran, "checks passed\n")
