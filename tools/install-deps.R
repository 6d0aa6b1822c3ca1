# Installs the R packages named on the command line that no library on the
# search path has yet, into the first library (the checkout's own, set by the
# Makefile through R_LIBS), from the repository that R is configured with.
#
#   Rscript tools/install-deps.R PKG... [--peers PKG...]
#
# The packages before --peers are needed: when one cannot be built the step
# says which system package is likely missing and fails. Those after it are
# the peers the tests compare with: one that cannot be installed is named
# and left out (its tests skip), and the step goes on.
#
# fs (a dependency of testthat) links libuv. Where the system has no libuv
# headers, fs is told to build the copy of libuv it ships
# (USE_BUNDLED_LIBUV=1), so that nothing beyond R and a compiler is needed.
args <- commandArgs(trailingOnly = TRUE)
at_peers <- match("--peers", args, nomatch = length(args) + 1L)
needed <- args[seq_len(at_peers - 1L)]
peers <- args[-seq_len(at_peers)]

lib <- .libPaths()[1]
jobs <- suppressWarnings(as.integer(Sys.getenv("JOBS", "")))
if (is.na(jobs) || jobs < 1L) jobs <- max(1L, parallel::detectCores(), na.rm = TRUE)

# R packages (among those the suite and the benchmarks pull in) that build
# against a system library, with what provides its headers on Debian/Ubuntu,
# Fedora and macOS (Homebrew).
system_needs <- list(
  fs = c("the libuv headers, or CMake to build the libuv it ships",
         "libuv1-dev (or cmake)", "libuv-devel (or cmake)", "libuv (or cmake)"),
  curl = c("the libcurl headers", "libcurl4-openssl-dev", "libcurl-devel", "curl"),
  openssl = c("the OpenSSL headers", "libssl-dev", "openssl-devel", "openssl"),
  xml2 = c("the libxml2 headers", "libxml2-dev", "libxml2-devel", "libxml2")
)

is_installed <- function(pkgs) {
  vapply(pkgs, function(p) nzchar(system.file(package = p)) &&
           requireNamespace(p, quietly = TRUE), logical(1))
}

# TRUE when the C compiler R uses finds uv.h (with pkg-config's flags for
# libuv when pkg-config knows it), as fs's configure script needs.
system_has_libuv <- function() {
  r <- file.path(R.home("bin"), "R")
  cc <- suppressWarnings(system2(r, c("CMD", "config", "CC"), stdout = TRUE, stderr = FALSE))
  cppflags <- suppressWarnings(system2(r, c("CMD", "config", "CPPFLAGS"), stdout = TRUE, stderr = FALSE))
  uv_flags <- if (nzchar(Sys.which("pkg-config"))) {
    suppressWarnings(system2("pkg-config", c("--cflags", "libuv"), stdout = TRUE, stderr = FALSE))
  }
  if (!length(cc) || !nzchar(cc[1])) return(FALSE)
  src <- tempfile(fileext = ".c")
  writeLines(c("#include <uv.h>", "int main(void) { return 0; }"), src)
  on.exit(unlink(src))
  cmd <- paste(cc[1], paste(cppflags, collapse = " "), paste(uv_flags, collapse = " "),
               "-E", shQuote(src), "> /dev/null 2>&1")
  system(cmd) == 0
}

install <- function(pkgs) {
  todo <- pkgs[!is_installed(pkgs)]
  if (length(todo) == 0) return(character())
  wanted <- unique(c(todo, unlist(tools::package_dependencies(todo, recursive = TRUE,
                                                              which = c("Depends", "Imports", "LinkingTo")),
                                  use.names = FALSE)))
  if ("fs" %in% wanted && !is_installed("fs") && !nzchar(Sys.getenv("USE_BUNDLED_LIBUV")) &&
      !system_has_libuv()) {
    message("No libuv headers on this system: fs builds the libuv it ships (USE_BUNDLED_LIBUV=1).")
    Sys.setenv(USE_BUNDLED_LIBUV = "1")
  }
  message("Installing ", paste(todo, collapse = ", "), " into ", lib)
  started <- proc.time()[["elapsed"]]
  utils::install.packages(todo, lib = lib, quiet = TRUE, Ncpus = jobs)
  message(sprintf("  ... %.0f s", proc.time()[["elapsed"]] - started))
  todo[!is_installed(todo)]
}

system_hints <- function(still) {
  wanted <- unique(c(still, unlist(tools::package_dependencies(still, recursive = TRUE), use.names = FALSE)))
  hints <- character()
  for (p in intersect(names(system_needs), wanted)) {
    if (is_installed(p)) next
    need <- system_needs[[p]]
    hints <- c(hints, sprintf("  %s needs %s: Debian/Ubuntu %s, Fedora %s, macOS (Homebrew) %s",
                              p, need[1], need[2], need[3], need[4]))
  }
  hints
}

still <- install(needed)
if (length(still) > 0) {
  message("could not install: ", paste(still, collapse = ", "))
  hints <- system_hints(still)
  if (length(hints) > 0) {
    message("Install the system packages below, then run this step again:\n",
            paste(hints, collapse = "\n"))
  } else {
    message("See the compiler's messages above for the library or tool it could not find.")
  }
  quit(status = 1)
}

if (length(peers) > 0) {
  missing_peers <- tryCatch(install(peers), error = function(e) {
    message("could not reach the repository for the peers: ", conditionMessage(e))
    peers[!is_installed(peers)]
  })
  if (length(missing_peers) > 0) {
    message("Peers not installed (their comparisons are skipped): ",
            paste(missing_peers, collapse = ", "))
    hints <- system_hints(missing_peers)
    if (length(hints) > 0) message(paste(hints, collapse = "\n"))
  }
}
