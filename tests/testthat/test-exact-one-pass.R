# Exact row sums take one pass of their own, which also sums the counts and
# reports what the data hold: all of that must be what the ordered pass gives.

outcome <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(expr, kelvo_error = function(e) structure(conditionMessage(e), class = "failed")),
    warning = function(w) {
      warnings <<- c(warnings, paste(class(w)[1], conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}

test_that("counts, reports, errors and warnings of exact sums are those of ordered sums", {
  set.seed(13)
  n <- 40000  # more than one chunk of rows
  covar <- runif(n, -1, 11)
  mark <- matrix(rnorm(3 * n), n, dimnames = list(NULL, c("a", "b", "c")))
  count <- matrix(sample(0:3, 3 * n, TRUE), n, dimnames = dimnames(mark))
  with_na <- count
  with_na[c(5, 20000, 39999, 50001)] <- NA
  near_max <- count
  near_max[c(1, 30000), 2] <- .Machine$integer.max - 1L
  bad_double <- count + 0
  bad_double[17, 3] <- 2.5
  nan_covar <- replace(covar, c(3, 25000), c(NaN, NA))
  init <- cell_sums(covar[1:10], 0:10, mark[1:10, ], count[1:10, ])
  init$count_sum[2, 1] <- NA
  init$count_sum[3, 2] <- .Machine$integer.max
  cases <- list(
    list(covar = covar, grid = 0:10, count = count),
    list(covar = covar, grid = 0:10, count = count + 0),
    list(covar = covar, grid = 0:10, count = with_na),
    list(covar = covar, grid = 0:10, count = with_na + 0),
    list(covar = covar, grid = 0:10, count = near_max),
    list(covar = covar, grid = 0:10, count = bad_double),
    list(covar = nan_covar, grid = 0:10, count = count),
    list(covar = nan_covar, grid = 0:10, count = count, na.rm = TRUE),
    list(covar = covar, grid = c(0, 5, 2, 8, 3), count = count),                # out of order
    list(covar = covar, grid = c(0, 5, 2, 8, 3), count = count, na.rm = TRUE),
    list(covar = covar, grid = 0:10, count = count, init = init),
    list(covar = covar[0], grid = 0:10, count = count[0, ], mark = mark[0, ])
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    m <- if (is.null(case$mark)) mark else case$mark
    na_rm <- isTRUE(case$na.rm)
    ordered <- outcome(cell_sums(case$covar, case$grid, m, case$count, init = case$init, na.rm = na_rm))
    exact <- outcome(cell_sums(case$covar, case$grid, m, case$count, init = case$init, na.rm = na_rm,
                               exact = TRUE))
    expect_identical(exact$warnings, ordered$warnings, info = i)
    if (inherits(ordered$value, "failed")) {
      expect_identical(exact$value, ordered$value, info = i)
      next
    }
    expect_identical(exact$value$count_sum, ordered$value$count_sum, info = i)
    expect_identical(dimnames(exact$value$mark_sum), dimnames(ordered$value$mark_sum), info = i)
    expect_equal(exact$value$mark_sum, ordered$value$mark_sum, info = i)
  }
})
