# Randomized differential tests with fixed seeds: every kernel against the
# reference loops, bit for bit, on the inputs where fast paths go wrong:
# ties and repeats, infinities, -0, values exactly on or one ulp beside grid
# points, out-of-order and NaN grids, grids whose range overflows, odd marks,
# NA and near-overflow counts, non-zero incoming sums, and degenerate sizes.

test_that("RPA_ti and RPA_td equal the reference loops on random hostile data", {
  set.seed(20261201)
  for (per_entry in c(FALSE, TRUE)) {
    routine <- if (per_entry) "RPA_td" else "RPA_ti"
    failures <- character()
    n_cases <- 2500
    for (case in seq_len(n_cases)) {
      x <- random_sums_case(per_entry)
      got <- do.call(run_sums, c(list(routine), x$args))
      want <- do.call(literal_sums, c(list(per_entry), x$args))
      if (!(same_bits(got$mark_sum, want$mark_sum, missing_apart = FALSE) && identical(got$count_sum, want$count_sum))) {
        failures <- c(failures, sprintf("case %d (%s grid): %s", case, x$kind, show_args(x$args)))
      }
    }
    expect_all_pass(failures, n_cases, routine)
  }
})

# Arguments for kelvo_BTFft: mostly valid ones, each replaced now and then by
# something of another type, length or value.
random_blocks <- function(n, grid) {
  finite <- grid[is.finite(grid)]
  range <- if (length(finite)) range(finite) + c(-1, 1) else c(-1, 1)
  points <- c(grid, ulp_beside(grid), runif(4, range[1], range[2]), -Inf, Inf, -0)
  style <- sample(c("sorted_disjoint", "sorted_disjoint", "overlapping", "any"), 1)
  if (style == "sorted_disjoint") {
    edges <- sort(sample(points, 2 * n, replace = TRUE))
    blocks <- lapply(seq_len(n), function(j) edges[c(2 * j - 1, 2 * j)])
  } else {
    blocks <- lapply(seq_len(n), function(j) {
      b <- sample(points, 2, replace = TRUE)
      if (style == "overlapping") sort(b) else b
    })
  }
  odd <- function(b) {
    switch(sample(c("nan", "integer", "logical", "complex", "raw", "short", "empty", "long",
                    "character", "null", "list", "function"), 1),
      nan = replace(b, sample(2, 1), NaN),
      integer = as.integer(round(pmax(pmin(b, 1e6), -1e6))),
      logical = c(FALSE, TRUE),
      complex = complex(real = b, imaginary = 1),
      raw = as.raw(c(0, 3)),
      short = b[1],
      empty = double(0),
      long = c(b, 99, NaN),
      character = as.character(b),
      null = NULL,
      list = as.list(b),
      `function` = identity)
  }
  for (j in seq_len(n)) {
    if (runif(1) < 0.06) blocks[j] <- list(odd(blocks[[j]]))
  }
  blocks
}

# A size beyond every vector here; as a grid size it would make both sides
# allocate gigabytes, so it is drawn for n_blocks only.
odd_scalar <- function(n, huge = FALSE) {
  if (huge && runif(1) < 0.1) return(sample(list(2^31 - 1, .Machine$integer.max), 1)[[1]])
  sample(list(as.double(n), n + 0.75, TRUE, NA, NA_integer_, NaN, complex(real = n),
              complex(real = n, imaginary = 1), as.raw(max(0, min(n, 255))), as.character(n),
              NULL, integer(0), c(n, n), list(n), -n, 1e10, -2^31, 2^31, factor(n)), 1)[[1]]
}

odd_vector <- function(x) {
  sample(list(as.integer(round(pmax(pmin(x, 1e6), -1e6))), x > 0, complex(real = x), NULL,
              double(0), x[-1], as.character(x), as.list(x), as.raw(seq_along(x) %% 256),
              structure(x, class = "anything", dim = c(length(x), 1L)), c(x, NaN)), 1)[[1]]
}

odd_bounds <- function(blocks) {
  sample(list(unlist(blocks), NULL, list(), as.pairlist(blocks), quote(f(x, 1)), quote(name),
              as.environment(list(a = c(0, 1))), function(x) x, sum, 1:3, "text",
              data.frame(lower = c(0, 2), upper = c(1, 3)), structure(blocks, class = "foo"),
              expression(1, 2)), 1)[[1]]
}

random_btfft_case <- function() {
  g <- random_grid()
  grid <- g$grid
  n_grid <- if (runif(1) < 0.85) length(grid) else sample(c(0, 1, 2, 3, length(grid) + 2, -1), 1)
  n_blocks <- sample(c(1, 1, 2, 3, 5, 8), 1)
  bounds <- random_blocks(n_blocks, grid)
  values <- sample(c(runif(4, -10, 10), 0, -0, NaN, NA, Inf, 1e308), n_blocks, replace = TRUE)
  if (runif(1) < 0.1) values <- c(values, runif(sample(3, 1)))
  args <- list(n_blocks = as.integer(n_blocks), n_grid = as.integer(n_grid), block_bounds = bounds,
               grid = grid, block_values = values)
  # Each argument is replaced with a small probability, so that several
  # invalid arguments meet now and then and the conversion order shows.
  # (Single brackets: a NULL must stay an argument. kelvo_BTFft has no
  # registered arity, so a missing argument would be read as garbage.)
  if (runif(1) < 0.08) args[1] <- list(odd_scalar(n_blocks, huge = TRUE))
  if (runif(1) < 0.05) args[1] <- list(as.integer(sample(c(0, n_blocks - 1, n_blocks + 1, length(values) + 1), 1)))
  if (runif(1) < 0.08) args[2] <- list(odd_scalar(n_grid))
  if (runif(1) < 0.06) args[3] <- list(odd_bounds(bounds))
  if (runif(1) < 0.06) args[3] <- list(bounds[seq_len(max(0, n_blocks - 1))])
  if (runif(1) < 0.08) args[4] <- list(odd_vector(grid))
  if (runif(1) < 0.08) args[5] <- list(odd_vector(values))
  list(args = args, kind = g$kind)
}

test_that("kelvo_BTFft gives the reference's result or error for random arguments of any type", {
  set.seed(20261202)
  failures <- character()
  n_cases <- 4000
  n_errors <- 0
  for (case in seq_len(n_cases)) {
    x <- random_btfft_case()
    # The reference lets R's allocator raise its own error for a negative size.
    # quote = TRUE: a call or a symbol among the arguments is data, as it is
    # for a caller of .Call, and must not be evaluated by do.call() itself.
    want <- tryCatch(suppressWarnings(do.call(literal_btfft, x$args, quote = TRUE)),
                     error = function(e) outcome(stop(e)))
    stopifnot(length(x$args) == 5)
    got <- suppressWarnings(outcome(do.call(.Call, c(list("kelvo_BTFft"), x$args), quote = TRUE)))
    if (!is.null(want$error)) n_errors <- n_errors + 1
    if (!same_outcome(got, want)) {
      failures <- c(failures, sprintf("case %d (%s grid): %s\n  kelvo: %s\n  reference: %s", case,
                                      x$kind, show_args(x$args), show_args(got), show_args(want)))
    }
  }
  expect_all_pass(failures, n_cases, "kelvo_BTFft")
  # Both kinds of outcome must be well represented for the comparison to mean much.
  expect_gt(n_errors, n_cases / 10)
  expect_lt(n_errors, n_cases * 0.7)
})

test_that("an infinite interior grid point is a grid point like any other for kelvo_BTFft", {
  # The random cases above found this one: with no block lacking an upper
  # bound, a +Inf at an interior point from the third on was taken for a
  # point reaching such a block's lower bound.
  cases <- list(
    list(1L, 5L, list(c(0, 10)), c(0, 1, 2, Inf, 5), 7),
    list(2L, 6L, list(c(-Inf, 0), c(0, Inf)), c(-Inf, -1, 0, Inf, Inf, Inf), c(1, 2)),
    # a single-element block whose lower bound is NaN is never reached
    list(2L, 5L, list(NaN, c(0, 10)), c(0, 1, 2, Inf, 5), c(3, 4))
  )
  for (args in cases) {
    want <- do.call(literal_btfft, args)
    expect_null(want$error)
    expect_identical(outcome(do.call(.Call, c(list("kelvo_BTFft"), args))), want,
                     label = show_args(args))
  }
})

# The exported functions reach the same kernels through their own .Call
# entry points (counts read as integers or as doubles, earlier sums copied
# in from init). On every grid they accept, with NaN covariates left out,
# they must give the reference's sums bit for bit; grids they refuse must
# give a "kelvo_error".
valid_for_cell_sums <- function(grid) {
  length(grid) >= 2 && !anyNA(grid) && !is.unsorted(grid)
}

test_that("cell_sums() and cell_sums_td() equal the reference loops on random data", {
  set.seed(20261203)
  for (per_entry in c(FALSE, TRUE)) {
    fun <- if (per_entry) kelvo::cell_sums_td else kelvo::cell_sums
    failures <- character()
    n_cases <- 1500
    for (case in seq_len(n_cases)) {
      x <- random_sums_case(per_entry)$args
      x$n_rows <- x$n_cols <- x$n_grid <- x$mark_sum <- x$count_sum <- NULL
      covar <- x$covar
      # counts as doubles now and then: the other reading of count
      count <- x$count
      if (runif(1) < 0.3) storage.mode(count) <- "double"
      got <- tryCatch(suppressWarnings(fun(covar, x$grid, x$mark, count, na.rm = TRUE)),
                      error = identity)
      if (!valid_for_cell_sums(x$grid)) {
        ok <- inherits(got, "kelvo_error")
      } else if (inherits(got, "error")) {
        ok <- FALSE
      } else {
        # a second chunk on top of the first, through init
        more <- tryCatch(suppressWarnings(fun(covar, x$grid, x$mark, count, init = got,
                                              na.rm = TRUE)), error = identity)
        want <- literal_sums(per_entry, x$covar, x$grid, x$mark, x$count)
        want2 <- literal_sums(per_entry, x$covar, x$grid, x$mark, x$count, want$mark_sum,
                              want$count_sum)
        ok <- !inherits(more, "error") &&
          same_bits(as.vector(got$mark_sum), want$mark_sum, missing_apart = FALSE) &&
          identical(as.vector(got$count_sum), want$count_sum) &&
          same_bits(as.vector(more$mark_sum), want2$mark_sum, missing_apart = FALSE) &&
          identical(as.vector(more$count_sum), want2$count_sum)
      }
      if (!isTRUE(ok)) {
        failures <- c(failures, sprintf("case %d: %s", case, show_args(list(covar, x$grid, x$mark, count))))
      }
    }
    expect_all_pass(failures, n_cases, if (per_entry) "cell_sums_td" else "cell_sums")
  }
})

test_that("blocks_to_grid() equals the reference expansion on random blocks", {
  set.seed(20261204)
  failures <- character()
  n_cases <- 2000
  for (case in seq_len(n_cases)) {
    g <- random_grid()
    grid <- g$grid
    if (!valid_for_cell_sums(grid)) grid <- sort(grid[!is.na(grid)])
    if (length(grid) == 0) next
    n_blocks <- sample(c(1, 2, 3, 5, 8, 30), 1)
    blocks <- lapply(random_blocks(n_blocks, grid), function(b) {
      if (!is.numeric(b) || length(b) != 2 || anyNA(b)) runif(2, -5, 5) else as.double(b)
    })
    values <- sample(c(runif(4, -10, 10), 0, -0, NaN, NA, Inf, 1e308), n_blocks, replace = TRUE)
    bounds <- switch(sample(3, 1),
                     blocks,
                     do.call(rbind, blocks),
                     data.frame(lower = vapply(blocks, `[`, 0, 1), upper = vapply(blocks, `[`, 0, 2)))
    got <- tryCatch(blocks_to_grid(bounds, values, grid), error = identity)
    want <- literal_btfft(as.integer(n_blocks), length(grid), blocks, grid, values)
    if (inherits(got, "error") || !is.null(want$error) || !same_bits(got, want$value, missing_apart = FALSE)) {
      failures <- c(failures, sprintf("case %d: %s", case, show_args(list(bounds, values, grid))))
    }
  }
  expect_all_pass(failures, n_cases, "blocks_to_grid")
})
