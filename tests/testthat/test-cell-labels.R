# The row labels of the sums: each break as R prints it, written when first read
# (model_labels() in helper-labels.R).

label_grids <- function() {
  set.seed(31)
  fixed <- list(
    c(0, 10, 20), c(0, 2.5, 10, 1e5), c(-Inf, 0, Inf), c(-0, 0, 1), c(1, 1, 1), c(0, 1, 1, 2),
    c(1, 1 + 1e-12, 1 + 2e-12), c(1, 1 + 2^-52, 2), c(-1e308, 0, 1e308), c(1e-300, 2e-300, 3e-300),
    c(0.1, 0.1 + 1e-15, 0.3), c(-Inf, -Inf, 5, Inf, Inf), c(123456789, 123456790, 123456791),
    c(0.9995, 1.0005, 1.0015), c(99.95, 99.96, 100.05), seq(0, 1, by = 0.001),
    c(5e-324, 1e-323, 1), c(1, 9.9995, 9.9996, 10)
  )
  random <- lapply(1:40, function(k) {
    n <- sample(c(2, 3, 10, 100, 1000), 1)
    switch(sample(6, 1),
           sort(runif(n, 0, 100)),
           sort(round(runif(n, -5, 5), sample(0:14, 1))),
           sort(rnorm(n) * 10^sample(-300:300, 1)),
           cumsum(c(1, rep(2^-50, n - 1))),
           sort(c(-Inf, runif(n, -1, 1), Inf)),
           sort(sample(c(-0, 0, 1e-320, 1), n, TRUE)))
  })
  c(fixed, random)
}

test_that("labels write each break as R prints it, with as many digits as neighbours need", {
  for (grid in label_grids()) {
    want <- model_labels(grid)
    label <- paste(deparse(utils::head(grid, 4), control = "digits17"), collapse = "")
    expect_identical(kelvo:::cell_labels(grid), want, label = label)
    expect_identical(kelvo:::cell_labels(grid, written = TRUE), want, label = label)
  }
  # a break reads as as.character() writes it: years, amounts, ages
  cases <- list(c(1990, 2000, 2010), c(2000, 2005, 2010), seq(1950, 2020, 10), c(0, 0.125, 17.5, 85),
                c(0, 5e4, 1e5, 2.5e5, 1e6), c(0, 1 / 3, 2 / 3), c(-2.5, -1e-5, 1e-5, 123456789012))
  for (grid in cases) {
    want <- paste0("[", c("-Inf", as.character(grid[-1])), ",", c(as.character(grid[-1]), "Inf"),
                   c(rep(")", length(grid) - 1), "]"))
    expect_identical(kelvo:::cell_labels(grid), want)
  }
  expect_identical(kelvo:::cell_labels(c(2000, 2005, 2010)), c("[-Inf,2005)", "[2005,2010)", "[2010,Inf]"))
  # fewer digits where asked for, and more where neighbours need them
  for (digits in c(1, 2, 3, 7, 15)) {
    for (grid in c(cases, label_grids()[1:20])) {
      expect_identical(kelvo:::cell_labels_text(grid, digits), model_labels(grid, digits))
    }
  }
  expect_identical(kelvo:::cell_labels_text(c(0, 0.125, 17.5, 1e5), 2),
                   c("[-Inf,0.12)", "[0.12,18)", "[18,1e+05)", "[1e+05,Inf]"))
  expect_identical(kelvo:::cell_labels_text(c(0, 1.01, 1.02), 2), c("[-Inf,1.01)", "[1.01,1.02)", "[1.02,Inf]"))
})

test_that("labels written when first read behave as a plain character vector", {
  grid <- c(0, 0.5, 1, 1 + 1e-13, 2)
  x <- cell_sums(c(0.2, 0.7, 1.5, 3), grid, cbind(a = 1:4, b = 0.5), matrix(1L, 4, 2))
  y <- cell_sums(c(0.2, 0.7, 1.5, 3), grid, cbind(a = 1:4, b = 0.5), matrix(1L, 4, 2))
  want <- model_labels(grid)
  expect_identical(dimnames(x$mark_sum), list(want, c("a", "b")))
  expect_identical(rownames(x$count_sum), want)
  expect_identical(x, y)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(y, file)
  z <- readRDS(file)
  expect_identical(z, x)
  expect_identical(unserialize(serialize(x, NULL)), y)
  expect_identical(levels(as.data.frame(x)$cell), want)
  expect_output(print(x$mark_sum), "[1,1.0000000000001)", fixed = TRUE)
  # changing a copy leaves the result alone
  rows <- rownames(x$mark_sum)
  rows[1] <- "changed"
  expect_identical(rownames(x$mark_sum), want)
  expect_identical(c(rows[1], rows[-1]), c("changed", want[-1]))
  # labels of a result continued with init stay the labels of the grid
  more <- cell_sums(1, grid, cbind(a = 1, b = 1), matrix(1L, 1, 2), init = x)
  expect_identical(rownames(more$mark_sum), want)
})

test_that("the labels routine refuses a grid that is not a double vector, or that R cannot read", {
  expect_refusal(.Call("kelvo_cell_labels", "a", FALSE, PACKAGE = "kelvo"),
                 "^`grid` must be a double vector of 1 to 2\\^31 - 1 points\\.$")
  expect_refusal(.Call("kelvo_cell_labels", 1:3, TRUE, PACKAGE = "kelvo"), "^`grid` must be")
  expect_refusal(.Call("kelvo_cell_labels", gone_vector(c(0, 1)), TRUE, PACKAGE = "kelvo"),
                 "^`grid` cannot be read: ")
  expect_kelvo_error(kelvo:::cell_labels(gone_vector(c(0, 1)), TRUE, call = quote(f())), "grid", "f")
  expect_identical(kelvo:::cell_labels(5), "[-Inf,Inf]")
})
