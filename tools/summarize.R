# Adds up the per-stage counts that the test stages recorded and prints the
# closing line; exits non-zero when anything failed or nothing ran.
args <- commandArgs(trailingOnly = TRUE)
file <- args[[1]]
rows <- if (file.exists(file)) utils::read.delim(file, header = FALSE, col.names = c("stage", "passed", "failed")) else NULL
if (is.null(rows) || nrow(rows) == 0) {
  cat("0 passed, 1 failed\n")
  quit(status = 1L)
}
for (i in seq_len(nrow(rows))) {
  cat(sprintf("  %-20s %6d passed, %d failed\n", rows$stage[i], rows$passed[i], rows$failed[i]))
}
cat(sprintf("%d passed, %d failed\n", sum(rows$passed), sum(rows$failed)))
quit(status = if (sum(rows$failed) > 0) 1L else 0L)
