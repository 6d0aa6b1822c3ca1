# Grouped sums and cell_index() under gctorture(): a collection at every
# allocation must not change a result.

test_that("grouped sums and cell_index() give the same outcomes under gctorture", {
  grid <- c(0, seq(1, 40), 50)
  covar <- seq(0.5, 45.5, length.out = 60)
  mark <- cbind(a = rep(1, 60), b = rep(c(1, 0), 30))
  count <- matrix(1L, 60, 2, dimnames = list(NULL, c("a", "b")))
  sex <- rep(c("F", "M", NA), 20)
  region <- factor(rep(c("n", "s"), each = 30), levels = c("n", "s", "w"))
  first <- kelvo::cell_sums(covar, grid, mark, count, by = list(sex = sex, region = region),
                            na.rm = TRUE)
  calls <- list(
    by_one = function() kelvo::cell_sums(covar, grid, mark, count, by = region),
    by_crossed_init = function() {
      kelvo::cell_sums(covar, grid, mark, count, by = list(sex = sex, region = region),
                       na.rm = TRUE, init = first)
    },
    by_na = function() kelvo::cell_sums(covar, grid, mark, count, by = sex),
    by_td = function() kelvo::cell_sums_td(cbind(covar, rev(covar)), grid, mark, count, by = region),
    by_frame = function() as.data.frame(first),
    index = function() kelvo::cell_index(c(covar, NA, -Inf), grid),
    index_int = function() kelvo::cell_index(seq_len(50000), grid),
    index_bad = function() kelvo::cell_index(covar, rev(grid))
  )
  expect_same_under_gctorture(lapply(calls, function(call) function() outcome(call())))
})
