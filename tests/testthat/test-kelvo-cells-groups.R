# print(), as.data.frame() and plot() of results with groups.

grouped_fixture <- function() {
  cell_sums(c(1, 5, 12, 5, 1, 12), c(0, 4, 8),
            cbind(a = c(1, 2, 4, 8, 16, 32), b = 0.5), cbind(a = 1:6, b = 2L),
            by = list(sex = c("M", "F", "M", "M", "F", "F"),
                      region = factor(c("n", "n", "s", "s", "n", "n"), levels = c("n", "s", "w"))))
}

test_that("print() shows the totals of every group, compactly when there are many", {
  x <- grouped_fixture()
  out <- capture.output(res <- print(x))
  expect_identical(res, x)
  expect_identical(out[1], "<kelvo_cells> 3 cells x 2 columns x 6 groups (sex x region)")
  mark_at <- grep("^mark_sum totals per group:", out)
  count_at <- grep("^count_sum totals per group:", out)
  expect_length(mark_at, 1)
  expect_length(count_at, 1)
  # one line per group, the first variable fastest: F n, M n, F s, M s, F w, M w
  rows <- out[(mark_at + 2):(count_at - 1)]
  expect_length(rows, 6)
  expect_match(rows[1], "^ +F +n +50 +1\\.5$")
  expect_match(rows[4], "^ +M +s +12 +1\\.0$")
  expect_match(rows[6], "^ +M +w +0 +0\\.0$")
  expect_match(out[count_at + 2], "^ +F +n +13 +6$")

  many <- cell_sums(1:30 + 0, c(0, 10), rep(1, 30), rep(1L, 30), by = 1:30)
  out <- capture.output(print(many, max_groups = 4))
  expect_true("... and 26 more groups" %in% out)
  expect_length(grep("^ +[0-9]+ +1$", out), 8)
})

test_that("as.data.frame() gains one factor column per `by` variable, in level order", {
  x <- grouped_fixture()
  df <- as.data.frame(x)
  expect_identical(names(df), c("cell", "lower", "upper", "column", "sex", "region", "mark_sum",
                                "count_sum"))
  expect_identical(nrow(df), 3L * 2L * 6L)
  expect_identical(levels(df$region), c("n", "s", "w"))
  expect_identical(levels(df$sex), c("F", "M"))
  expect_identical(df$mark_sum, as.vector(x$mark_sum))
  expect_identical(df$count_sum, as.vector(x$count_sum))
  # every row names the array entry it holds
  for (i in c(1, 7, 20, 36)) {
    r <- df[i, ]
    expect_identical(x$mark_sum[as.character(r$cell), as.character(r$column), as.character(r$sex),
                                as.character(r$region)], r$mark_sum)
  }
  # the rows of one group are the frame of that group's call alone
  alone <- cell_sums(c(12, 5), c(0, 4, 8), cbind(a = c(4, 8), b = 0.5), cbind(a = 3:4, b = 2L))
  got <- df[df$sex == "M" & df$region == "s", c("cell", "lower", "upper", "column", "mark_sum", "count_sum")]
  rownames(got) <- NULL
  expect_identical(got, as.data.frame(alone))
  expect_identical(rownames(as.data.frame(x, row.names = paste0("r", 1:36)))[36], "r36")
})

test_that("plot() draws one panel per group up to max_panels, and refuses more", {
  x <- grouped_fixture()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par("mfrow")
  expect_identical(plot(x), x)
  expect_identical(plot(x, which = "count_sum", legend_position = NULL, main = "all"), x)
  expect_identical(graphics::par("mfrow"), before)
  err <- expect_kelvo_error(plot(x, max_panels = 5), "max_panels", "plot.kelvo_cells")
  expect_match(conditionMessage(err), "6 groups", fixed = TRUE)
  expect_kelvo_error(plot(x, max_panels = NA), "max_panels", "plot.kelvo_cells")
  expect_kelvo_error(plot(x, which = "sums"), "which", "plot.kelvo_cells")
})
