# Exact sums with groups, and exact sums on inputs that R holds in other
# forms than plain vectors.

test_that("every group's slice of exact sums is the exact call on that group's rows alone", {
  set.seed(21)
  x <- hard_values(3000, 6)
  n <- length(x)
  covar <- runif(n, -1, 11)
  grid <- 0:10
  mark <- cbind(a = x, b = rev(x), c = round(x), d = x * 3, e = -x)
  count <- matrix(sample(0:3, 5 * n, TRUE), n, 5, dimnames = list(NULL, colnames(mark)))
  sex <- factor(sample(c("F", "M"), n, TRUE), levels = c("F", "M", "X"))
  region <- sample(c("n", "s", "w"), n, TRUE)
  for (per_entry in c(FALSE, TRUE)) {
    f <- if (per_entry) cell_sums_td else cell_sums
    cov <- if (per_entry) matrix(covar, n, 5) else covar
    m <- if (per_entry) matrix(sample(c(0, 1), 5 * n, TRUE), n, 5, dimnames = dimnames(mark)) else mark
    by <- list(sex = sex, region = region)
    res <- f(cov, grid, m, count, by = by, exact = TRUE)
    expect_identical(dim(res$mark_sum), c(11L, 5L, 3L, 3L))
    for (s in levels(sex)) {
      for (r in sort(unique(region))) {
        rows <- sex == s & region == r
        alone <- f(if (per_entry) cov[rows, , drop = FALSE] else cov[rows], grid,
                   m[rows, , drop = FALSE], count[rows, , drop = FALSE], exact = TRUE)
        label <- paste(per_entry, s, r)
        expect_identical(unname(res$mark_sum[, , s, r]), unname(alone$mark_sum), label = label)
        expect_identical(unname(res$count_sum[, , s, r]), unname(alone$count_sum), label = label)
      }
    }
    # the order of the rows and a split through init or combine_cells() do
    # not matter
    o <- sample(n)
    shuffled <- f(if (per_entry) cov[o, ] else cov[o], grid, m[o, ], count[o, ],
                  by = list(sex = sex[o], region = region[o]), exact = TRUE)
    expect_identical(shuffled$mark_sum, res$mark_sum)
    half <- seq_len(n) <= n / 2
    part <- function(rows, init = NULL) {
      f(if (per_entry) cov[rows, ] else cov[rows], grid, m[rows, ], count[rows, ],
        by = list(sex = sex[rows], region = region[rows]), init = init, exact = TRUE)
    }
    expect_identical(part(!half, init = part(half)), res)
    expect_identical(combine_cells(part(!half), part(half)), res)
  }
})

test_that("exact sums read compact and wrapped inputs without changing them", {
  n <- 5000
  covar <- as.double(seq_len(n)) / 500  # an ordinary double vector
  compact_covar <- (seq_len(n) - 1) / 1  # a compact sequence once coerced
  mark <- as.double(seq_len(n))  # compact
  count <- seq_len(n)  # compact integers
  grid <- c(0, 3, 6, 9)
  want <- cell_sums(covar, grid, as.numeric(as.character(mark)), as.integer(as.character(count)),
                    exact = TRUE)
  got <- cell_sums(covar, grid, mark, count, exact = TRUE)
  expect_identical(got, want)
  expect_false(is_expanded(mark))
  expect_false(is_expanded(count))
  groups <- rep_len(1:3, n)
  by_group <- cell_sums(covar, grid, mark, count, by = groups, exact = TRUE)
  expect_identical(apply(by_group$mark_sum, c(1, 2), function(v) reference_sum(v)),
                   unname(got$mark_sum), ignore_attr = TRUE)
  expect_false(is_expanded(mark))
})

test_that("the native exact entry points refuse what is not what it claims to be", {
  ok <- list(covar = c(0.5, 1.5), grid = c(0, 1), mark = c(1, 2), count = c(1L, 1L))
  call_exact <- function(args, state = NULL) {
    .Call("kelvo_exact_cell_sums", args$covar, args$grid, args$mark, args$count, c(2, 1), FALSE,
          args$init_mark, args$init_count, state, NULL, NULL, NULL, 1L, PACKAGE = "kelvo")
  }
  res <- call_exact(ok)
  expect_identical(names(res), c("mark_sum", "count_sum", "report", "state"))
  expect_identical(res$mark_sum, matrix(c(1, 2), 2))
  short <- ok
  short$mark <- 1
  expect_refusal(call_exact(short), "^`mark` holds 1 values")
  with_init <- ok
  with_init$init_mark <- matrix(c(1, 2), 2)
  with_init$init_count <- matrix(c(1L, 2L), 2)
  expect_refusal(call_exact(with_init, state = list(1L, 2L)), "exact state")
  expect_refusal(.Call("kelvo_exact_combine", list(list(1:2, 3L)), 2, PACKAGE = "kelvo"), "^`..1`")
  expect_false(.Call("kelvo_exact_state_valid", list(1:2), 2, PACKAGE = "kelvo"))
})
