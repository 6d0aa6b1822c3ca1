# A `by` given as an integer, logical or character vector: its factor is
# found natively and must be identical() to factor()'s, and so must every
# grouped sum made with it.

strings_in <- function(x, encodings) {
  Encoding(x) <- encodings
  x
}

# The inputs: each must give factor()'s codes, levels, names and class.
group_code_cases <- function() {
  set.seed(19)
  wide <- c(-.Machine$integer.max, .Machine$integer.max, 0L, -1L, 70000L)
  latin <- strings_in(c("caf\xe9", "caf\xc3\xa9", "cafe", "caf\xe9"), c("latin1", "UTF-8", "unknown", "latin1"))
  list(
    int_few = sample(c(10L, 2L, -3L, 7L), 200, replace = TRUE),
    int_na = c(3L, NA, 1L, 3L, NA, -7L),
    int_all_na = rep(NA_integer_, 4),
    int_empty = integer(0),
    int_one = 5L,
    int_negative = -(1:9),
    # a span too wide for a table per value: the hash table
    int_wide = sample(c(wide, NA), 300, replace = TRUE),
    int_distinct = sample(1e5),
    int_distinct_wide = (sample(1e5) - 50000L) * 40000L,
    # a hash table that grows many times, with repeats
    int_many = sample(1e7, 2e5, replace = TRUE),
    int_named = c(a = 2L, b = 1L, c = 2L),
    int_array = array(c(2L, 1L, 2L), dim = 3, dimnames = list(c("x", "y", "z"))),
    int_compact = 1:1000,
    int_sorted = sort(c(5L, 1L, NA, 3L, 1L), na.last = TRUE),
    lgl = c(TRUE, FALSE, NA, TRUE),
    lgl_true = c(TRUE, NA, TRUE),
    lgl_false = c(FALSE, FALSE),
    lgl_empty = logical(0),
    lgl_na = NA,
    chr = c("b", "a", "B", "b", "A", "10", "9", ""),
    chr_na = c("x", NA, "NA", "x", NA),
    chr_all_na = NA_character_,
    chr_empty = character(0),
    chr_one = "only",
    chr_many = as.character(sample(1e5, 3e5, replace = TRUE)),
    # the same text in two encodings is one level; "cafe" is another
    chr_encodings = latin,
    chr_encodings_reversed = rev(latin),
    chr_utf8 = c("\u00e9", "e", "\u00e8", "z", "\u00e9"),
    chr_deferred = as.character(c(3L, 1L, 2L, 3L)),
    chr_named = c(p = "u", q = "t")
  )
}

test_that("integer, logical and character `by` vectors give factor()'s factor", {
  for (name in names(cases <- group_code_cases())) {
    x <- cases[[name]]
    before <- deep_copy(x)
    expect_identical(kelvo:::group_factor(x, "by", quote(f())), factor(x), label = name)
    expect_identical(x, before, label = paste(name, "afterwards"))
  }
})

test_that("grouped sums by such a vector are those by its factor, crossed or not, with NA or not", {
  cases <- group_code_cases()
  cases <- cases[lengths(cases) > 0 & lengths(cases) < 1e4]
  grid <- c(0, 10, 20, 30)
  sums <- function(by, n, na.rm = FALSE, fun = cell_sums) {
    covar <- if (identical(fun, cell_sums)) seq(0, 35, length.out = n) else cbind(seq(0, 35, length.out = n), 1)
    mark <- cbind(a = seq_len(n) / 7, b = 1)
    count <- matrix(1L, n, 2)
    tryCatch(fun(covar, grid, mark, count, by = by, na.rm = na.rm), kelvo_error = identity)
  }
  as_factor <- function(by) if (is.list(by)) lapply(by, factor) else factor(by)
  for (name in names(cases)) {
    x <- cases[[name]]
    n <- length(x)
    crossed <- list(v = x, w = rev(x), s = rep_len(c("q", "p", NA), n), flag = rep_len(c(TRUE, FALSE), n))
    for (by in list(x, crossed)) {
      for (na.rm in c(FALSE, TRUE)) {
        for (fun in list(cell_sums, cell_sums_td)) {
          # an NA without na.rm is the same error by both routes
          expect_identical(sums(by, n, na.rm, fun), sums(as_factor(by), n, na.rm, fun),
                           label = paste(name, if (is.list(by)) "crossed", if (na.rm) "na.rm"))
        }
      }
    }
  }
})

test_that("integer groups that R keeps compact, or hands out by regions, are read as they are", {
  grid <- c(0, 500, 1000)
  covar <- seq(1, 999, length.out = 1000)
  codes <- 1:1000
  got <- cell_sums(covar, grid, covar, rep(1L, 1000), by = codes)
  expect_false(is_expanded(codes))
  expect_identical(got, cell_sums(covar, grid, covar, rep(1L, 1000), by = factor(1:1000)))

  plain <- sample(c(4L, NA, -2L, 4L, 9L), 1000, replace = TRUE)
  regions <- region_vector(plain)
  region_reads()
  expect_identical(kelvo:::group_factor(regions, "by", NULL), factor(plain))
  expect_gt(region_reads(), 0)
  expect_identical(cell_sums(covar, grid, covar, rep(1L, 1000), by = list(r = regions), na.rm = TRUE),
                   cell_sums(covar, grid, covar, rep(1L, 1000), by = list(r = factor(plain)), na.rm = TRUE))

  # a vector R cannot read is an error about the grouping variable
  gone <- gone_vector(plain)
  err <- expect_kelvo_error(cell_sums(covar, grid, covar, rep(1L, 1000), by = list(r = gone, s = plain)),
                            "by$r", "cell_sums")
  expect_match(conditionMessage(err), "cannot be read", fixed = TRUE)
})

test_that("the entry points refuse what R's side would never hand them, without a crash", {
  call_values <- function(...) .Call("kelvo_group_values", ..., PACKAGE = "kelvo")
  call_factor <- function(...) .Call("kelvo_group_factor", ..., PACKAGE = "kelvo")
  x <- c(3L, 1L, 3L)
  s <- c("b", "a", "b")
  cases <- list(
    double = list(call_values(c(1, 2), "by"), "`by` must be an integer, logical or character"),
    arg = list(call_values(x, 1), "`arg` must be a single string"),
    factor_type = list(call_factor(c(1, 2), 1L, 1L, "1", NULL, "by"), "`by` must be an integer"),
    distinct_type = list(call_factor(x, c(1, 3), 1:2, c("1", "3"), NULL, "by"), "`distinct` must be of the type"),
    code_length = list(call_factor(x, c(1L, 3L), 1L, c("1", "3"), NULL, "by"), "`code` must be an integer vector"),
    code_range = list(call_factor(x, c(1L, 3L), c(1L, 3L), c("1", "3"), NULL, "by"), "`code` must be 1 to"),
    code_na = list(call_factor(x, c(1L, 3L), c(1L, NA), c("1", "3"), NULL, "by"), "`code` must be 1 to"),
    twice = list(call_factor(x, c(1L, 1L, 3L), 1:3, c("1", "1", "3"), NULL, "by"), "`distinct` must hold distinct"),
    distinct_na = list(call_factor(x, c(1L, NA), 1:2, c("1", "3"), NULL, "by"), "`distinct` must hold distinct"),
    missing_int = list(call_factor(x, 3L, 1L, "3", NULL, "by$v"), "`by$v` has a value that is not among"),
    missing_between = list(call_factor(c(1L, 2L, 3L), c(1L, 3L), 1:2, c("1", "3"), NULL, "by"), "not among"),
    missing_wide = list(call_factor(c(x, 1e9L), c(1L, 3L), 1:2, c("1", "3"), NULL, "by"), "not among"),
    missing_hashed = list(call_factor(c(1L, 5L), c(1L, 1e9L), 1:2, c("1", "1e+09"), NULL, "by"), "not among"),
    missing_lgl = list(call_factor(c(TRUE, FALSE), TRUE, 1L, "TRUE", NULL, "by"), "not among"),
    string_twice = list(call_factor(s, c("a", "a"), 1:2, c("a", "b"), NULL, "by"), "must not hold a string twice"),
    missing_string = list(call_factor(s, "a", 1L, "a", NULL, "by"), "has a string that is not among"),
    names = list(call_factor(x, c(1L, 3L), 1:2, c("1", "3"), "a", "by"), "`names` must be NULL or")
  )
  for (name in names(cases)) {
    res <- cases[[name]][[1]]
    expect_s3_class(res, "kelvo_refusal")
    expect_match(unclass(res), cases[[name]][[2]], fixed = TRUE, label = name)
  }
})

test_that("a collection at every allocation changes no factor", {
  inputs <- list(c(4L, NA, -1L, 4L), c(TRUE, NA, FALSE), c("b", NA, "a", "NA", "b"),
                 strings_in(c("\xe9", "\xc3\xa9", "e"), c("latin1", "UTF-8", "unknown")),
                 c(x = 70000L, y = -70000L, z = 70000L))
  want <- lapply(inputs, factor)
  gctorture(TRUE)
  got <- lapply(inputs, function(x) kelvo:::group_factor(x, "by", NULL))
  gctorture(FALSE)
  expect_identical(got, want)
})
