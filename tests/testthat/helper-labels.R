# The cell labels by their definition: every break written as R writes that
# number alone (format() of one value, as print() and as.character() do),
# at `digits` significant digits and more, until neighbouring distinct
# breaks read differently (17 at most).
model_labels <- function(grid, digits = 15) {
  breaks <- c(-Inf, grid[-1], Inf)
  distinct <- breaks[-1] != breaks[-length(breaks)]
  for (d in digits:17) {
    text <- vapply(0 + breaks, function(x) format(x, digits = d, scientific = 0), "")
    if (all(text[-1][distinct] != text[-length(text)][distinct])) break
  }
  n <- length(grid)
  paste0("[", text[-(n + 1)], ",", text[-1], c(rep(")", n - 1), "]"))
}
