# An independent correctly rounded sum (exact/exact_reference.cpp), built
# once per test run, with the rules for special values on top.

exact_reference_dll <- function() test_library("exact/exact_reference.cpp")

reference_sum <- function(x) {
  x <- as.double(x)
  if (any(is.na(x) & !is.nan(x))) return(NA_real_)
  if (any(is.nan(x)) || (any(x == Inf) && any(x == -Inf))) return(NaN)
  if (any(x == Inf)) return(Inf)
  if (any(x == -Inf)) return(-Inf)
  exact_reference_dll()
  .C("reference_exact_sum", length(x), x, out = 0, PACKAGE = "exact_reference")$out
}

# Reference sums per cell (rows) and column of a plain matrix.
reference_cell_sums <- function(covar, grid, mark) {
  mark <- as.matrix(mark)
  cell <- findInterval(covar, grid[-1]) + 1
  out <- matrix(0, length(grid), ncol(mark))
  for (j in seq_len(ncol(mark))) {
    for (k in seq_along(grid)) out[k, j] <- reference_sum(mark[cell == k, j])
  }
  out
}

# Data made to break naive sums: heavy cancellation, exponents from 1e-300
# to 1e300, subnormals, and pairs that sum to ties at half an ulp.
hard_values <- function(n, seed) {
  set.seed(seed)
  wide <- rnorm(n) * 10^sample(-300:300, n, replace = TRUE)
  big <- 2^runif(n, 0, 60) * sample(c(-1, 1), n, replace = TRUE)
  cancel <- c(big, -big, 1, 2^-60)
  subnormal <- sample(1:1000, n, replace = TRUE) * 2^-1074 * sample(c(-1, 1), n, replace = TRUE)
  ties <- c(1, 2^-53, 2^60, 2^7, 3, 2^-52, 2^-53)
  sample(c(wide, cancel, subnormal, ties))
}

exact_cells <- function(covar, grid, mark, ...) {
  mark <- as.matrix(mark)
  cell_sums(covar, grid, mark, matrix(1L, nrow(mark), ncol(mark)), exact = TRUE, ...)
}
