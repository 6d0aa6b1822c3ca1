# Benchmarks of kelvo against its peers: the reference loops, collapse,
# base R and a one-read floor. Run from the package root with `make bench`.
# Prints the machine, checks that every kelvo result equals the reference
# loop's bit for bit, then prints one table of ratios (medians over
# interleaved rounds in this one R process).

suppressPackageStartupMessages({
  library(kelvo)
  library(bench)
  library(collapse)
})
source(file.path("bench", "setup.R"))
source(file.path("bench", "scenarios.R"))

set.seed(20261222)
options(width = 200)
load_peers()
cat(machine_text(), sep = "\n")
cat("\n")

missing_functions <- Filter(Negate(has_kelvo_function), c("cell_sums", "cell_sums_td", "blocks_to_grid"))
if (length(missing_functions) > 0) {
  cat("Not in the installed kelvo, rows skipped:", paste0(missing_functions, "()", collapse = ", "), "\n\n")
}

# target: the entry point's median must be at most `limit` times the peer's.
targets <- list(
  S1 = list(c("cell_sums()", "collapse", 0.5), c("cell_sums()", "floor", 1.5),
            c('.C("RPA_ti")', "literal", 0.7), c("cell_sums(exact = TRUE)", "ordered", 3)),
  S2 = list(c("cell_sums()", "collapse", 0.5), c("cell_sums()", "floor", 3),
            c('.C("RPA_ti")', "literal", 0.05), c("cell_sums(exact = TRUE)", "ordered", 3)),
  S3 = list(c("cell_sums_td()", "collapse", 0.5), c('.C("RPA_td")', "literal", 0.7)),
  B1 = list(c('.Call("kelvo_BTFft")', "literal", 0.005), c('.Call("kelvo_BTFft")', "base", 1),
            c("blocks_to_grid()", "base", 1)),
  B2 = list(c('.Call("kelvo_BTFft")', "base", 1), c("blocks_to_grid()", "base", 1)),
  F1 = list(c("cell_sums()", "collapse", 0.5), c("cell_sums()", '.C("RPA_ti")', 2)),
  F2 = list(c("cell_sums()", "collapse", 0.5), c("cell_sums()", '.C("RPA_ti")', 2)),
  G1 = list(c("cell_sums(by =)", "plain", 1.5), c("cell_sums(by =)", "collapse", 0.25),
            c("cell_sums(by = integer)", "cell_sums(by =)", 1.3)),
  I1 = list(c("cell_index()", "base", 0.5))
)

scenarios <- list(
  S1 = list(data = function() row_scenario(100), rounds = 15, sparse_rounds = 15),
  S2 = list(data = function() row_scenario(1e4), rounds = 15, sparse_rounds = 5),
  S3 = list(data = function() entry_scenario(), rounds = 15, sparse_rounds = 5),
  B1 = list(data = function() block_scenario(1e4, 100), rounds = 31, sparse_rounds = 31),
  B2 = list(data = function() block_scenario(1e6, 1e4), rounds = 15, sparse_rounds = 15),
  F1 = list(data = function() fine_scenario(1e6), rounds = 9, sparse_rounds = 9),
  F2 = list(data = function() fine_scenario(3e6), rounds = 9, sparse_rounds = 9),
  G1 = list(data = function() group_scenario(4), rounds = 15, sparse_rounds = 15),
  I1 = list(data = function() index_scenario(), rounds = 15, sparse_rounds = 15)
)
# Scenarios whose kelvo function the installed kelvo lacks are skipped.
needs <- c(G1 = "cell_index", I1 = "cell_index")
scenarios <- scenarios[!names(scenarios) %in% names(needs)[!vapply(needs, has_kelvo_function, logical(1))]]

# "ordered" is cell_sums() itself, the peer of its exact sums.
peers <- c("floor", "collapse", "literal", "base", "plain", "collapse GRP", "ordered")
rows <- list()
memory <- list()
glue <- list()
for (name in names(scenarios)) {
  sc <- scenarios[[name]]
  data <- sc$data()
  is_block <- startsWith(name, "B")
  kind <- substr(name, 1, 1)
  candidates <- switch(kind, B = block_candidates(data, with_literal = name == "B1"),
                       G = group_candidates(data), I = index_candidates(data), row_candidates(data))
  switch(kind, B = check_blocks(name, data, candidates), G = check_groups(name, data, candidates),
         I = check_index(name, data, candidates), check_rows(name, data, candidates))
  med <- interleaved_medians(candidates, sc$rounds, sparse = "literal", sparse_rounds = sc$sparse_rounds)
  if ("cell_sums()" %in% names(med)) med[["ordered"]] <- med[["cell_sums()"]]
  for (who in setdiff(names(candidates), peers)) {
    ratio <- stats::setNames(rep(NA_real_, length(peers)), peers)
    have <- intersect(peers, names(med))
    ratio[have] <- med[[who]] / med[have]
    row <- data.frame(scenario = name, entry = who, ms = med[[who]] * 1e3,
                      t(ratio), check.names = FALSE)
    checks <- Filter(function(t) t[1] == who, targets[[name]])
    row$targets <- paste(vapply(checks, function(t) {
      # a target against another entry point (not a peer) is a ratio of their medians
      r <- if (t[2] %in% names(ratio)) ratio[[t[2]]] else med[[who]] / med[[t[2]]]
      sprintf("%s<=%s:%s", t[2], t[3], if (r <= as.numeric(t[3])) "ok" else "MISSED")
    }, character(1)), collapse = " ")
    rows[[length(rows) + 1]] <- row
  }
  shown_peers <- intersect(setdiff(peers, "ordered"), names(med))
  cat(sprintf("%s peers (ms): %s\n", name, paste(sprintf("%s %.2f", shown_peers,
                                                         med[shown_peers] * 1e3),
                                                 collapse = ", ")))
  fun <- if (name == "S3") "cell_sums_td" else "cell_sums"
  if (kind == "S" && has_kelvo_function(fun)) {
    f <- kelvo_function(fun)
    res <- f(data$covar, data$grid, data$mark, data$count)
    # the two sums' data, and their shared labels once
    outputs <- as.numeric(utils::object.size(as.vector(res$mark_sum)) +
                            utils::object.size(as.vector(res$count_sum)) +
                            utils::object.size(dimnames(res$mark_sum)))
    m <- bench::mark(f(data$covar, data$grid, data$mark, data$count), iterations = 3,
                     check = FALSE, filter_gc = FALSE)
    alloc <- as.numeric(m$mem_alloc)
    # Where the R function's own work (not the kernel) goes: its cell labels.
    if (has_kelvo_function("cell_labels")) {
      labels <- kelvo_function("cell_labels")
      # written out, as when they are first read
      lm <- bench::mark(labels(data$grid, written = TRUE), iterations = if (length(data$grid) > 1e5) 1 else 5,
                        check = FALSE, filter_gc = FALSE)
      glue[[name]] <- sprintf("%s cell labels of the %d-point grid, when first read: %.2f ms, %.0f KB", name,
                              length(data$grid), as.numeric(lm$median) * 1e3,
                              as.numeric(lm$mem_alloc) / 1024)
    }
    memory[[name]] <- sprintf("%s %s(): R allocations %.0f KB, outputs %.0f KB: %s", name, fun,
                              alloc / 1024, outputs / 1024,
                              if (alloc <= 2 * outputs + 100 * 1024) "ok" else "MISSED")
    if (!is.null(candidates[["cell_sums(exact = TRUE)"]])) {
      ex <- f(data$covar, data$grid, data$mark, data$count, exact = TRUE)
      state <- as.numeric(utils::object.size(ex$exact))
      m <- bench::mark(f(data$covar, data$grid, data$mark, data$count, exact = TRUE), iterations = 3,
                       check = FALSE, filter_gc = FALSE)
      alloc <- as.numeric(m$mem_alloc)
      memory[[paste0(name, "exact")]] <- sprintf(
        "%s cell_sums(exact = TRUE): R allocations %.0f KB, outputs %.0f KB + state %.0f KB: %s", name,
        alloc / 1024, outputs / 1024, state / 1024,
        if (alloc <= outputs + state + 100 * 1024) "ok" else "MISSED")
    }
  }
  rm(data, candidates)
  invisible(gc(verbose = FALSE))
}

table <- do.call(rbind, rows)
fmt <- function(x) ifelse(is.na(x), "-", formatC(x, digits = 3, format = "g"))
shown <- data.frame(scenario = table$scenario, entry = table$entry,
                    ms = formatC(table$ms, digits = 2, format = "f"),
                    `/floor` = fmt(table$floor), `/collapse` = fmt(table$collapse),
                    `/literal` = fmt(table$literal), `/base` = fmt(table$base),
                    `/plain` = fmt(table$plain), `/collapse GRP` = fmt(table$`collapse GRP`),
                    `/ordered` = fmt(table$ordered),
                    targets = table$targets, check.names = FALSE)
cat("\nRatios of medians (entry / peer):\n")
print(shown, row.names = FALSE, right = FALSE)
if (length(memory) > 0) cat("", unlist(memory), sep = "\n")
if (length(glue) > 0) cat("", unlist(glue), sep = "\n")
if (length(missing_functions) > 0) {
  cat("\nSkipped (not in the installed kelvo):", paste0(missing_functions, "()", collapse = ", "), "\n")
}
missed <- grepl("MISSED", c(table$targets, unlist(memory)))
cat(sprintf("\n%d of %d targets met\n", sum(!missed & nzchar(c(table$targets, unlist(memory)))),
            sum(nzchar(c(table$targets, unlist(memory))))))

# The small calls, in the same process.
source(file.path("bench", "small_calls.R"))

# The thread table, in the same process and with the same peers.
source(file.path("bench", "threads.R"))

# person_time() against survival::pyears(), in the same process.
source(file.path("bench", "person_time.R"))
