# cell_sums() and cell_sums_td() with `by =` groups.

group_sum_fun <- function(per_entry) if (per_entry) cell_sums_td else cell_sums

# The rows of a summing case, in their order.
case_rows <- function(case, rows, per_entry) {
  list(covar = if (per_entry) case$covar[rows, , drop = FALSE] else case$covar[rows],
       grid = case$grid, mark = case$mark[rows, , drop = FALSE],
       count = case$count[rows, , drop = FALSE])
}

# The sums of group g of a grouped result, as a flat list like flat_sums().
group_flat <- function(cells, g) {
  d <- dim(cells$mark_sum)
  pick <- function(x) {
    dim(x) <- c(d[1], d[2], prod(d[-(1:2)]))
    as.vector(x[, , g])
  }
  list(mark_sum = pick(cells$mark_sum), count_sum = pick(cells$count_sum))
}

test_that("every group's slice is the per-group call and the reference loop, bit for bit", {
  set.seed(12)
  for (trial in 1:40) {
    per_entry <- trial %% 2 == 0
    # enough rows in some trials to cross several chunks of rows, and up to
    # seven columns so that pairs and single columns are used
    n_rows <- sample(c(0, 1, 50, 3000, 40000), 1, prob = c(1, 1, 3, 3, 1))
    case <- random_sums_case(per_entry, n_rows = n_rows, n_cols = sample(1:7, 1), valid = TRUE)$args
    sex <- sample(c("M", "F"), n_rows, replace = TRUE)
    band <- factor(sample(c("lo", "hi"), n_rows, replace = TRUE), levels = c("lo", "mid", "hi"))
    by <- switch(trial %% 4 + 1, sex, band, list(sex = sex, band = band),
                 data.frame(band = band, sex = sex, flag = sample(c(TRUE, FALSE), n_rows, TRUE)))
    as_factor <- function(v) if (is.factor(v)) v else factor(v)
    vars <- if (is.list(by)) lapply(by, as_factor) else list(group = as_factor(by))
    groups <- expand.grid(lapply(vars, levels), stringsAsFactors = FALSE)
    before <- deep_copy(list(case, by))
    got <- group_sum_fun(per_entry)(case$covar, case$grid, case$mark, case$count, by = by)
    expect_same_bits(list(case, by), before, label = "inputs afterwards")
    expect_identical(dim(got$mark_sum), c(length(case$grid), ncol(case$mark),
                                          unname(lengths(lapply(vars, levels)))))
    for (g in seq_len(nrow(groups))) {
      in_group <- Reduce(`&`, Map(function(v, l) as.character(v) == l, vars, groups[g, ]))
      part <- case_rows(case, which(in_group), per_entry)
      label <- paste("trial", trial, "group", g)
      alone <- group_sum_fun(per_entry)(part$covar, part$grid, part$mark, part$count)
      expect_same_bits(group_flat(got, g), flat_sums(alone), label = label)
      expect_same_bits(group_flat(got, g),
                       literal_sums(per_entry, part$covar, part$grid, part$mark, part$count),
                       label = label)
    }
  }
})

test_that("groups have the levels of factor(), unused factor levels included, crossed as table()", {
  grid <- c(0, 10, 20)
  covar <- c(5, 15, 25, 5, 15)
  mark <- cbind(m = c(1, 2, 4, 8, 16))
  count <- cbind(m = 1:5)
  cases <- list(
    character = list(by = c("b", "a", "b", "c", "a"), levels = list(group = c("a", "b", "c"))),
    integer = list(by = c(10L, 2L, 10L, 2L, 2L), levels = list(group = c("2", "10"))),
    logical = list(by = c(TRUE, FALSE, TRUE, TRUE, FALSE), levels = list(group = c("FALSE", "TRUE"))),
    factor = list(by = factor(c("x", "x", "z", "x", "z"), levels = c("z", "y", "x")),
                  levels = list(group = c("z", "y", "x"))),
    list = list(by = list(s = c("b", "a", "b", "b", "a"), t = c(2L, 1L, 1L, 1L, 2L)),
                levels = list(s = c("a", "b"), t = c("1", "2")))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- cell_sums(covar, grid, mark, count, by = case$by)
    expect_identical(dimnames(got$mark_sum)[-(1:2)], case$levels, label = name)
    expect_identical(dimnames(got$count_sum), dimnames(got$mark_sum), label = name)
    expect_identical(dimnames(got$mark_sum)[1:2],
                     list(cell = c("[-Inf,10)", "[10,20)", "[20,Inf]"), column = "m"), label = name)
  }
  # an unused level sums to zero
  got <- cell_sums(covar, grid, mark, count, by = cases$factor$by)
  expect_identical(got$mark_sum[, 1, "y"], c(0, 0, 0), ignore_attr = TRUE)
  expect_identical(got$count_sum[, 1, "x"], c(1L + 4L, 2L, 0L), ignore_attr = TRUE)
  # crossed with the first variable fastest: the counts per group are those of table()
  by <- cases$list$by
  got <- cell_sums(covar, grid, rep(1, 5), rep(1L, 5), by = by)
  expect_identical(as.vector(apply(got$count_sum, 3:4, sum)), as.vector(table(by$s, by$t)))
})

test_that("NA in `by` is an error that counts the rows, and na.rm = TRUE leaves them out", {
  grid <- c(0, 10, 20)
  covar <- c(5, 15, NA, 5, 15, 25)
  mark <- c(1, 2, 4, 8, 16, 32)
  count <- 1:6
  by <- list(a = c("x", NA, "y", "x", "y", "y"), b = c(1L, 1L, 1L, NA, 2L, NA))
  err <- expect_kelvo_error(cell_sums(covar, grid, mark, count, by = by), "by", "cell_sums")
  expect_match(conditionMessage(err), "NA for 3 rows", fixed = TRUE)
  err <- expect_kelvo_error(cell_sums(covar[1:2], grid, mark[1:2], count[1:2], by = c("x", NA)),
                            "by", "cell_sums")
  expect_match(conditionMessage(err), "NA for 1 row;", fixed = TRUE)

  # a malformed factor's codes beyond its levels are refused, not taken for
  # NA, with or without na.rm (test-hostile-input-factors.R has every kind)
  broken <- structure(c(1L, 7L, 2L, 0L, -3L, 2L), levels = c("p", "q"), class = "factor")
  for (na_rm in c(FALSE, TRUE)) {
    err <- expect_kelvo_error(cell_sums(covar, grid, mark, count, by = broken, na.rm = na_rm), "by",
                              "cell_sums")
    expect_match(conditionMessage(err), "by[2] has code 7", fixed = TRUE)
  }

  got <- cell_sums(covar, grid, mark, count, by = by, na.rm = TRUE)
  # rows 2, 4 and 6 have no group, row 3 no covariate
  keep <- c(1, 5)
  want <- cell_sums(covar[keep], grid, mark[keep], count[keep],
                    by = lapply(by, function(v) factor(v)[keep]))
  expect_same_bits(got, want)
  expect_identical(sum(got$count_sum), 1L + 5L)

  # per entry: a row without a group is left out in every column, whatever
  # its covariates are
  covar_td <- cbind(c(5, NaN, 15), c(NaN, 15, 25))
  marks <- matrix(1, 3, 2)
  got <- cell_sums_td(covar_td, grid, marks, matrix(1L, 3, 2), by = c("x", NA, "x"), na.rm = TRUE)
  expect_identical(as.vector(got$count_sum), c(1L, 1L, 0L, 0L, 0L, 1L))
  expect_kelvo_error(cell_sums_td(covar_td, grid, marks, matrix(1L, 3, 2), by = c("x", "y", "x")),
                     "covar", "cell_sums_td")
})

test_that("a `by` of the wrong type, length or names is an error naming `by`", {
  grid <- c(0, 10)
  cases <- list(
    double = list(by = c(1, 2, 1), text = "use factor()"),
    short = list(by = c("a", "b"), text = "one value per row of `mark` (3), not 2"),
    matrix = list(by = matrix(c("a", "b", "a"), 3, 1), text = "not an array"),
    list_element = list(by = list(a = c("a", "b", "a"), b = list(1, 2, 3)), text = "`by$b`"),
    list_length = list(by = list(a = c("a", "b", "a"), b = 1:4), text = "`by$b` must have one value"),
    date = list(by = Sys.Date() + 0:2, text = "class \"Date\""),
    unnamed = list(by = list(c("a", "b", "a"), 1:3), text = "named list"),
    partly_named = list(by = list(a = c("a", "b", "a"), 1:3), text = "named list"),
    duplicated = list(by = list(a = c("a", "b", "a"), a = 1:3), text = "\"a\" is used more than once"),
    reserved = list(by = list(column = 1:3), text = "named \"column\""),
    empty = list(by = list(), text = "at least one"),
    function_ = list(by = identity, text = "not closure")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    for (per_entry in c(FALSE, TRUE)) {
      f <- if (per_entry) "cell_sums_td" else "cell_sums"
      arg <- if (grepl("`by$b`", case$text, fixed = TRUE)) "by$b" else "by"
      err <- expect_kelvo_error(do.call(f, list(c(1, 5, 12), grid, rep(1, 3), rep(1L, 3), by = case$by)),
                                arg, f, label = name)
      expect_match(conditionMessage(err), case$text, fixed = TRUE, label = name)
    }
  }
  # too many groups for the grid
  many <- factor(1, levels = 1:50000)
  err <- expect_kelvo_error(cell_sums(1, seq(0, 1, length.out = 50000), 1, 1L, by = many), "by",
                            "cell_sums")
  expect_match(conditionMessage(err), "too many", fixed = TRUE)
})

test_that("by = NULL changes nothing, and a single group is the call without groups", {
  set.seed(5)
  case <- random_sums_case(FALSE, n_rows = 500, n_cols = 3, valid = TRUE)$args
  plain <- cell_sums(case$covar, case$grid, case$mark, case$count)
  expect_identical(cell_sums(case$covar, case$grid, case$mark, case$count, by = NULL), plain)
  one <- cell_sums(case$covar, case$grid, case$mark, case$count, by = rep("all", 500))
  expect_same_bits(group_flat(one, 1), flat_sums(plain))
})

test_that("grouped sums continue through init, and init must have the same groups", {
  set.seed(8)
  for (per_entry in c(FALSE, TRUE)) {
    f <- group_sum_fun(per_entry)
    case <- random_sums_case(per_entry, n_rows = 3000, n_cols = 3, valid = TRUE)$args
    by <- list(s = factor(sample(c("a", "b"), 3000, TRUE), levels = c("a", "b", "c")),
               t = sample(1:2, 3000, TRUE))
    whole <- f(case$covar, case$grid, case$mark, case$count, by = by)
    acc <- NULL
    for (rows in split(1:3000, rep(1:3, c(1000, 0, 2000)))) {
      part <- case_rows(case, rows, per_entry)
      acc <- f(part$covar, part$grid, part$mark, part$count, init = acc,
               by = list(s = by$s[rows], t = factor(by$t[rows], levels = 1:2)))
    }
    expect_same_bits(acc, whole, label = paste("per_entry", per_entry))

    init <- whole
    mismatches <- list(
      none = list(by = NULL, text = "`init` has groups"),
      other_levels = list(by = list(s = factor(by$s, levels = c("c", "b", "a")), t = by$t),
                          text = "other levels of \"s\""),
      fewer_levels = list(by = list(s = droplevels(by$s), t = by$t), text = "other levels of \"s\""),
      other_names = list(by = list(u = by$s, t = by$t), text = "other grouping variables"),
      fewer_variables = list(by = list(s = by$s), text = "other grouping variables")
    )
    for (name in names(mismatches)) {
      m <- mismatches[[name]]
      err <- expect_kelvo_error(f(case$covar, case$grid, case$mark, case$count, init = init, by = m$by),
                                "init", NULL, label = name)
      expect_match(conditionMessage(err), m$text, fixed = TRUE, label = name)
    }
    plain <- f(case$covar, case$grid, case$mark, case$count)
    err <- expect_kelvo_error(f(case$covar, case$grid, case$mark, case$count, init = plain, by = by),
                              "init", NULL)
    expect_match(conditionMessage(err), "`init` has no groups", fixed = TRUE)
  }
})

test_that("a count sum that leaves the integer range becomes NA in its own group only", {
  big <- .Machine$integer.max
  by <- c("a", "b", "a", "b")
  for (per_entry in c(FALSE, TRUE)) {
    f <- group_sum_fun(per_entry)
    w <- expect_warning(
      got <- f(c(1, 1, 1, 1), c(0, 10), rep(1, 4), c(big, big, 1L, 0L), by = by),
      class = "kelvo_warning"
    )
    expect_identical(as.vector(got$count_sum), c(NA, 0L, big, 0L))
    # the same counts grouped apart stay in range
    got <- f(c(1, 1, 1, 1), c(0, 10), rep(1, 4), c(big, -big, 1L, -1L), by = c("a", "b", "c", "d"))
    expect_identical(as.vector(got$count_sum), c(big, 0L, -big, 0L, 1L, 0L, -1L, 0L))
  }
})

test_that("zero rows and groups without rows give zero sums of the right shape", {
  by <- factor(character(0), levels = c("p", "q"))
  got <- cell_sums(double(0), c(0, 10, 20), matrix(0, 0, 2), matrix(0L, 0, 2), by = by)
  expect_identical(dim(got$mark_sum), c(3L, 2L, 2L))
  expect_identical(as.vector(got$mark_sum), double(12))
  got <- cell_sums(double(0), c(0, 10), matrix(0, 0, 1), matrix(0L, 0, 1), by = character(0))
  expect_identical(dim(got$count_sum), c(2L, 1L, 0L))
})

test_that("group codes that R keeps compact are read without expanding them", {
  # a factor whose codes are a compact sequence
  codes <- 1:6
  by <- structure(codes, levels = paste0("g", 1:6), class = "factor")
  got <- cell_sums(c(1, 5, 12, 1, 5, 12), c(0, 4, 8), 1:6 + 0, rep(1L, 6), by = by)
  expect_identical(as.vector(apply(got$mark_sum, 3, sum)), as.double(1:6))
  expect_false(is_expanded(codes))
})
