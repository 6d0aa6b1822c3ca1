# exact = TRUE against exact = FALSE on S1 (grid 100) and S2 (grid 1e4),
# one thread, and exact = TRUE on 8 threads against one: medians over 21
# interleaved rounds (each the mean of 3 calls) and their ratios.
# Rscript bench/exact.R (make bench has the same rows in its tables).
library(kelvo)
set.seed(1)
row_scenario <- function(n_grid, n_rows = 1e6, n_cols = 10) {
  grid <- seq(0, 100, length.out = n_grid)
  covar <- runif(n_rows, -5, 105)
  mark <- matrix(runif(n_rows * n_cols), n_rows)
  count <- matrix(sample(0:3, n_rows * n_cols, replace = TRUE), n_rows)
  list(grid = grid, covar = covar, mark = mark, count = count)
}
per_call <- function(f, reps = 3) {
  start <- proc.time()[["elapsed"]]
  for (i in seq_len(reps)) f()
  (proc.time()[["elapsed"]] - start) / reps
}
for (g in c(100, 1e4)) {
  s <- row_scenario(g)
  t <- replicate(21, c(
    ordered = per_call(function() cell_sums(s$covar, s$grid, s$mark, s$count, threads = 1)),
    exact = per_call(function() cell_sums(s$covar, s$grid, s$mark, s$count, exact = TRUE, threads = 1)),
    exact_8 = per_call(function() cell_sums(s$covar, s$grid, s$mark, s$count, exact = TRUE, threads = 8))))
  m <- apply(t, 1, median)
  cat(sprintf("grid %g: ordered %.1f ms, exact %.1f ms, ratio %.2f; exact on 8 threads %.1f ms, / 1 thread %.2f\n",
              g, m[[1]] * 1e3, m[[2]] * 1e3, m[[2]] / m[[1]], m[[3]] * 1e3, m[[3]] / m[[2]]))
}
