# Arguments that describe themselves wrongly: lying S3 methods, damaged
# attributes, lying row names, ALTREP vectors (compact sequences, wrappers
# with metadata, vectors without a data pointer, unreadable ones). No call
# may read past an argument, drop rows in silence, run code hidden in an
# argument, or change an argument, in value or in internal form.

registerS3method("dim", "kelvo_huge", function(x) c(1e9L, 1L), envir = globalenv())
registerS3method("length", "kelvo_hugelen", function(x) 1e9L, envir = globalenv())
registerS3method("length", "kelvo_len20", function(x) 20L, envir = globalenv())
registerS3method("is.numeric", "kelvo_says_numeric", function(x) TRUE, envir = globalenv())
registerS3method("$", "kelvo_lying_cells", function(x, name) {
  if (name == "mark_sum") matrix(0, 3, 1e6) else .subset2(x, name)
}, envir = globalenv())

# A vector whose "dim" attribute claims a shape the data do not have, as
# unserialize() accepts it from a damaged file.
damaged_dim <- function(x, dim) {
  m <- matrix(x, length(x), 1)
  bytes <- serialize(m, NULL, xdr = TRUE)
  from <- as.raw(c(0, 0, 0, 2, 0, 0, 0, 13, 0, 0, 0, 2, packBits(intToBits(length(x))[32:1] == 1, "raw")))
  seq_bytes <- function(v) unlist(lapply(v, function(i) rev(packBits(intToBits(i), "raw"))))
  old <- seq_bytes(c(length(x), 1L))
  new <- seq_bytes(as.integer(dim))
  at <- which(vapply(seq_len(length(bytes) - 7), function(i) identical(bytes[i:(i + 7)], old), TRUE))
  bytes[at[1]:(at[1] + 7)] <- new
  unserialize(bytes)
}

test_that("lying length() and dim() methods, row names and attributes are refused, not read past", {
  x <- as.double(1:20)
  m <- structure(list(a = as.double(1:20)), class = "data.frame", row.names = c(NA, -200L))
  long <- structure(list(a = as.double(1:30)), class = "data.frame", row.names = c(NA, -20L))
  cases <- list(
    hugelen_covar = list(structure(x, class = "kelvo_hugelen"), c(0, 1, 2), x, 1:20, NULL),
    snippet = list(structure(x, class = "kelvo_hugelen"), c(0, 1, 2), structure(x, class = "kelvo_huge"),
                   structure(1:20, class = "kelvo_huge"), NULL),
    huge_dim_mark = list(x, c(0, 1, 2), structure(x, class = "kelvo_huge"), 1:20, NULL),
    huge_dim_count = list(x, c(0, 1, 2), x, structure(1:20, class = "kelvo_huge"), NULL),
    short_column = list(as.double(1:200), c(0, 50, 100), m, 1:200, "mark"),
    long_column = list(as.double(1:20), c(0, 50, 100), long, 1:20, "mark"),
    damaged_dim = list(x, c(0, 1, 2), damaged_dim(x, c(1e9, 1)), 1:20, "mark"),
    damaged_count_dim = list(x, c(0, 1, 2), cbind(x), damaged_dim(as.double(rep(1:2, 10)), c(1e9, 1)), "count"),
    damaged_init_dim = list(x, c(0, 1, 2), x, 1:20, "init"),
    lying_grid = list(x, structure(c(0, 1, 2), class = "kelvo_hugelen"), x, 1:20, NULL),
    numeric_character = list(x, c(0, 1, 2), structure(letters[1:20], class = "kelvo_says_numeric"),
                             1:20, "mark")
  )
  # an earlier result whose sums claim a shape they do not have
  damaged_init <- cell_sums(x, c(0, 1, 2), x, 1:20)
  damaged_init$mark_sum <- damaged_dim(damaged_init$mark_sum, c(3, 1e9))
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- case[1:4]
    if (name == "damaged_init_dim") args$init <- damaged_init
    before <- deep_copy(args)
    for (fun in c("cell_sums", "cell_sums_td")) {
      res <- condition_of(do.call(fun, args))
      if (is.null(case[[5]])) {
        # A lying length() is not asked: the real data are summed.
        expect_identical(res, NULL, label = paste(fun, name))
      } else {
        expect_kelvo_error(do.call(fun, args), case[[5]], fun, label = paste(fun, name))
      }
    }
    expect_same_bits(args, before, label = name)
  }
  expect_kelvo_error(blocks_to_grid(lapply(1:20, function(i) c(i, i + 1)),
                                    structure(as.double(1:200), class = "kelvo_len20"), 0:4 + 0),
                     "values", "blocks_to_grid")
})

test_that("a lying dim() does not change which rows are summed", {
  mark <- structure(cbind(a = 1:4 + 0.5), class = "kelvo_huge")
  plain <- cell_sums(c(1, 5, 5, 9), c(0, 4, 8), unclass(mark), 1:4)
  expect_identical(cell_sums(c(1, 5, 5, 9), c(0, 4, 8), mark, 1:4), plain)
})

test_that("a grid that only looks sorted and NA-free through its metadata is refused", {
  g <- .Internal(wrap_meta(c(0, NaN, 20, 10), 1L, TRUE))
  expect_false(is.unsorted(g))
  expect_false(anyNA(g))
  e <- expect_kelvo_error(cell_sums(c(5, 15, 25), g, c(1, 1, 1), 1:3), "grid", "cell_sums")
  expect_match(conditionMessage(e), "grid[2] is NaN", fixed = TRUE)
  unsorted <- .Internal(wrap_meta(c(0, 20, 10, 30), 1L, TRUE))
  e <- expect_kelvo_error(cell_sums_td(c(5, 15, 25), unsorted, c(1, 1, 1), 1:3), "grid", "cell_sums_td")
  expect_match(conditionMessage(e), "grid[3] (10) is below grid[2] (20)", fixed = TRUE)
  # The native check does not rely on the R side either.
  expect_refusal(.Call("kelvo_cell_sums", c(5, 15, 25), c(0, NaN, 20, 10), c(1, 1, 1), 1:3, c(3, 1), FALSE,
                       NULL, NULL, NULL, 1L, PACKAGE = "kelvo"), "`grid`")
})

test_that("the native entry points verify every vector against the shape they are told", {
  ok <- list(covar = c(1, 5, 9), grid = c(0, 4, 8), mark = c(1, 2, 3), count = 1:3, shape = c(3, 1),
             per_entry = FALSE, init_mark = NULL, init_count = NULL, dimnames = NULL, threads = 1L)
  call_sums <- function(args) do.call(.Call, c(list("kelvo_cell_sums"), unname(args), PACKAGE = "kelvo"))
  expect_identical(call_sums(ok)$count_sum, matrix(c(1L, 2L, 3L), 3))
  expect_identical(names(call_sums(ok)$report), c("nan_covariates", "unplaced", "count_overflow", "bad_count",
                                                    "no_group"))
  bad <- list(
    covar = list(covar = c(1, 5)), covar = list(covar = 1:3), mark = list(mark = 1:3),
    mark = list(mark = c(1, 2, 3, 4)), count = list(count = c("1", "2", "3")), count = list(count = 1:2),
    covar = list(shape = c(1e9, 1)), shape = list(shape = 3L), shape = list(shape = c(3, -1)),
    shape = list(shape = c(1.5, 2)), grid = list(grid = c(0L, 4L, 8L)), grid = list(grid = 0),
    grid = list(grid = c(0, 8, 4)), per_entry = list(per_entry = NA),
    init = list(init_mark = matrix(0, 3, 1)), init = list(init_mark = double(2), init_count = integer(3)),
    init = list(init_mark = double(3), init_count = double(3)),
    dimnames = list(dimnames = list("a", NULL)), dimnames = list(dimnames = "a"),
    threads = list(threads = 0L), threads = list(threads = 2), threads = list(threads = c(1L, 2L))
  )
  for (i in seq_along(bad)) {
    args <- utils::modifyList(ok, bad[[i]], keep.null = TRUE)
    expect_refusal(call_sums(args), paste0("`", names(bad)[i], "`"), label = paste(names(bad)[i], i))
  }
  blocks <- function(...) .Call("kelvo_blocks_to_grid", ..., PACKAGE = "kelvo")
  expect_identical(blocks(c(0, 1, 2), c(0, 1), c(1, 3), c(10, 20)), c(10, 20, 20))
  expect_refusal(blocks(c(0, 1, 2), c(0, 1), NULL, c(10, 20)), "`bounds`")
  expect_refusal(blocks(c(0, 1, 2), c(0, 1), c(1, 3, 5), c(10, 20)), "`bounds`")
  expect_refusal(blocks(c(0, 1, 2), c(0, 1), c(1, 3), 1:2), "`values`")
  expect_refusal(blocks(0:2, c(0, 1), c(1, 3), c(10, 20)), "`grid`")
  expect_refusal(.Call("kelvo_cell_labels", 1:3, FALSE, PACKAGE = "kelvo"), "`grid`")
  expect_refusal(.Call("kelvo_cell_labels", double(0), FALSE, PACKAGE = "kelvo"), "`grid`")
})

test_that("compact sequences stay compact and wrappers keep their metadata", {
  n <- 5e4
  covar <- as.double(1:n)
  int_covar <- 1:n
  wrapped <- .Internal(wrap_meta(as.double(n:1) / 7, 0L, TRUE))
  shared <- as.double(seq_len(n)) / 3
  wrapper_of_shared <- .Internal(wrap_meta(shared, 0L, TRUE))
  grid <- .Internal(wrap_meta(c(0, 10, 1000, 4e4), 1L, TRUE))
  inputs <- list(covar = covar, int_covar = int_covar, wrapped = wrapped,
                 wrapper_of_shared = wrapper_of_shared, grid = grid)
  forms <- lapply(inputs, internal_form)
  expect_match(forms$covar[1], "compact")
  expect_match(forms$int_covar[1], "compact")
  expect_match(forms$wrapped[1], "wrapper")
  plain <- cell_sums(as.double(1:n) + 0, c(0, 10, 1000, 4e4), as.double(n:1) / 7, 1:n + 0L)
  res <- cell_sums(covar, grid, wrapped, int_covar)
  expect_identical(res$mark_sum, plain$mark_sum)
  expect_identical(res$count_sum, plain$count_sum)
  expect_identical(cell_sums(int_covar, grid, wrapper_of_shared, 1:n)$count_sum, plain$count_sum)
  expect_identical(cell_sums_td(covar, grid, wrapped, int_covar)$count_sum,
                   cell_sums_td(as.double(1:n) + 0, c(0, 10, 1000, 4e4), as.double(n:1) / 7, 1:n + 0L)$count_sum)
  expect_identical(blocks_to_grid(cbind(c(0, 500), c(500, Inf)), c(1, 2), covar)[c(1, 500, n)], c(1, 2, 2))
  expect_identical(call_btfft(2L, 5L, list(c(0, 2), c(2, 5)), as.double(0:4), c(10, 20)),
                   c(10, 10, 20, 20, 20))
  expect_identical(lapply(inputs, internal_form), forms)
})

test_that("inputs are read where they lie: no copy of a double covar or mark", {
  covar <- runif(1000, 0, 10)
  mark <- matrix(runif(2000), 1000)
  count <- matrix(1L, 1000, 2)
  traced <- capture.output({
    tracemem(covar)
    tracemem(mark)
    tracemem(count)
    cell_sums(covar, c(0, 5, 10), mark, count)
    untracemem(covar)
    untracemem(mark)
    untracemem(count)
  })
  expect_identical(grep("tracemem\\[", traced, value = TRUE), character(0))
})

test_that("vectors without a data pointer are read by regions, with the sums of plain vectors", {
  set.seed(10)
  # More rows than one chunk of region reads holds, several columns.
  n <- 70000
  covar <- round(runif(n, -5, 105), 1)
  grid <- c(-Inf, seq(0, 100, by = 5))
  mark <- matrix(sample(c(rnorm(5), 1, 1, NA), n * 5, replace = TRUE), n, 5)
  count <- matrix(sample(c(-3:5, NA), n * 5, replace = TRUE), n, 5)
  covar_td <- matrix(round(runif(n * 5, -5, 105), 1), n, 5)
  for (per_entry in c(FALSE, TRUE)) {
    fun <- if (per_entry) cell_sums_td else cell_sums
    x <- if (per_entry) covar_td else covar
    plain <- fun(x, grid, mark, count)
    region_reads()
    res <- fun(region_vector(x), region_vector(grid), region_vector(mark), region_vector(count))
    expect_gt(region_reads(), 0)
    expect_same_bits(res$mark_sum, plain$mark_sum, label = paste("marks, per entry", per_entry))
    expect_identical(res$count_sum, plain$count_sum)
    # Continuing from an earlier result without a pointer gives the same bits.
    init <- plain
    init$mark_sum <- region_vector(plain$mark_sum)
    attributes(init$mark_sum) <- attributes(plain$mark_sum)
    again <- fun(x, grid, mark, count, init = plain)
    expect_same_bits(fun(x, grid, region_vector(mark), count + 0, init = plain)$mark_sum, again$mark_sum)
  }
  dbl_count <- count + 0
  expect_identical(cell_sums(covar, grid, mark, region_vector(dbl_count))$count_sum,
                   cell_sums(covar, grid, mark, dbl_count)$count_sum)
  bad <- dbl_count
  bad[c(7, n + 3)] <- c(0.5, 1.5)
  expect_match(conditionMessage(condition_of(cell_sums(covar, grid, mark, region_vector(bad)))),
               "count[7, 1] is 0.5", fixed = TRUE)
  frame <- function(lower, upper) {
    structure(list(lower = lower, upper = upper), class = "data.frame", row.names = c(NA, -2L))
  }
  expect_identical(blocks_to_grid(frame(region_vector(c(0, 50)), region_vector(c(50, Inf))),
                                  region_vector(c(1, 2)),
                                  region_vector(grid)),
                   blocks_to_grid(cbind(c(0, 50), c(50, Inf)), c(1, 2), grid))
  expect_identical(call_btfft(2L, 5L, list(region_vector(c(0, 2)), c(2, 5)), region_vector(as.double(0:4)),
                              region_vector(c(10, 20))),
                   c(10, 10, 20, 20, 20))
})

test_that("a vector R cannot read is refused with a kelvo_error, never an R error from inside", {
  covar <- c(1, 5, 9)
  grid <- c(0, 4, 8)
  mark <- c(1, 2, 3)
  count <- 1:3
  cases <- list(covar = list(gone_vector(covar), grid, mark, count),
                mark = list(covar, grid, gone_vector(mark), count),
                count = list(covar, grid, mark, gone_vector(count)),
                count = list(covar, grid, mark, gone_vector(count + 0)),
                grid = list(covar, gone_vector(grid), mark, count))
  for (i in seq_along(cases)) {
    for (fun in c("cell_sums", "cell_sums_td")) {
      e <- expect_kelvo_error(do.call(fun, cases[[i]]), names(cases)[i], fun,
                              label = paste(fun, names(cases)[i]))
      expect_match(conditionMessage(e), "cannot be read", fixed = TRUE)
    }
  }
  expect_kelvo_error(cell_sums(gone_vector(1:3), grid, mark, count), "covar", "cell_sums")
  expect_kelvo_error(blocks_to_grid(list(c(0, 4)), gone_vector(1), grid), "values", "blocks_to_grid")
  gone_frame <- structure(list(lower = gone_vector(0), upper = 4), class = "data.frame",
                          row.names = c(NA, -1L))
  expect_kelvo_error(blocks_to_grid(gone_frame, 1, grid), "bounds", "blocks_to_grid")
  expect_kelvo_error(blocks_to_grid(list(c(0, 4)), 1, gone_vector(grid)), "grid", "blocks_to_grid")
  incompatible <- c("Rcpp::not_compatible", "not compatible with requested type")
  expect_identical(outcome(call_btfft(1L, 3L, list(gone_vector(c(0, 4))), grid, 1))$error, incompatible)
  expect_identical(outcome(call_btfft(1L, 3L, list(c(0, 4)), gone_vector(grid), 1))$error, incompatible)
  expect_identical(outcome(call_btfft(1L, 3L, list(c(0, 4)), grid, gone_vector(1)))$error, incompatible)
})

test_that("kelvo_BTFft evaluates no promise or active binding of an environment argument", {
  printed <- capture.output({
    e <- new.env()
    delayedAssign("a", {
      cat("the promise ran\n")
      c(0, 10)
    }, assign.env = e)
    res <- outcome(call_btfft(1L, 5L, e, c(0, 1, 2, 3, 4), 7))
  })
  expect_identical(res$error, c("Rcpp::not_compatible", "could not convert using R function : as.list"))
  expect_identical(printed, character(0))
  # The promise is still there, unforced.
  expect_identical(capture.output(invisible(get("a", e))), "the promise ran")

  active <- new.env()
  makeActiveBinding("b", function() stop("the active binding ran"), active)
  expect_identical(outcome(call_btfft(1L, 5L, active, c(0, 1, 2, 3, 4), 7))$error,
                   c("Rcpp::not_compatible", "could not convert using R function : as.list"))

  # Plain values (a call among them, which is data) convert as before.
  plain <- new.env()
  plain$x <- c(0, 10)
  expect_identical(call_btfft(1L, 5L, plain, c(0, 1, 2, 3, 4), 7), rep(7, 5))
  quoted <- new.env()
  quoted$x <- quote(stop("evaluated"))
  # (R before 4.6 cannot tell a stored call from a promise's expression
  # without forcing it: there the call is not converted.)
  quoted_text <- if (getRversion() >= "4.6.0") {
    "not compatible with requested type"
  } else {
    "could not convert using R function : as.list"
  }
  expect_identical(outcome(call_btfft(1L, 3L, quoted, c(0, 1, 2), 7))$error,
                   c("Rcpp::not_compatible", quoted_text))
  # A class's own as.list() method is still called.
  registerS3method("as.list", "kelvo_env_blocks", function(x, ...) list(c(0, 10)), envir = globalenv())
  own <- structure(new.env(), class = "kelvo_env_blocks")
  delayedAssign("p", stop("forced"), assign.env = own)
  expect_identical(call_btfft(1L, 3L, own, c(0, 1, 2), 7), c(7, 7, 7))
})

test_that("data frames with matrix columns, bad names or non-numeric columns are clear errors", {
  df <- data.frame(a = c(1, 2, 3))
  df$m <- matrix(1:6, 3)
  named <- function(names) structure(list(c(1, 2, 3), c(4, 5, 6)), class = "data.frame",
                                     row.names = c(NA, -3L), names = names)
  cases <- list(
    matrix_column = list(df, "column \"m\" is a matrix"),
    no_names = list(structure(list(c(1, 2, 3)), class = "data.frame", row.names = c(NA, -3L)),
                    "name for every column"),
    empty_name = list(named(c("a", "")), "column 2 has none"),
    na_name = list(named(c(NA, "b")), "column 1 has none"),
    duplicated = list(named(c("a", "a")), "\"a\" names columns 1 and 2"),
    character = list(data.frame(a = 1:3, b = letters[1:3]), "column \"b\" is character"),
    lying_numeric = list(data.frame(a = 1:3, b = I(structure(letters[1:3], class = "kelvo_says_numeric"))),
                         "column \"b\"")
  )
  for (name in names(cases)) {
    e <- expect_kelvo_error(cell_sums(c(1, 5, 9), c(0, 4, 8), cases[[name]][[1]], 1:3), "mark", "cell_sums",
                            label = name)
    expect_match(conditionMessage(e), cases[[name]][[2]], fixed = TRUE, label = name)
  }
  expect_kelvo_error(blocks_to_grid(data.frame(a = 0, b = I(matrix(1:2, 1))), 1, 0:2 + 0), "bounds",
                     "blocks_to_grid")
})

test_that("init: not a list, a lying `$`, edited labels", {
  grid <- c(0, 4, 8)
  first <- cell_sums(c(1, 5), grid, c(1, 2), 1:2)
  expect_kelvo_error(cell_sums(c(1, 5), grid, c(1, 2), 1:2, init = structure(1, class = "kelvo_cells")),
                     "init", "cell_sums")
  lying <- first
  class(lying) <- c("kelvo_lying_cells", "kelvo_cells")
  expect_identical(cell_sums(9, grid, 3, 3L, init = lying)$mark_sum,
                   cell_sums(9, grid, 3, 3L, init = first)$mark_sum)
  edited <- first
  rownames(edited$mark_sum) <- c("x", "y", "z")
  res <- cell_sums(9, grid, 3, 3L, init = edited)
  expect_identical(rownames(res$mark_sum), rownames(first$mark_sum))
  expect_identical(rownames(res$count_sum), rownames(first$count_sum))
})

test_that("print() and as.data.frame() check their own arguments", {
  cells <- cell_sums(c(1, 5), c(0, 4, 8), cbind(a = c(1, 2), b = 3), cbind(a = 1:2, b = 0L))
  for (bad in list(NA, "a", -1, c(1, 2), NULL)) {
    expect_kelvo_error(print(cells, max_columns = bad), "max_columns", NULL)
  }
  expect_output(print(cells, max_columns = 1), "and 1 more columns")
  expect_kelvo_error(as.data.frame(cells, row.names = letters[1:3]), "row.names", NULL)
  expect_kelvo_error(as.data.frame(cells, row.names = 1:6), "row.names", NULL)
  expect_identical(rownames(as.data.frame(cells, row.names = letters[1:6])), letters[1:6])
  none <- cell_sums(c(1, 5), c(0, 4, 8), matrix(0, 2, 0), matrix(0L, 2, 0))
  long <- as.data.frame(none)
  expect_identical(nrow(long), 0L)
  expect_identical(names(long), c("cell", "lower", "upper", "column", "mark_sum", "count_sum"))
})
