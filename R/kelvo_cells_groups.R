# print(), as.data.frame() and plot() for "kelvo_cells" results with groups:
# sums that are cell x column x group arrays, one group dimension per `by`
# variable, named by it, with its levels as dimnames.

# The groups of a result, one row per group in the order of the sums (the
# first variable varies fastest), a data frame of factors.
group_table <- function(x) {
  levels <- sum_groups(x$mark_sum)
  factors <- lapply(levels, function(l) factor(l, levels = l))
  expand.grid(factors, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
}

group_labels <- function(table) {
  if (nrow(table) == 0) return(character(0))
  do.call(paste, c(lapply(seq_along(table), function(k) paste0(names(table)[k], "=", table[[k]])),
                   sep = ", "))
}

# The sums of group g (1-based, in the order of group_table()) as an
# ungrouped "kelvo_cells" object.
group_slice <- function(x, g) {
  d <- dim(x$mark_sum)
  flat <- c(d[1], d[2], prod(d[-(1:2)]))
  pick <- function(sums) {
    dn <- dimnames(sums)[1:2]
    dim(sums) <- flat
    out <- sums[, , g]
    dim(out) <- d[1:2]
    dimnames(out) <- unname(dn)
    out
  }
  new_kelvo_cells(x$grid, pick(x$mark_sum), pick(x$count_sum))
}

print_grouped_cells <- function(x, max_columns, max_groups) {
  d <- dim(x$mark_sum)
  n_cols <- d[2]
  groups <- group_table(x)
  n_groups <- nrow(groups)
  cat("<kelvo_cells> ", d[1], if (d[1] == 1) " cell" else " cells", " x ",
      n_cols, if (n_cols == 1) " column" else " columns", " x ",
      n_groups, if (n_groups == 1) " group" else " groups", " (",
      paste0(names(groups), collapse = " x "), ")\n", sep = "")
  grid <- x$grid
  cat("grid: ", length(grid), " points from ", format(grid[1]), " to ",
      format(grid[length(grid)]), "\n", sep = "")
  if (n_cols == 0 || n_groups == 0) return(invisible(x))
  shown <- seq_len(min(n_cols, max_columns))
  rows <- seq_len(min(n_groups, max_groups))
  totals <- function(sums) {
    dim(sums) <- c(d[1], n_cols, n_groups)
    t(colSums(sums[, shown, rows, drop = FALSE]))
  }
  names <- column_names(x)[shown]
  for (which in c("mark_sum", "count_sum")) {
    table <- groups[rows, , drop = FALSE]
    sums <- totals(x[[which]])
    for (k in seq_along(shown)) {
      table[[names[k]]] <- if (which == "mark_sum") format(sums[, k]) else
        format(sums[, k], scientific = FALSE)
    }
    cat(which, " totals per group:\n", sep = "")
    print(table, row.names = FALSE, right = TRUE)
  }
  if (n_cols > length(shown)) cat("... and ", n_cols - length(shown), " more columns\n", sep = "")
  if (n_groups > length(rows)) cat("... and ", n_groups - length(rows), " more groups\n", sep = "")
  invisible(x)
}

grouped_cells_data_frame <- function(x, row.names) {
  d <- dim(x$mark_sum)
  n_cells <- d[1]
  n_cols <- d[2]
  groups <- group_table(x)
  n_groups <- nrow(groups)
  labels <- rownames(x$mark_sum)
  bounds <- cell_bounds(x$grid)
  columns <- column_names(x)
  times <- n_cols * n_groups
  which <- rep(seq_len(n_groups), each = n_cells * n_cols)
  long <- data.frame(
    cell = factor(rep(labels, times), levels = unique(labels)),
    lower = rep(bounds$lower, times),
    upper = rep(bounds$upper, times),
    column = factor(rep(rep(columns, each = n_cells), n_groups), levels = unique(columns)),
    stringsAsFactors = FALSE
  )
  for (name in names(groups)) long[[name]] <- groups[[name]][which]
  long$mark_sum <- as.vector(x$mark_sum)
  long$count_sum <- as.vector(x$count_sum)
  if (!is.null(row.names)) rownames(long) <- row.names
  long
}

plot_grouped_cells <- function(x, which, legend_position, max_panels, call, ...) {
  if (!is.numeric(max_panels) || length(max_panels) != 1 || is.na(max_panels) || max_panels < 1) {
    kelvo_abort("`max_panels` must be a number of at least 1.", call)
  }
  groups <- group_table(x)
  n_groups <- nrow(groups)
  if (n_groups > max_panels) {
    kelvo_abort(paste0("`x` has ", n_groups, " groups, more than the ", max_panels,
                       " panels that plot() draws at most (one per group); raise `max_panels` to draw",
                       " them all."), call)
  }
  if (n_groups == 0) {
    kelvo_abort("`x` has no group; there is nothing to plot.", call)
  }
  old <- graphics::par(mfrow = grDevices::n2mfrow(n_groups))
  on.exit(graphics::par(old))
  labels <- group_labels(groups)
  dots <- list(...)
  for (g in seq_len(n_groups)) {
    args <- c(list(group_slice(x, g), which = which,
                   legend_position = if (g == 1) legend_position),
              utils::modifyList(list(main = labels[g]), dots))
    do.call(plot.kelvo_cells, args)
  }
  invisible(x)
}
