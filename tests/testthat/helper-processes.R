# R processes and libraries that the tests start or build: code run in a
# child R, the test suite's own C and C++ sources built into shared
# libraries, and whether this is the build of a sanitizer stage, whose
# library a child R cannot load. Shared by the suite and the hardening stage.

# TRUE in the builds of the sanitizer stages (tools/sanitizer-driver.sh).
sanitized_build <- function() nzchar(Sys.getenv("KELVO_SANITIZED"))

# Runs R code in a child R process with kelvo loaded; returns its exit
# status and output. A crash there fails a test instead of ending the run.
run_in_child <- function(code, memory_kb = NULL) {
  # The sanitizer build loads only with its runtime preloaded, which the
  # children of the sanitized R do not inherit: the code runs here instead.
  if (sanitized_build() && is.null(memory_kb)) {
    out <- utils::capture.output(status <- tryCatch({
      eval(parse(text = code), envir = new.env())
      0L
    }, error = function(e) 1L))
    return(list(status = status, output = trimws(out, "right")))
  }
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressMessages(library(kelvo))", code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(if (is.null(memory_kb)) {
    system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE, stderr = TRUE, env = env)
  } else {
    # the address space capped by the shell, for the child alone
    libs <- shQuote(paste(.libPaths(), collapse = .Platform$path.sep))
    system2("bash", c("-c", shQuote(sprintf("ulimit -v %d && R_LIBS=%s %s --vanilla %s", memory_kb, libs,
                                            shQuote(rscript), shQuote(script)))),
            stdout = TRUE, stderr = TRUE)
  })
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), output = out)
}

# Builds a C or C++ source of the test suite (a path below tests/testthat)
# into a shared library, once per test run, and loads it. Found from the
# suite and from the hardening stage alike.
test_library <- local({
  loaded <- list()
  function(path) {
    if (is.null(loaded[[path]])) {
      source_file <- Filter(file.exists, c(testthat::test_path(path), file.path("..", "testthat", path)))[1]
      dir <- tempfile("kelvo-test-library-")
      dir.create(dir)
      src <- file.path(dir, basename(path))
      file.copy(source_file, src)
      so <- file.path(dir, paste0(tools::file_path_sans_ext(basename(path)), .Platform$dynlib.ext))
      out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                      c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                                      stdout = TRUE, stderr = TRUE))
      if (!file.exists(so)) stop("could not build ", path, ":\n", paste(out, collapse = "\n"))
      loaded[[path]] <<- dyn.load(so)
    }
    loaded[[path]]
  }
})
