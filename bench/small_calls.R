# Small calls: what the R functions cost beyond their native routines on
# inputs so small that the sums take almost nothing. cell_sums() and
# cell_sums_td() on 100 rows x 3 columns with a grid of 11 points, against
# the same sums through .C("RPA_ti") / .C("RPA_td"); blocks_to_grid() on 10
# equal blocks and 101 grid points, against .Call("kelvo_BTFft") on the same
# blocks. Results are checked equal first; medians over interleaved rounds
# in this one R process; R allocations as bench::mark() counts them, against
# the size of the result. Run from the package root after bench/run.R's
# setup (sourced by bench/run.R), or alone: Rscript bench/small_calls.R

if (!exists("interleaved_medians")) {
  library(kelvo)
  for (file in c("setup.R", "scenarios.R")) source(file.path("bench", file))
  set.seed(20261225)
  options(width = 200)
  cat(machine_text(), sep = "\n")
}

small_rows <- function(n = 100, n_cols = 3, n_grid = 11) {
  s <- list(n = n, n_cols = n_cols, grid = seq(0, 100, length.out = n_grid), covar = runif(n, -5, 105),
       covar_td = matrix(runif(n * n_cols, -5, 105), n, n_cols),
       mark = matrix(runif(n * n_cols), n, n_cols),
       selected = matrix(sample(c(0, 1), n * n_cols, TRUE), n, n_cols),
       count = matrix(sample(0:3, n * n_cols, TRUE), n, n_cols))
  s$by <- sample(c("a", "b"), n, TRUE)
  s$mark_frame <- as.data.frame(s$mark)
  s
}

small_candidates <- function(s, b) {
  n_sums <- length(s$grid) * s$n_cols
  dotc <- function(routine, covar, mark) {
    function() {
      .C(routine, as.integer(s$n), as.integer(s$n_cols), length(s$grid), covar, s$grid, mark, s$count,
         double(n_sums), integer(n_sums), PACKAGE = "kelvo")
    }
  }
  out <- list(
    `.C("RPA_ti")` = dotc("RPA_ti", s$covar, s$mark),
    `cell_sums(threads = 1)` = function() cell_sums(s$covar, s$grid, s$mark, s$count, threads = 1),
    `cell_sums()` = function() cell_sums(s$covar, s$grid, s$mark, s$count),
    `.C("RPA_td")` = dotc("RPA_td", s$covar_td, s$selected),
    `cell_sums_td(threads = 1)` = function() {
      cell_sums_td(s$covar_td, s$grid, s$selected, s$count, threads = 1)
    },
    `cell_sums_td()` = function() cell_sums_td(s$covar_td, s$grid, s$selected, s$count),
    `.Call("kelvo_BTFft")` = function() {
      .Call("kelvo_BTFft", length(b$values), length(b$grid), b$bound_list, b$grid, b$values,
            PACKAGE = "kelvo")
    },
    `blocks_to_grid()` = function() blocks_to_grid(b$bounds, b$values, b$grid),
    `cell_sums(by =)` = function() cell_sums(s$covar, s$grid, s$mark, s$count, by = s$by, threads = 1),
    `cell_sums(data frame mark)` = function() cell_sums(s$covar, s$grid, s$mark_frame, s$count, threads = 1),
    `cell_sums(exact = TRUE)` = function() cell_sums(s$covar, s$grid, s$mark, s$count, exact = TRUE, threads = 1)
  )
  out
}

# The sums of every R function equal its routine's; stops at a difference.
check_small <- function(candidates) {
  same_sums <- function(cells, dotc) {
    identical(as.vector(cells$mark_sum), dotc[[8]]) && identical(as.vector(cells$count_sum), dotc[[9]])
  }
  pairs <- list(c("cell_sums(threads = 1)", '.C("RPA_ti")'), c("cell_sums()", '.C("RPA_ti")'),
                c("cell_sums_td(threads = 1)", '.C("RPA_td")'), c("cell_sums_td()", '.C("RPA_td")'))
  for (p in pairs) {
    if (!same_sums(candidates[[p[1]]](), candidates[[p[2]]]())) stop("small calls: ", p[1], " differs")
  }
  if (!identical(candidates$`blocks_to_grid()`(), candidates$`.Call("kelvo_BTFft")`())) {
    stop("small calls: blocks_to_grid() differs")
  }
  invisible(TRUE)
}

small <- small_rows()
small_blocks <- block_scenario(101, 10)
small_calls <- small_candidates(small, small_blocks)
check_small(small_calls)
small_med <- interleaved_medians(small_calls, rounds = 31)

# entry, the routine it is timed against, and the target ratio (NA: none).
small_rows_shown <- list(
  c("cell_sums(threads = 1)", '.C("RPA_ti")', 2), c("cell_sums()", '.C("RPA_ti")', NA),
  c("cell_sums_td(threads = 1)", '.C("RPA_td")', NA), c("cell_sums_td()", '.C("RPA_td")', NA),
  c("blocks_to_grid()", '.Call("kelvo_BTFft")', 2),
  c("cell_sums(by =)", "cell_sums(threads = 1)", 3),
  c("cell_sums(data frame mark)", "cell_sums(threads = 1)", 3),
  c("cell_sums(exact = TRUE)", "cell_sums(threads = 1)", 3)
)
small_table <- do.call(rbind, lapply(small_rows_shown, function(r) {
  ratio <- small_med[[r[1]]] / small_med[[r[2]]]
  fun <- small_calls[[r[1]]]
  result <- fun()
  alloc <- as.numeric(bench::mark(fun(), iterations = 5, check = FALSE, filter_gc = FALSE)$mem_alloc)
  size <- as.numeric(utils::object.size(result))
  # The summing functions allocate the result and at most 8 KB more.
  alloc_check <- if (startsWith(r[1], "cell_sums")) {
    sprintf("alloc<=result+8KB:%s", if (alloc <= size + 8192) "ok" else "MISSED")
  } else {
    ""
  }
  time_check <- if (is.na(r[3])) "" else {
    sprintf("<=%sx:%s", r[3], if (ratio <= as.numeric(r[3])) "ok" else "MISSED")
  }
  data.frame(entry = r[1], us = sprintf("%.1f", small_med[[r[1]]] * 1e6), routine = r[2],
             `routine us` = sprintf("%.1f", small_med[[r[2]]] * 1e6), ratio = sprintf("%.2f", ratio),
             `alloc KB` = sprintf("%.1f", alloc / 1024), `result KB` = sprintf("%.1f", size / 1024),
             targets = trimws(paste(time_check, alloc_check)), check.names = FALSE)
}))
cat("\nSmall calls (100 x 3, grid 11; 10 blocks, 101 points), medians in microseconds:\n")
print(small_table, row.names = FALSE, right = FALSE)
small_targets <- small_table$targets[nzchar(small_table$targets)]
small_checks <- unlist(strsplit(small_targets, " ", fixed = TRUE))
cat(sprintf("%d of %d small-call targets met\n", sum(grepl(":ok$", small_checks)), length(small_checks)))
