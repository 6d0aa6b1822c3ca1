# Cell labels written out at once: the breaks of `grid` at `digits`
# significant digits (more where neighbours would read alike), or, with
# `text` (one string per grid point), those strings for the points from
# the second on. The layout of the labels is that of cell_labels().
cell_labels_text <- function(grid, digits = 15L, text = NULL, call = NULL) {
  raised_from(.Call(C_kelvo_cell_labels_text, as.vector(grid, "double"), as.integer(digits), text), call)
}
