# factor(x) of an integer, logical or character `by` vector, identical() to
# it, from the native library: factor() writes every value as a string and
# matches the strings, which costs several times the grouped sums. Only the
# few distinct values come back to R: integers and logicals sorted, to be
# written as factor() writes them; strings by first appearance (the string
# objects R shares told apart), to go through factor() itself, so that its
# collation and its rules for strings in different encodings decide their
# levels and codes.
group_factor <- function(x, arg, call) {
  distinct <- raised_from(.Call(C_kelvo_group_values, x, arg), call)
  if (is.character(x)) {
    f <- factor(distinct)
    levels <- levels(f)
    code <- as.integer(f)
  } else {
    levels <- as.character(distinct)
    code <- seq_along(distinct)
  }
  raised_from(.Call(C_kelvo_group_factor, x, distinct, code, levels, names(x), arg),
                  call)
}
