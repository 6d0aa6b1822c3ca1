# Factors in `by` that R's factor() never makes: codes outside the levels,
# codes stored as doubles, levels that repeat or are not character. Each is
# refused, naming `by` (and the variable, in a list), on every path of the
# summing functions, before anything is summed: such a code would put its
# row in another group, or in none.

malformed_factors <- list(
  "a code 0" = list(c(1L, 0L, 2L, 1L, 2L, 1L), c("a", "b"), "[2] has code 0"),
  "a negative code" = list(c(1L, 2L, -1L, 1L, 2L, 1L), c("a", "b"), "[3] has code -1"),
  "a code beyond the levels" = list(c(1L, 2L, 2L, 3L, 2L, 1L), c("a", "b"), "[4] has code 3"),
  "the largest integer as code" = list(c(1L, 2L, 2L, 1L, .Machine$integer.max, 1L), c("a", "b"),
                                       "[5] has code 2147483647"),
  "codes beyond the levels after NA" = list(c(NA, NA, 1L, 2L, 2L, 9L), c("a", "b"), "[6] has code 9"),
  "codes stored as doubles with fractions" = list(c(1, 1.5, 2, 1, 2, 1), c("a", "b"),
                                                  "codes must be stored as integers, not as double"),
  "codes stored as whole doubles" = list(c(1, 2, 2, 1, 2, 1), c("a", "b"),
                                         "codes must be stored as integers, not as double"),
  "duplicated levels" = list(c(1L, 2L, 2L, 1L, 2L, 1L), c("a", "a"), "\"a\" is there more than once"),
  "integer levels" = list(c(1L, 2L, 2L, 1L, 2L, 1L), 1:2, "levels must be a character vector, not integer"),
  "logical levels" = list(c(1L, 2L, 2L, 1L, 2L, 1L), c(TRUE, FALSE),
                          "levels must be a character vector, not logical"),
  "list levels" = list(c(1L, 2L, 2L, 1L, 2L, 1L), list("a", "b"), "levels must be a character vector, not list"),
  "no levels" = list(c(1L, 2L, 2L, 1L, 2L, 1L), NULL, "it has no levels")
)

factor_case_args <- function(per_entry) {
  covar <- c(5, 15, 25, 5, 15, 25)
  mark <- cbind(x = c(1, 2, 4, 8, 16, 32), y = 1)
  list(covar = if (per_entry) cbind(covar, rev(covar)) else covar, grid = c(0, 10, 20), mark = mark,
       count = matrix(1L, 6, 2))
}

test_that("a malformed factor in `by` is refused on every path, naming it", {
  good <- factor(c("u", "v", "u", "v", "u", "v"))
  for (name in names(malformed_factors)) {
    case <- malformed_factors[[name]]
    bad <- raw_factor(case[[1]], case[[2]])
    expect_true(is.factor(bad), label = name)
    shapes <- list(single = list(bad, "by"), first = list(list(s = bad, t = good), "by$s"),
                   second = list(list(t = good, s = bad), "by$s"),
                   frame = list(structure(list(t = good, s = bad), class = "data.frame", row.names = 1:6), "by$s"))
    for (per_entry in c(FALSE, TRUE)) {
      fun <- if (per_entry) "cell_sums_td" else "cell_sums"
      args <- factor_case_args(per_entry)
      for (shape in names(shapes)) {
        for (na_rm in c(FALSE, TRUE)) {
          for (exact in c(FALSE, TRUE)) {
            for (threads in c(1L, 2L)) {
              label <- paste(name, fun, shape, "na.rm", na_rm, "exact", exact, "threads", threads)
              e <- expect_kelvo_error(
                do.call(fun, c(args, list(by = shapes[[shape]][[1]], na.rm = na_rm, exact = exact,
                                          threads = threads))),
                shapes[[shape]][[2]], fun, label = label
              )
              expect_match(conditionMessage(e), paste0("`", shapes[[shape]][[2]], "` is not a valid factor: "),
                           fixed = TRUE, label = label)
              expect_match(conditionMessage(e), case[[3]], fixed = TRUE, label = label)
            }
          }
        }
      }
    }
  }
})

test_that("a refused factor leaves no warning behind and an init with groups does not change that", {
  args <- factor_case_args(FALSE)
  good <- factor(c("u", "v", "u", "v", "u", "v"))
  init <- do.call("cell_sums", c(args, list(by = list(s = factor(rep("a", 6), levels = c("a", "b")), t = good))))
  huge <- raw_factor(c(1L, 2L, 2L, 1L, .Machine$integer.max, 1L), c("a", "b"))
  expect_no_warning(
    expect_kelvo_error(do.call("cell_sums", c(args, list(by = list(s = huge, t = good), init = init))), "by$s",
                       "cell_sums")
  )
})

test_that("valid factors are summed as before: NA codes, unused levels, NA as a level, no levels", {
  args <- factor_case_args(FALSE)
  by <- raw_factor(c(1L, NA, 3L, 3L, 1L, NA), c("a", "b", "c"))
  e <- expect_kelvo_error(do.call("cell_sums", c(args, list(by = by))), "by", "cell_sums")
  expect_match(conditionMessage(e), "`by` is NA for 2 rows", fixed = TRUE)
  got <- do.call("cell_sums", c(args, list(by = by, na.rm = TRUE)))
  want <- do.call("cell_sums", c(args, list(by = factor(c("a", NA, "c", "c", "a", NA), levels = c("a", "b", "c")),
                                          na.rm = TRUE)))
  expect_same_bits(got, want)
  expect_identical(dimnames(got$mark_sum)$group, c("a", "b", "c"))
  expect_identical(as.vector(got$count_sum[, "x", ]), c(1L, 1L, 0L, 0L, 0L, 0L, 1L, 0L, 1L))

  with_na_level <- factor(c("a", NA, "a", NA, "a", NA), exclude = NULL)
  got <- do.call("cell_sums", c(args, list(by = with_na_level)))
  expect_identical(dimnames(got$mark_sum)$group, c("a", NA))
  expect_identical(sum(got$count_sum), 12L)

  none <- raw_factor(rep(NA_integer_, 6), character(0))
  got <- do.call("cell_sums", c(args, list(by = none, na.rm = TRUE)))
  expect_identical(dim(got$mark_sum), c(3L, 2L, 0L))
})
