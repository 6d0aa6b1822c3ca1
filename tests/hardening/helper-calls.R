# Calls of every entry point, valid and failing ones, that the hardening
# tests (a stage of make test, and under the sanitizers) and valgrind's
# calls (tools/valgrind-calls.R) make.

# The helpers of the suite that these calls need (outcome(), same_bits(),
# call_btfft(), sanitized_build(), gone_vector(), ...), found from
# tests/hardening (testthat's working directory) or from the top of the
# checkout.
for (helper in c("helper-outcomes.R", "helper-processes.R", "helper-altrep.R")) {
  source(Filter(file.exists, c(file.path("..", "testthat", helper), file.path("tests", "testthat", helper)))[1],
         local = TRUE)
}

run_dotc <- function(routine, covar, grid, mark, count, mark_sum, count_sum) {
  n_grid <- length(grid)
  res <- .C(routine, as.integer(NROW(mark)), as.integer(NCOL(mark)), as.integer(n_grid),
            as.double(covar), as.double(grid), as.double(mark), as.integer(count),
            as.double(mark_sum), as.integer(count_sum), NAOK = TRUE, PACKAGE = "kelvo")
  res[8:9]
}

# Vectors longer than R's small-vector pools (128 bytes), so that each one
# is a heap block of its own that the sanitizers and valgrind watch.
long_grid <- c(-Inf, seq(0, 100, length.out = 40), Inf)

btfft_calls <- function() {
  bounds <- lapply(seq(0, 95, by = 5), function(lo) c(lo, lo + 5))
  list(
    sorted = list(20L, length(long_grid), bounds, long_grid, seq(1, 20)),
    overlapping = list(3L, length(long_grid), list(c(0, 80), c(10, 20), c(15, 90)), long_grid, c(1, 2, 3)),
    integer_blocks = list(2L, length(long_grid), list(c(0L, 50L), 50:100), long_grid, 1:2),
    coerced = list(2, 5, list(c(0, 2), c(2, 5)), 0:4, c(TRUE, FALSE)),
    as_list = list(1L, 5L, c(0, 10), as.double(0:4), 7),
    as_list_env = list(1L, 5L, list2env(list(a = c(0, 10))), as.double(0:4), 7),
    out_of_bounds = list(30L, length(long_grid), bounds, long_grid, seq(1, 20)),
    short_block = list(2L, length(long_grid), list(c(0, 50), 60), long_grid, c(1, 2)),
    not_compatible = list(2L, length(long_grid), list(c(0, 50), "x"), long_grid, c(1, 2)),
    bad_values = list(2L, 5L, bounds, long_grid, letters),
    not_single = list(1:2, 5L, bounds, long_grid, seq(1, 20)),
    as_list_fails = list(1L, 5L, sum, long_grid, 1),
    negative = list(1L, -3L, bounds, long_grid, 1)
  )
}

dotc_calls <- function() {
  covar <- c(NaN, -Inf, long_grid, 37.5, 100, Inf)
  n <- length(covar)
  mark <- cbind(rep(1, n), c(2, 0, rep(1, n - 2)))
  count <- cbind(seq_len(n), c(NA, rep(1L, n - 1)))
  list(
    ti = list("RPA_ti", covar, long_grid, mark, count, rep(0.5, 2 * length(long_grid)),
              rep(1L, 2 * length(long_grid))),
    td = list("RPA_td", cbind(covar, rev(covar)), long_grid, mark, count,
              double(2 * length(long_grid)), integer(2 * length(long_grid))),
    unsorted = list("RPA_ti", covar, rev(long_grid), mark, count, double(2 * length(long_grid)),
                    integer(2 * length(long_grid)))
  )
}

# Calls of the exported functions, valid ones and failing ones.
exported_calls <- function() {
  c(cell_sums_calls(), cell_sums_td_calls(), blocks_to_grid_calls())
}

cell_sums_calls <- function() {
  covar <- seq(0.5, 99.5, length.out = 60)
  mark <- cbind(a = rep(1, 60), b = rep(c(1, 0), 30))
  count <- matrix(1L, 60, 2, dimnames = list(NULL, c("a", "b")))
  first <- kelvo::cell_sums(covar, long_grid, mark, count)
  list(cell_sums = list(kelvo::cell_sums, covar, long_grid, mark, count, first),
       cell_sums_plain = list(kelvo::cell_sums, covar, long_grid, mark, count),
       cell_sums_plain_na_rm = list(kelvo::cell_sums, replace(covar, 3, NA), long_grid, mark, count + 0,
                                    na.rm = TRUE),
       cell_sums_na = list(kelvo::cell_sums, replace(covar, 3, NA), long_grid, mark, count),
       cell_sums_bad = list(kelvo::cell_sums, covar[-1], long_grid, mark, count))
}

cell_sums_td_calls <- function() {
  covar <- matrix(seq(0.5, 99.5, length.out = 120), 60)
  mark <- matrix(rep(c(1, 0, 1), 40), 60)
  count <- matrix(1L, 60, 2)
  list(cell_sums_td = list(kelvo::cell_sums_td, covar, long_grid, mark, count),
       cell_sums_td_bad = list(kelvo::cell_sums_td, covar, rev(long_grid), mark, count))
}

blocks_to_grid_calls <- function() {
  bounds <- cbind(seq(0, 95, by = 5), seq(5, 100, by = 5))
  list(blocks_to_grid = list(kelvo::blocks_to_grid, bounds, seq(1, 20), long_grid),
       blocks_to_grid_list = list(kelvo::blocks_to_grid, asplit(bounds, 1), seq(1, 20), long_grid),
       blocks_to_grid_bad = list(kelvo::blocks_to_grid, bounds, 1:3, long_grid))
}

run_exported <- function(call) do.call(call[[1]], call[-1])
