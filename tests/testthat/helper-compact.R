# TRUE when R has been made to write out the elements of a compact sequence
# (1:n and the like), which a reader that asks for a writable pointer does.
is_expanded <- function(x) {
  any(grepl("expanded", utils::capture.output(.Internal(inspect(x))), fixed = TRUE))
}
