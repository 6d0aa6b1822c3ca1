# blocks_to_grid().

btfft <- function(bounds_list, values, grid) {
  .Call("kelvo_BTFft", length(values), length(grid), bounds_list, grid, values, PACKAGE = "kelvo")
}

test_that("the documented cases come out as stated", {
  grid <- 0:4
  cases <- list(
    list(bounds = rbind(c(0, 2), c(2, 5)), values = c(10, 20), result = c(10, 10, 20, 20, 20)),
    list(bounds = rbind(c(0, 1.5), c(2.5, 5)), values = c(10, 20), result = c(10, 10, 0, 20, 20)),
    list(bounds = rbind(c(0, 5), c(1, 3)), values = c(10, 20), result = c(10, 20, 20, 10, 20)),
    # a block whose lower bound is not below its upper one is empty
    list(bounds = rbind(c(3, 1), c(2, 2)), values = c(10, 20), result = c(10, 0, 0, 0, 20)),
    list(bounds = rbind(c(-Inf, 2), c(2, Inf)), values = c(-1, 1), result = c(-1, -1, 1, 1, 1))
  )
  for (case in cases) {
    label <- deparse(case$bounds)
    expect_identical(blocks_to_grid(case$bounds, case$values, grid), case$result, label = label)
    expect_identical(blocks_to_grid(as.data.frame(case$bounds), case$values, grid), case$result,
                     label = label)
    expect_identical(blocks_to_grid(asplit(case$bounds, 1), case$values, grid), case$result,
                     label = label)
  }
  # the ends take the first and last value whatever the ranges; one point the last
  expect_identical(blocks_to_grid(rbind(c(7, 8), c(9, 10)), c(1, 2), c(0, 100)), c(1, 2))
  expect_identical(blocks_to_grid(rbind(c(0, 1), c(1, 2), c(2, 3)), 7:9, 0.5), 9)
  expect_identical(blocks_to_grid(rbind(c(0, 1)), 5, numeric(0)), numeric(0))
  # integer bounds and values
  expect_identical(blocks_to_grid(list(c(0L, 2L), c(2L, 5L)), 1:2, 0:4), c(1, 1, 2, 2, 2))
  expect_identical(blocks_to_grid(cbind(c(0L, 2L), c(2L, 5L)), 1:2, 0:4), c(1, 1, 2, 2, 2))
})

test_that("results equal kelvo_BTFft and the reference loop on random blocks", {
  set.seed(11)
  for (trial in 1:120) {
    n_blocks <- sample(c(1, 2, 5, 40), 1)
    n_grid <- sample(c(1, 2, 3, 10, 200), 1)
    grid <- sort(round(runif(n_grid, 0, 20), sample(0:1, 1)))
    if (n_grid > 3 && trial %% 4 == 0) grid[c(1, n_grid)] <- c(-Inf, Inf)
    if (trial %% 3 == 0) {
      # sorted, disjoint blocks that tile the range, as cells do
      edges <- sort(unique(c(runif(n_blocks - 1, 0, 20), 0, 20)))
      n_blocks <- length(edges) - 1
      lower <- edges[-length(edges)]
      upper <- edges[-1]
    } else {
      lower <- round(runif(n_blocks, -2, 22), 1)
      upper <- lower + round(runif(n_blocks, -1, 8), 1)
    }
    values <- round(rnorm(n_blocks), 3)
    bounds <- cbind(lower, upper)
    expected <- btfft(asplit(unname(bounds), 1), values, grid)
    expect_identical(literal_btfft(n_blocks, n_grid, asplit(unname(bounds), 1), grid, values)$value,
                     expected, label = paste("reference, trial", trial))
    for (form in list(bounds, as.data.frame(bounds), lapply(seq_len(n_blocks), function(j) bounds[j, ]))) {
      expect_identical(blocks_to_grid(form, values, grid), expected,
                       label = paste("trial", trial, class(form)[1]))
    }
  }
})

test_that("every mistake in the arguments is a kelvo_error naming the argument", {
  b <- rbind(c(0, 2), c(2, 5))
  cases <- list(
    list(quote(blocks_to_grid(values = 1:2, grid = 0:4)), "bounds"),
    list(quote(blocks_to_grid(b, grid = 0:4)), "values"),
    list(quote(blocks_to_grid(b, 1:2)), "grid"),
    list(quote(blocks_to_grid(c(0, 2), 1, 0:4)), "bounds"),
    list(quote(blocks_to_grid(cbind(0, 2, 3), 1, 0:4)), "bounds"),
    list(quote(blocks_to_grid(b > 1, 1:2, 0:4)), "bounds"),
    list(quote(blocks_to_grid(matrix(numeric(0), 0, 2), numeric(0), 0:4)), "bounds"),
    list(quote(blocks_to_grid(list(), numeric(0), 0:4)), "bounds"),
    list(quote(blocks_to_grid(list(c(0, 2), 3), 1:2, 0:4)), "bounds"),
    list(quote(blocks_to_grid(list(c(0, 2), c("a", "b")), 1:2, 0:4)), "bounds"),
    list(quote(blocks_to_grid(list(c(0, 2), c(2, 5, 7)), 1:2, 0:4)), "bounds"),
    list(quote(blocks_to_grid(rbind(c(0, 2), c(NA, 5)), 1:2, 0:4)), "bounds"),
    list(quote(blocks_to_grid(list(c(0, 2), c(2, NaN)), 1:2, 0:4)), "bounds"),
    list(quote(blocks_to_grid(data.frame(a = 1:2), 1:2, 0:4)), "bounds"),
    list(quote(blocks_to_grid(data.frame(a = 1:2, b = c("x", "y")), 1:2, 0:4)), "bounds"),
    list(quote(blocks_to_grid("0-2", 1, 0:4)), "bounds"),
    list(quote(blocks_to_grid(b, 1, 0:4)), "values"),
    list(quote(blocks_to_grid(b, c("1", "2"), 0:4)), "values"),
    list(quote(blocks_to_grid(b, list(1, 2), 0:4)), "values"),
    list(quote(blocks_to_grid(b, 1:2, c(0, 2, 1))), "grid"),
    list(quote(blocks_to_grid(b, 1:2, c(0, NA))), "grid"),
    list(quote(blocks_to_grid(b, 1:2, letters)), "grid")
  )
  b_before <- deep_copy(b)
  for (case in cases) {
    expect_kelvo_error(eval(case[[1]]), case[[2]], "blocks_to_grid", label = deparse(case[[1]]))
  }
  expect_same_bits(b, b_before)
  expect_match(conditionMessage(condition_of(blocks_to_grid(rbind(c(0, 2), c(NA, 5)), 1:2, 0:4))),
               "block 2")
})

test_that("no call changes its arguments", {
  bounds <- rbind(c(0, 2), c(1, 5), c(4, 9))
  calls <- list(
    list(bounds = bounds, values = c(1, 2, 3), grid = c(0, 1.5, 3, 8)),
    list(bounds = as.data.frame(bounds), values = 1:3, grid = 0:9),
    list(bounds = asplit(bounds, 1), values = c(1, 2, 3), grid = c(0, 1.5, 3, 8)),
    list(bounds = bounds, values = c(1, 2), grid = c(0, 1.5, 3, 8))
  )
  for (k in seq_along(calls)) {
    expect_args_untouched(blocks_to_grid, calls[[k]], label = paste("call", k))
  }
})
