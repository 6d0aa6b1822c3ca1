# Runs the test suite against the installed package and records the counts
# of passed and failed expectations (errors count as failures) in the file
# given as the second argument, under the stage name given as the third.
args <- commandArgs(trailingOnly = TRUE)
test_path <- if (length(args) >= 1) args[[1]] else "tests/testthat"
results_file <- if (length(args) >= 2) args[[2]] else ""
stage <- if (length(args) >= 3) args[[3]] else "tests"

library(testthat)
# Tests too heavy or too platform-bound for CRAN's machines run here.
Sys.setenv(NOT_CRAN = "true")
results <- testthat::test_dir(test_path, package = "kelvo", load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
if (nzchar(results_file)) {
  cat(sprintf("%s\t%d\t%d\n", stage, passed, failed), file = results_file, append = TRUE)
}
cat(sprintf("%s: %d passed, %d failed\n", stage, passed, failed))
quit(status = if (failed > 0) 1L else 0L)
