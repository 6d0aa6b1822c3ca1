# Helpers shared by every test: the outcome of a call, bit-for-bit
# comparison, and the calls the hardening stage (tests/hardening, which
# sources this file) makes too.

# The outcome of a call: its value, or the class and message of its error.
outcome <- function(expr) {
  tryCatch(list(value = expr, error = NULL),
           error = function(e) list(value = NULL, error = c(class(e)[1], conditionMessage(e))))
}

# Bit for bit: -0 and 0 differ, so do two vectors that differ in one bit;
# lists and attributes are compared element by element. With missing_apart
# FALSE, NA and NaN (of any payload) both count as missing: the reference
# loops are compiled C whose choice between two NaNs R leaves open.
same_bits <- function(x, y, missing_apart = TRUE) {
  if (is.null(x) || is.null(y)) return(is.null(x) && is.null(y))
  each_same <- function(a, b) {
    all(vapply(seq_along(a), function(i) same_bits(a[[i]], b[[i]], missing_apart), TRUE))
  }
  ax <- attributes(x)
  ay <- attributes(y)
  if (!identical(names(ax), names(ay)) || !each_same(ax, ay)) return(FALSE)
  # The attributes are the same, the class and dim included: the values are
  # compared without them, so that no method of the class (a lying length(),
  # say) is asked and no damaged dim is trusted.
  attributes(x) <- NULL
  attributes(y) <- NULL
  if (!identical(typeof(x), typeof(y)) || length(x) != length(y)) return(FALSE)
  if (is.list(x)) return(each_same(x, y))
  if (!is.double(x)) return(identical(x, y))
  miss <- is.na(x)
  if (!identical(miss, is.na(y))) return(FALSE)
  if (missing_apart && !identical(is.nan(x), is.nan(y))) return(FALSE)
  identical(x[!miss], y[!miss], num.eq = FALSE)
}

same_outcome <- function(a, b, missing_apart = FALSE) {
  identical(a$error, b$error) && same_bits(a$value, b$value, missing_apart)
}

# One line that shows an argument list well enough to rebuild the case.
show_args <- function(args) {
  paste(vapply(args, function(a) paste(deparse(a, control = c("keepNA", "digits17")),
                                       collapse = " "), ""), collapse = ", ")
}

# Fails once per group of random cases, showing the first few that failed.
expect_all_pass <- function(failures, n_cases, what) {
  shown <- utils::head(failures, 3)
  testthat::expect(length(failures) == 0,
                   sprintf("%s: %d of %d cases differ; first:\n%s", what, length(failures), n_cases,
                           paste(shown, collapse = "\n")))
}

# The exported functions that are in this build; tests of the others skip.
kelvo_has <- function(name) {
  exists(name, envir = asNamespace("kelvo"), inherits = FALSE) &&
    name %in% getNamespaceExports("kelvo")
}

skip_unless_exported <- function(name) {
  if (!kelvo_has(name)) testthat::skip(paste0(name, "() is not exported by this build of kelvo yet"))
}

# .Call made from an R function, as the package's own code makes it, so
# that the condition's call can be checked.
call_btfft <- function(n_blocks, n_grid, block_bounds, grid, block_values) {
  .Call("kelvo_BTFft", n_blocks, n_grid, block_bounds, grid, block_values)
}

# The bytes of an object, environments and their contents included, for
# checking later that a call left the caller's object alone (identical() on
# the object itself would see a shared object that was changed in place as
# unchanged).
snapshot <- function(x) serialize(x, NULL)
unchanged <- function(x, before) identical(serialize(x, NULL), before)

# Runs R code in a child R process with kelvo loaded; returns its exit
# status and output. A crash there fails a test instead of ending the run.
run_in_child <- function(code, memory_kb = NULL) {
  # The sanitizer build loads only with its runtime preloaded, which the
  # children of the sanitized R do not inherit: the code runs here instead.
  if (nzchar(Sys.getenv("KELVO_SANITIZED")) && is.null(memory_kb)) {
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
