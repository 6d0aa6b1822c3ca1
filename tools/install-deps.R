# Installs the R packages named on the command line that no library on the
# search path has yet, into the first library (the checkout's own, set by the
# Makefile through R_LIBS), from the repository that R is configured with.
pkgs <- commandArgs(trailingOnly = TRUE)
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) > 0) {
  message("Installing ", paste(missing, collapse = ", "), " into ", .libPaths()[1])
  utils::install.packages(missing, lib = .libPaths()[1], quiet = TRUE,
                          Ncpus = max(1L, parallel::detectCores() - 1L))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still) > 0) stop("could not install: ", paste(still, collapse = ", "))
}
