# Failing calls must leave nothing behind: thousands of them of each kind
# keep R's heap (gc()) where it was. The inputs are coerced afresh at every
# call, so each leaked call would keep 160 kB of R's heap.
#
# The C heap (mallinfo2) moves by some 10 MB as R takes and returns pages,
# so its bound here only catches leaks of kilobytes per call; the sanitizer
# stage runs these tests with LeakSanitizer, which reports any block that
# kelvo's code allocated and lost.

heap_dll <- local({
  dll <- NULL
  function() {
    if (is.null(dll)) {
      dir <- tempfile("kelvo-heap-")
      dir.create(dir)
      writeLines(c("#include <malloc.h>",
                   "void c_heap_in_use(double *bytes) {",
                   "  struct mallinfo2 m = mallinfo2();",
                   "  *bytes = (double) m.uordblks + (double) m.hblkhd;",
                   "}"), file.path(dir, "heap.c"))
      out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(file.path(dir, "heap.so")),
                                                      shQuote(file.path(dir, "heap.c"))),
                     stdout = TRUE, stderr = TRUE)
      so <- file.path(dir, "heap.so")
      if (!file.exists(so)) stop("could not build the heap probe:\n", paste(out, collapse = "\n"))
      dll <<- dyn.load(so)
    }
    dll
  }
})

c_heap_mb <- function() {
  heap_dll()
  .C("c_heap_in_use", bytes = 0, PACKAGE = "heap")$bytes / 2^20
}

r_heap_mb <- function() {
  used <- gc(full = TRUE)
  sum(used[, 2])
}

# Runs `fail` n times, each time expecting an error, and returns how much
# R's heap and the C heap grew, in MB.
growth <- function(fail, n = 5000) {
  fail()  # the first call may set up caches that stay, as Rcpp's do
  r0 <- r_heap_mb()
  c0 <- if (sanitized_build()) 0 else c_heap_mb()
  for (i in seq_len(n)) fail()
  c(r = r_heap_mb() - r0, c = if (sanitized_build()) 0 else c_heap_mb() - c0)
}

big_int <- seq_len(2e4)  # 160 kB once coerced to doubles
grid <- c(0, seq(1, 40), 50)

failing_calls <- list(
  index_out_of_bounds = function() call_btfft(5L, 42L, list(c(0, 1)), grid, big_int),
  short_block = function() call_btfft(2L, 42L, list(c(0, 50), 3), as.integer(grid), big_int),
  not_compatible_block = function() call_btfft(2L, 42L, list(c(0, 50), "x"), grid, big_int),
  not_compatible_arg = function() call_btfft(2L, 42L, list(), grid, letters),
  not_single = function() call_btfft(1:2, 42L, list(), as.integer(grid), big_int),
  as_list_error = function() call_btfft(1L, 42L, sum, as.integer(grid), big_int),
  as_list_conversion = function() call_btfft(1L, 42L, as.integer(grid), as.integer(grid), big_int),
  negative_n_grid = function() call_btfft(1L, -1L, list(c(0, 1)), as.integer(grid), big_int),
  warning_made_error = function() {
    old <- options(warn = 2)
    on.exit(options(old))
    call_btfft(1L, 2^31, list(c(0, 1)), as.integer(grid), big_int)
  }
)

# Each call fails with an error of class `class`, n times over, and the
# heaps stay where they were.
expect_failures_leak_nothing <- function(calls, class, n) {
  for (name in names(calls)) {
    fail <- function() {
      err <- tryCatch(calls[[name]](), error = identity)
      if (!inherits(err, class)) stop("expected an error of class ", class, " from ", name)
    }
    grew <- growth(fail, n = n)
    expect_lt(grew[["r"]], 5, label = paste(name, "R heap growth (MB)"))
    expect_lt(grew[["c"]], 30, label = paste(name, "C heap growth (MB)"))
  }
}

test_that("failing kelvo_BTFft calls of every kind leak nothing", {
  expect_failures_leak_nothing(failing_calls, "error", n = 5000)
})

test_that("a non-local exit out of as.list() leaks nothing either", {
  # A warning inside an as.list() method, caught by the caller's tryCatch():
  # R jumps from inside the conversion straight to the caller.
  registerS3method("as.list", "kelvo_warns", function(x, ...) {
    warning("from as.list")
    list(c(0, 10))
  }, envir = globalenv())
  x <- structure(1, class = "kelvo_warns")
  fail <- function() {
    w <- tryCatch(call_btfft(1L, 42L, x, as.integer(grid), big_int), warning = identity)
    if (!inherits(w, "warning")) stop("expected the warning")
  }
  grew <- growth(fail, n = 500)
  expect_lt(grew[["r"]], 5, label = "R heap growth (MB)")
  # Afterwards the entry point still works as before.
  expect_identical(call_btfft(1L, 3L, list(c(0, 10)), c(0, 1, 2), 5), c(5, 5, 5))
})

test_that("failing calls of the exported functions leak nothing", {
  calls <- exported_calls()
  bad <- calls[grepl("_bad$", names(calls))]
  expect_length(bad, 3)
  expect_failures_leak_nothing(lapply(bad, function(call) function() run_exported(call)), "kelvo_error",
                               n = 2000)
})

test_that("inputs R cannot read are refused 10^4 times without holding memory", {
  # Asking R for the data of such a vector raises an R error; were it raised
  # from inside the C++ code, the buffers of every call would stay behind.
  covar <- runif(2e4, 0, 50)
  mark <- matrix(runif(4e4), 2e4, 2)
  count <- matrix(1L, 2e4, 2)
  gone_mark <- gone_vector(mark)
  gone_covar <- gone_vector(covar)
  gone_grid <- gone_vector(grid)
  unreadable <- list(
    cell_sums_mark = function() cell_sums(covar, grid, gone_mark, count),
    cell_sums_grid = function() cell_sums(covar, gone_grid, mark, count, by = rep_len(1:3, 2e4)),
    cell_sums_td_covar = function() cell_sums_td(gone_vector(cbind(covar, covar)), grid, mark, count),
    cell_index_x = function() cell_index(gone_covar, grid),
    blocks_to_grid_values = function() blocks_to_grid(list(c(0, 50)), gone_vector(1), grid)
  )
  expect_failures_leak_nothing(unreadable, "kelvo_error", n = 1e4)
})
