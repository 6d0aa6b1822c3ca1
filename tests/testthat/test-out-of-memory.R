# When the summing kernels cannot have their working memory, every entry
# point gives up with an R error and R goes on. Driven in child R processes
# whose address space is capped: low enough for the kernel's memory to fail,
# high enough for R and the inputs.

test_that("a kernel that cannot allocate its memory is an R error, and R goes on", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_on_cran()
  # the sanitizers reserve far more address space than any cap here allows
  skip_if(nzchar(Sys.getenv("KELVO_SANITIZED")), "address space is the sanitizers' own")
  code <- c(
    "n <- 2e7",
    "grid <- as.double(seq_len(n))",
    "shown <- function(expr) tryCatch({ expr; 'ran' }, error = function(e) conditionMessage(e))",
    "cat('RPA_ti:', shown(.C('RPA_ti', 1L, 1L, as.integer(n), 5, grid, 1, 1L, double(n), integer(n),",
    "                        PACKAGE = 'kelvo')), '\\n')",
    "cat('RPA_td:', shown(.C('RPA_td', 1L, 1L, as.integer(n), 5, grid, 1, 1L, double(n), integer(n),",
    "                        PACKAGE = 'kelvo')), '\\n')",
    "cat('cell_sums:', shown(cell_sums(5, grid, 1, 1L)), '\\n')",
    "stopifnot(identical(unname(cell_sums(c(1, 5), c(0, 2), c(1, 2), 1:2)$count_sum[, 1]), c(1L, 2L)))",
    "cat('alive\\n')"
  )
  refused <- character()
  # From tight to loose: at some cap R and the inputs fit and the kernel
  # does not; the caps below it fail in R's own allocations, those above
  # let the kernel run.
  for (cap_mb in seq(900, 1700, by = 200)) {
    res <- run_in_child(code, memory_kb = cap_mb * 1024)
    out <- res$output
    if (!any(grepl("^cell_sums:", out))) next  # R itself ran out first
    expect_identical(res$status, 0L, label = paste(c(cap_mb, out), collapse = "\n"))
    expect_true("alive" %in% out, label = paste(c(cap_mb, out), collapse = "\n"))
    refused <- c(refused, grep("could not allocate|bad_alloc", out, value = TRUE))
  }
  expect_true(any(grepl("^RPA_ti: RPA_ti could not allocate its working memory", refused)),
              label = paste(refused, collapse = "\n"))
  expect_true(any(grepl("^RPA_td: RPA_td could not allocate its working memory", refused)),
              label = paste(refused, collapse = "\n"))
  expect_true(any(grepl("^cell_sums: std::bad_alloc", refused)), label = paste(refused, collapse = "\n"))
})
