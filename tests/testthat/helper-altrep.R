# ALTREP vectors without a data pointer (altrep/regions.c), built once per
# test run: `region_vector(x)` holds x but hands it out only by element and
# region reads, `gone_vector(x)` cannot be read at all, as a memory-mapped
# vector whose file was removed.

regions_dll <- function() test_library("altrep/regions.c")

region_vector <- function(x) {
  regions_dll()
  v <- .Call("regions_new", x, FALSE, PACKAGE = "regions")
  attributes(v) <- attributes(x)
  v
}

gone_vector <- function(x) {
  regions_dll()
  v <- .Call("regions_new", x, TRUE, PACKAGE = "regions")
  attributes(v) <- attributes(x)
  v
}

# Region reads served since the last call.
region_reads <- function() {
  regions_dll()
  .Call("regions_reads", PACKAGE = "regions")
}

# How R shows an object's internal form (compact, wrapper, expanded).
# Addresses, reference counts and GC flags left out.
internal_form <- function(x) {
  lines <- capture.output(.Internal(inspect(x)))
  sub("^\\s*@[0-9a-f]+ ([0-9]+ [A-Z]+) g[0-9]c[0-9]+ \\[[^]]*\\]", "\\1", lines)
}
