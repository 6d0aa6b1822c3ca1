# Objects that R's own functions refuse to build (hostile/objects.c), built
# once per test run: `raw_factor(codes, levels)` is a factor with exactly
# these codes (any storage) and this levels attribute (any type);
# `mapped_vector(x, pointer)` a double vector standing in for a memory-mapped
# file, with a data pointer or readable by regions only, whose data
# `rewrite_mapped(v, values)` overwrites in place, as another process
# rewriting the file would.

objects_dll <- function() test_library("hostile/objects.c")

raw_factor <- function(codes, levels) {
  objects_dll()
  .Call("raw_factor", codes, levels, PACKAGE = "objects")
}

mapped_vector <- function(x, pointer = TRUE) {
  objects_dll()
  .Call("mapped_new", as.double(x), pointer, PACKAGE = "objects")
}

rewrite_mapped <- function(v, values) {
  objects_dll()
  invisible(.Call("mapped_rewrite", v, as.double(values), PACKAGE = "objects"))
}
