# The fast paths of the kernels and their fallbacks, each driven on purpose
# and compared bit for bit with the reference loops: the cell locator's
# table (and the grids that must not use it), the vector row kernel and its
# unchecked count sums, and the block sweep.

# Both .C routines against the reference loops, on the same data.
expect_same_sums <- function(covar, grid, mark, count, mark_sum = NULL, count_sum = NULL, label = "") {
  mark <- as.matrix(mark)
  for (per_entry in c(FALSE, TRUE)) {
    cv <- if (per_entry) covar else covar[seq_len(nrow(mark))]
    routine <- if (per_entry) "RPA_td" else "RPA_ti"
    expect_identical(run_sums(routine, cv, grid, mark, count, mark_sum, count_sum),
                     literal_sums(per_entry, cv, grid, mark, count, mark_sum, count_sum),
                     label = paste(routine, label))
  }
}

# Values that probe a grid: its points, their neighbours on both sides,
# the two infinities, NaN, -0 and values beyond the ends.
probe_values <- function(grid, n) {
  finite <- grid[is.finite(grid)]
  pool <- c(grid, finite * (1 + 2^-52), finite * (1 - 2^-52), finite + 1e-300, finite - 1e-300,
            -Inf, Inf, NaN, -0, 0, range(finite) + c(-1, 1))
  mixed <- c(sample(pool, n %/% 2, replace = TRUE),
             runif(n - n %/% 2, min(finite) - 1, max(finite) + 1))
  sample(mixed)
}

test_that("every kind of grid gives the reference loop's cells", {
  set.seed(101)
  uniform <- seq(0, 100, length.out = 200)
  grids <- list(
    "two points" = c(0, 10),
    "a few points, counted" = c(0, 1, 2, 4, 8),
    "uniform, one point per bucket" = uniform,
    "uniform, large" = seq(-50, 50, length.out = 3000),
    "sorted random" = sort(runif(500, -10, 10)),
    "crowded buckets, bisected" = sort(c(0, 1e-9 * (1:200), 50, 100)),
    "pairs of points, more buckets" = sort(c(seq(0, 10, length.out = 40), seq(0, 10, length.out = 40) + 1e-12)),
    "quantiles of skewed data" = unname(quantile(rlnorm(5000, sdlog = 2), seq(0, 1, length.out = 300))),
    "dense cluster and far outliers" = sort(c(-1e6, runif(400, 0, 1), 1e6)),
    "ties" = sort(c(rep(c(1, 2, 2.5, 7), each = 5), seq(0, 10, length.out = 30))),
    "ties at both ends" = c(3, 3, 3, 3, seq(3, 9, length.out = 20), 9, 9, 9),
    "infinite ends" = c(-Inf, seq(-5, 5, length.out = 50), Inf),
    "several infinite points" = c(-Inf, -Inf, -Inf, seq(0, 1, length.out = 20), Inf, Inf),
    "only infinite and one finite point" = c(0, rep(-Inf, 10), 5, rep(Inf, 10)),
    "all equal" = rep(2, 30),
    "span too wide for a double" = c(-1e308, seq(-1e308, 1e308, length.out = 40)),
    "tiny span" = seq(0, 1e-310, length.out = 40),
    "grid[0] above the rest" = c(1e9, seq(0, 10, length.out = 40)),
    "grid[0] NaN" = c(NaN, seq(0, 10, length.out = 40)),
    "out of order" = sample(seq(0, 10, length.out = 40)),
    "one step down" = replace(uniform, 120, uniform[30]),
    "NaN inside" = replace(uniform, 77, NaN),
    "NaN at the top" = replace(uniform, 200, NaN),
    "NaN in a small grid" = c(0, 1, NaN, 3)
  )
  for (name in names(grids)) {
    grid <- grids[[name]]
    n_rows <- 600
    n_cols <- 3
    covar <- probe_values(grid, n_rows * n_cols)
    mark <- matrix(sample(c(1, 1, 0, 0.5), n_rows * n_cols, replace = TRUE), n_rows)
    count <- sample(0:3, n_rows * n_cols, replace = TRUE)
    expect_same_sums(covar, grid, mark, count, label = name)
  }
})

test_that("the row kernel's column pairs and chunks keep every column's order", {
  set.seed(202)
  grid <- seq(0, 10, length.out = 25)
  # Column counts that use groups of 4, 2 and 1; row counts around the chunk
  # size of the kernel (16384 rows).
  for (n_cols in c(1, 2, 3, 4, 5, 7, 9)) {
    for (n_rows in c(1, 16383, 16385, 40000)) {
      if (n_rows * n_cols > 1e5 && n_cols > 3) next
      covar <- runif(n_rows * n_cols, -1, 11)
      mark <- matrix(rnorm(n_rows * n_cols, sd = 1e8), n_rows)
      mark[sample(length(mark), min(length(mark), 50))] <- 1
      count <- sample(-3:5, n_rows * n_cols, replace = TRUE)
      init <- list(mark_sum = rnorm(25 * n_cols), count_sum = sample(-100:100, 25 * n_cols, TRUE))
      expect_same_sums(covar, grid, mark, count, init$mark_sum, init$count_sum,
                       label = paste(n_rows, "x", n_cols))
    }
  }
})

test_that("rows without a cell are left out, also in the vector kernel", {
  set.seed(303)
  grid <- seq(0, 10, length.out = 30)
  n_rows <- 20000
  covar <- runif(n_rows * 4, -1, 11)
  covar[sample(n_rows, 40)] <- NaN
  covar[n_rows + sample(n_rows, 40)] <- NaN
  mark <- matrix(sample(c(1, 0, 2.5), n_rows * 4, replace = TRUE), n_rows)
  count <- sample(0:3, n_rows * 4, replace = TRUE)
  expect_same_sums(covar, grid, mark, count, label = "NaN covariates")
  # the same against a grid that takes the literal scan
  expect_same_sums(covar, replace(grid, 12, NaN), mark, count, label = "NaN covariates, NaN grid")
})

test_that("count sums leave the unchecked path exactly where they could overflow", {
  set.seed(404)
  big <- .Machine$integer.max
  grid <- c(0, 5, 10)
  n_rows <- 50000
  covar <- runif(n_rows * 2, -1, 11)
  mark <- matrix(1, n_rows, 2)
  base_count <- sample(0:3, n_rows * 2, replace = TRUE)
  cases <- list(
    # small counts but starting sums near the limit: the bound refuses them
    list(what = "start near the limit", count = base_count,
         init = c(big - 10L, 0L, 5L, -big + 3L, 0L, 0L)),
    # a chunk in the middle with a huge count
    list(what = "huge count in chunk 2", count = replace(base_count, 20000, big - 1L),
         init = integer(6)),
    list(what = "NA in chunk 3", count = replace(base_count, c(33000, n_rows + 40000), NA),
         init = integer(6)),
    list(what = "NA in the starting sums", count = base_count, init = c(NA, 0L, 0L, 0L, NA, 0L)),
    list(what = "overflow then back", count = replace(base_count, c(100, 101, 40000), c(big, big, -big)),
         init = integer(6)),
    list(what = "large negative counts", count = sample(c(-big %/% 10000L, 0L, 1L), n_rows * 2, TRUE),
         init = integer(6)),
    # negative counts only: the first chunk is admitted on their magnitudes,
    # which the bound must then hold, as the sum leaves the range later on
    list(what = "negative counts toward the lower limit", count = sample(c(-40L, -30L), n_rows * 2, TRUE),
         init = c(-big + 850000L, 0L, 0L, 0L, 0L, 0L))
  )
  for (case in cases) {
    expect_same_sums(covar, grid, mark, case$count, count_sum = case$init, label = case$what)
  }
})

test_that("sums of entries marked 1 start from any incoming mark sum", {
  set.seed(505)
  grid <- seq(0, 1, length.out = 12)
  n_rows <- 3000
  covar <- runif(n_rows * 2)
  mark <- matrix(sample(c(0, 1), n_rows * 2, replace = TRUE), n_rows)
  count <- sample(0:2, n_rows * 2, replace = TRUE)
  # Adding ones is exact from whole numbers; from anything else every
  # addition rounds on its own.
  starts <- c(0, -0, 3, -2000, 0.1, -0.75, 1e16, 2^53 - 5, -2^53, 2^60, Inf, -Inf, NaN, 1e-300,
              5e15 + 0.5, 1 / 3, -7.25, 2^52 + 0.5, 42, -1)
  init <- rep(starts, length.out = 12 * 2)
  expect_same_sums(covar, grid, mark, count, mark_sum = init, label = "incoming mark sums")
})

test_that("the block sweep and its fallbacks give the reference loop's values and errors", {
  set.seed(606)
  same <- function(n_blocks, n_grid, bounds, grid, values, label) {
    expect_identical(outcome(.Call("kelvo_BTFft", n_blocks, n_grid, bounds, grid, values, PACKAGE = "kelvo")),
                     literal_btfft(n_blocks, n_grid, bounds, grid, values), label = label)
  }
  edges <- seq(0, 10, length.out = 11)
  disjoint <- Map(c, edges[-11], edges[-1])
  grid <- seq(-1, 11, length.out = 120)
  values <- as.double(1:10)
  cases <- list(
    "sorted disjoint, sorted points" = list(disjoint, grid),
    "sorted disjoint, unsorted points" = list(disjoint, sample(grid)),
    "sorted disjoint, NaN point" = list(disjoint, replace(grid, 50, NaN)),
    "sorted disjoint, infinite points" = list(disjoint, c(0, -Inf, grid, Inf, 3)),
    "gaps between blocks" = list(Map(c, edges[-11], edges[-1] - 0.4), grid),
    "infinite bounds" = list(c(list(c(-Inf, 0)), disjoint[-1], list(c(10, Inf))), c(0, -Inf, grid, Inf, 1)),
    "overlapping" = list(c(disjoint[1:9], list(c(2, 7))), grid),
    "overlapping, unsorted points" = list(c(disjoint[1:9], list(c(2, 7))), sample(grid)),
    "unsorted blocks" = list(rev(disjoint), grid),
    "unsorted blocks, unsorted points" = list(sample(disjoint), sample(grid)),
    "empty ranges" = list(replace(disjoint, c(3, 6), list(c(5, 5), c(8, 2))), grid),
    "NaN bounds" = list(replace(disjoint, c(2, 7), list(c(NaN, 3), c(6, NaN))), grid),
    "integer blocks" = list(Map(c, 0:9, 1:10), grid),
    "logical blocks" = list(replace(disjoint, 1, list(c(FALSE, TRUE))), grid),
    "extra elements ignored" = list(replace(disjoint, 4, list(c(3, 4, 99, -1))), grid),
    "single-element block never reached" = list(replace(disjoint, 10, list(20)), grid),
    "single-element block reached" = list(replace(disjoint, 5, list(4)), grid),
    "single-element block reached late" = list(replace(disjoint, 5, list(4)), sort(c(grid[grid < 4], 4.5))),
    "empty block" = list(replace(disjoint, 3, list(double(0))), grid),
    "character block after an empty one" = list(replace(disjoint, c(3, 6), list(double(0), "a")), grid),
    "character block before an empty one" = list(replace(disjoint, c(3, 6), list("a", double(0))), grid),
    "list element as block" = list(replace(disjoint, 2, list(list(1, 2))), grid),
    "too few blocks listed" = list(disjoint[1:7], grid)
  )
  for (name in names(cases)) {
    bounds <- cases[[name]][[1]]
    g <- cases[[name]][[2]]
    same(10L, length(g), bounds, g, values, name)
  }
  # grids too short for n_grid, and the shortest grids
  same(10L, 200L, disjoint, grid, values, "grid shorter than n_grid")
  same(10L, 3L, disjoint, c(0, 5), values, "grid of two for n_grid 3")
  same(10L, 2L, list("a"), double(0), values, "two points read no block")
  same(10L, 1L, disjoint, grid, values, "one point")
})

test_that("random blocks and grids agree with the reference loop", {
  set.seed(707)
  for (trial in 1:200) {
    n_blocks <- sample(c(1:5, 20, 60), 1)
    pool <- sort(unique(round(runif(12, -5, 15), 1)))
    layout <- sample(c("disjoint", "random"), 1)
    if (layout == "disjoint") {
      edges <- sort(sample(c(pool, -Inf, Inf), min(length(pool) + 2, n_blocks + 1)))
      n_blocks <- length(edges) - 1
      if (n_blocks < 1) next
      bounds <- Map(c, edges[-(n_blocks + 1)], edges[-1])
    } else {
      bounds <- replicate(n_blocks, sort(sample(c(pool, NaN), 2, replace = TRUE), na.last = TRUE),
                          simplify = FALSE)
      if (runif(1) < 0.3) bounds <- lapply(bounds, rev)
    }
    n_grid <- sample(c(1:4, 30, 300), 1)
    grid <- sample(c(pool, runif(20, -6, 16)), n_grid, replace = TRUE)
    if (runif(1) < 0.6) grid <- sort(grid)
    if (runif(1) < 0.1) grid[sample(n_grid, 1)] <- NaN
    values <- rnorm(n_blocks)
    expect_identical(
      outcome(.Call("kelvo_BTFft", n_blocks, n_grid, bounds, grid, values, PACKAGE = "kelvo")),
      literal_btfft(n_blocks, n_grid, bounds, grid, values),
      label = paste("trial", trial, layout)
    )
  }
})

test_that("whole-number double counts take the same paths as integer counts", {
  set.seed(808)
  big <- .Machine$integer.max
  grid <- seq(0, 10, length.out = 40)
  n_rows <- 20000
  for (n_cols in c(1, 2, 3, 6)) {
    covar_td <- runif(n_rows * n_cols, -1, 11)
    covar_ti <- covar_td[seq_len(n_rows)]
    mark <- matrix(sample(c(0, 1, 1, 0.25), n_rows * n_cols, replace = TRUE), n_rows)
    count <- sample(c(-2:3, NA), n_rows * n_cols, replace = TRUE, prob = c(rep(1, 6), 0.001))
    count[sample(length(count), 2)] <- c(big - 1L, big - 1L)
    for (per_entry in c(FALSE, TRUE)) {
      covar <- if (per_entry) covar_td else covar_ti
      fun <- if (per_entry) cell_sums_td else cell_sums
      cv <- if (per_entry) matrix(covar, n_rows) else covar
      got <- suppressWarnings(fun(cv, grid, mark, matrix(as.double(count), n_rows)))
      want <- literal_sums(per_entry, covar, grid, mark, count)
      expect_identical(list(mark_sum = as.vector(got$mark_sum), count_sum = as.vector(got$count_sum)),
                       want, label = paste(n_cols, "columns, per_entry", per_entry))
    }
  }
})
