# exact = TRUE against exact = FALSE on S1 (grid 100) and S2 (grid 1e4):
# medians of interleaved rounds and their ratio. Rscript bench/exact.R
library(kelvo)
set.seed(1)
row_scenario <- function(n_grid, n_rows = 1e6, n_cols = 10) {
  grid <- seq(0, 100, length.out = n_grid)
  covar <- runif(n_rows, -5, 105)
  mark <- matrix(runif(n_rows * n_cols), n_rows)
  count <- matrix(sample(0:3, n_rows * n_cols, replace = TRUE), n_rows)
  list(grid = grid, covar = covar, mark = mark, count = count)
}
for (g in c(100, 1e4)) {
  s <- row_scenario(g)
  t <- replicate(11, c(
    ordered = system.time(cell_sums(s$covar, s$grid, s$mark, s$count))[["elapsed"]],
    exact = system.time(cell_sums(s$covar, s$grid, s$mark, s$count, exact = TRUE))[["elapsed"]]))
  m <- apply(t, 1, median)
  cat("grid", g, "ordered", m[1], "exact", m[2], "ratio", m[2] / m[1], "\n")
}
