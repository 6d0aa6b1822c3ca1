# Installs the R packages named on the command line that no library on the
# search path has yet, into the first library (the checkout's own, set by the
# Makefile through R_LIBS), from the repository that R is configured with.
# When one cannot be built, says which system package is likely missing.
pkgs <- commandArgs(trailingOnly = TRUE)
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]

# R packages (among those the suite and the benchmarks pull in) that build
# against a system library, with the Debian/Ubuntu, Fedora and Homebrew
# package that provides its headers.
system_needs <- list(
  fs = c("the libuv headers", "libuv1-dev", "libuv-devel", "libuv"),
  curl = c("the libcurl headers", "libcurl4-openssl-dev", "libcurl-devel", "curl"),
  openssl = c("the OpenSSL headers", "libssl-dev", "openssl-devel", "openssl"),
  xml2 = c("the libxml2 headers", "libxml2-dev", "libxml2-devel", "libxml2")
)

if (length(missing) > 0) {
  message("Installing ", paste(missing, collapse = ", "), " into ", .libPaths()[1])
  utils::install.packages(missing, lib = .libPaths()[1], quiet = TRUE,
                          Ncpus = min(4L, max(1L, parallel::detectCores() - 1L)))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still) > 0) {
    wanted <- unique(unlist(tools::package_dependencies(still, recursive = TRUE), use.names = FALSE))
    hints <- character()
    for (p in intersect(names(system_needs), c(still, wanted))) {
      if (requireNamespace(p, quietly = TRUE)) next
      need <- system_needs[[p]]
      hints <- c(hints, sprintf("  %s needs %s: Debian/Ubuntu %s, Fedora %s, macOS (Homebrew) %s",
                                p, need[1], need[2], need[3], need[4]))
    }
    message("could not install: ", paste(still, collapse = ", "))
    if (length(hints) > 0) {
      message("Install the system packages below, then run this step again:\n",
              paste(hints, collapse = "\n"))
    } else {
      message("See the compiler's messages above for the library or tool it could not find.")
    }
    quit(status = 1)
  }
}
