# Methods of the "kelvo_cells" class.

cells_fixture <- function() {
  cell_sums(c(5, 10, 25, 35, 12, -3), c(0, 10, 20, 30),
            cbind(exposure = c(0.5, 1, 1, 0.25, 1, 2), weight = 1),
            cbind(exposure = c(0L, 1L, 2L, 0L, 1L, 4L), weight = 1L))
}

test_that("print() shows a compact summary, not the matrices", {
  cells <- cells_fixture()
  out <- capture.output(res <- print(cells))
  expect_identical(res, cells)
  expect_identical(out[1:2], c("<kelvo_cells> 4 cells x 2 columns", "grid: 4 points from 0 to 30"))
  expect_match(out, "exposure +weight", all = FALSE)
  expect_match(out, "^mark_sum +5\\.75 +6(\\.00)?$", all = FALSE)
  expect_match(out, "^count_sum +8 +6$", all = FALSE)
  expect_match(out, "^cells used +4 +4$", all = FALSE)
  expect_false(any(grepl("[10,20)", out, fixed = TRUE)))

  wide <- cell_sums(1:3, c(0, 2), matrix(1, 3, 20), matrix(1L, 3, 20))
  out <- capture.output(print(wide))
  expect_lt(length(out), 10)
  expect_match(out, "... and 14 more columns", fixed = TRUE, all = FALSE)
  expect_match(out, "V1", all = FALSE)
})

test_that("as.data.frame() gives one row per cell and column", {
  cells <- cells_fixture()
  df <- as.data.frame(cells)
  expect_named(df, c("cell", "lower", "upper", "column", "mark_sum", "count_sum"))
  expect_identical(nrow(df), 8L)
  expect_identical(as.character(df$cell), rep(rownames(cells$mark_sum), 2))
  expect_identical(levels(df$cell), rownames(cells$mark_sum))
  expect_identical(df$lower, rep(c(-Inf, 10, 20, 30), 2))
  expect_identical(df$upper, rep(c(10, 20, 30, Inf), 2))
  expect_identical(as.character(df$column), rep(c("exposure", "weight"), each = 4))
  expect_identical(df$mark_sum, as.vector(cells$mark_sum))
  expect_identical(df$count_sum, as.vector(cells$count_sum))
  # each row says where its sum is in the matrices
  expect_identical(df$mark_sum[df$column == "weight" & df$lower == 10], cells$mark_sum[2, "weight"][[1]])

  # repeated grid points give identical empty intervals; unnamed columns V1, ...
  df <- as.data.frame(cell_sums(2, c(1, 2, 2, 3), 1, 1L))
  expect_identical(nrow(df), 4L)
  expect_identical(levels(df$cell), c("[-Inf,2)", "[2,2)", "[2,3)", "[3,Inf]"))
  expect_identical(as.character(df$column), rep("V1", 4))
})

test_that("plot() draws without error and refuses what it cannot draw", {
  cells <- cells_fixture()
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(cells), cells)
  expect_silent(plot(cells, which = "count_sum", main = "counts", legend_position = NULL))
  expect_silent(plot(cell_sums(1:3, c(-Inf, 1, Inf), c(1, 1, 1), 1:3)))
  expect_kelvo_error(plot(cells, which = "both"), "which", "plot.kelvo_cells")
  expect_kelvo_error(plot(cell_sums(1, c(-Inf, Inf), 1, 1L)), "x", "plot.kelvo_cells")
})
