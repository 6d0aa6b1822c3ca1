# Shared pieces of the benchmarks: the native peers (the reference loops and
# the one-read floor), a timer for interleaved rounds, and a description of
# the machine.

bench_root <- function() {
  root <- normalizePath(".")
  if (!file.exists(file.path(root, "tests", "testthat", "literal", "literal.cpp"))) {
    stop("run the benchmarks from the package root (make bench)", call. = FALSE)
  }
  root
}

# Compiles a C or C++ file with R CMD SHLIB into a temporary directory and
# loads it.
load_native <- function(path, name) {
  dir <- tempfile(paste0("kelvo-bench-", name, "-"))
  dir.create(dir)
  src <- file.path(dir, basename(path))
  file.copy(path, src)
  so <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                                  stdout = TRUE, stderr = TRUE))
  if (!file.exists(so)) stop("could not build ", path, ":\n", paste(out, collapse = "\n"), call. = FALSE)
  dyn.load(so)
}

load_peers <- function(root = bench_root()) {
  load_native(file.path(root, "tests", "testthat", "literal", "literal.cpp"), "literal")
  load_native(file.path(root, "bench", "floor.c"), "floor")
  invisible(TRUE)
}

has_kelvo_function <- function(name) exists(name, envir = asNamespace("kelvo"), inherits = FALSE)

kelvo_function <- function(name) get(name, envir = asNamespace("kelvo"), inherits = FALSE)

# Runs every candidate once per round, in the same order each round, and
# returns the median time of each in seconds. A fast candidate runs as a
# batch of calls long enough (about 5 ms) for the timer, and its time is the
# batch's divided by its size. Candidates listed in `sparse` are expensive:
# they run only in the first `sparse_rounds` rounds.
interleaved_medians <- function(candidates, rounds, sparse = character(0), sparse_rounds = rounds) {
  time_batch <- function(f, reps) {
    start <- bench::hires_time()
    for (i in seq_len(reps)) f()
    (bench::hires_time() - start) / reps
  }
  reps <- vapply(names(candidates), function(name) {
    once <- time_batch(candidates[[name]], 1)
    if (name %in% sparse) return(1)
    once <- min(once, time_batch(candidates[[name]], 1))
    as.numeric(min(1000, max(1, ceiling(0.005 / once))))
  }, numeric(1))
  times <- matrix(NA_real_, rounds, length(candidates), dimnames = list(NULL, names(candidates)))
  for (r in seq_len(rounds)) {
    invisible(gc(verbose = FALSE))
    for (name in names(candidates)) {
      if (name %in% sparse && r > sparse_rounds) next
      times[r, name] <- time_batch(candidates[[name]], reps[[name]])
    }
  }
  apply(times, 2, stats::median, na.rm = TRUE)
}

machine_text <- function() {
  cpu <- tryCatch({
    info <- readLines("/proc/cpuinfo", warn = FALSE)
    sub(".*:\\s*", "", grep("^model name", info, value = TRUE)[1])
  }, error = function(e) NA_character_)
  cores <- tryCatch(system2("nproc", stdout = TRUE), error = function(e) NA_character_)
  cxx <- tryCatch({
    cmd <- strsplit(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE), " ")[[1]][1]
    system2(cmd, "--version", stdout = TRUE)[1]
  }, error = function(e) NA_character_)
  c(
    paste("CPU:", cpu),
    paste("nproc:", cores),
    paste("R:", R.version.string),
    paste("C++ compiler:", cxx),
    paste("kelvo:", as.character(utils::packageVersion("kelvo")),
          "bench:", as.character(utils::packageVersion("bench")),
          "collapse:", as.character(utils::packageVersion("collapse")))
  )
}
