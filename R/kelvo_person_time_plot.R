# plot() for "kelvo_person_time" results: rates or observed / expected
# ratios over one scale (steps, one line per group) or two scales (a Lexis
# diagram: one coloured rectangle per cell, one panel per group).

#' Plot rates or observed / expected ratios of person-time results
#'
#' Draws the rate (events / person-time) of every cell, or with
#' `what = "smr"` the ratio of observed to expected events (a result of
#' [person_time()] with `rates`).
#'
#' - Two scales: a Lexis diagram, the first of `scales` along the horizontal
#'   axis and the second up the vertical one, every cell a rectangle
#'   coloured by its rate ([graphics::image()]), with a colour legend at the
#'   right. With groups (`by =`), every group gets a panel of its own
#'   (up to `max_panels`), all on one colour scale.
#' - One scale: the rate of every cell as a step line, held from the break
#'   that opens the cell to the next break; one line per group.
#'
#' With open end cells (`open_ends = TRUE`), the first cell, which takes
#' everything below the second break, is drawn from the first break, and
#' the last cell, open upwards, as wide as an average cell.
#' Cells of zero width (repeated breaks) and cells that start or end at
#' an infinite break are left out. A cell without person-time (or without
#' expected events, for ratios) has no rate: it is left blank.
#'
#' A result with more scales than are drawn is summed over the others: the
#' rate of a drawn cell is the events over the person-time of all the cells
#' it pools (a rate of the margin, not an average of rates). With a factor
#' `status`, the events of all event types are added up unless `event`
#' names the types to count; observed / expected counts the events of the
#' types that the rates are for (`rates_event` of [person_time()]).
#'
#' @inheritParams print.kelvo_person_time
#' @param y Ignored.
#' @param what `"rate"` (the default) for events / person-time, `"smr"` for
#'   observed / expected events.
#' @param scales The names of the one or two scales to draw, the horizontal
#'   axis first. By default the two first scales of `x` with the second one
#'   along the horizontal axis (for `start = list(age = , period = )` the
#'   usual Lexis diagram: calendar time across, age up), or its only scale.
#' @param event With a factor `status`: `NULL` to count the events of every
#'   type (for `"smr"`, of the types the rates are for), or the names of the
#'   event types to count (for `"smr"`, those the rates are for).
#' @param weighted `TRUE` to use the weighted person-time, events and
#'   expected counts of a result computed with `weights`.
#' @param per Rates are shown per `per` units of person-time (for example
#'   `per = 1000` for rates per 1000 person-years); not used by `"smr"`.
#' @param log_scale `TRUE` to map colours (two scales) or the vertical axis
#'   (one scale) on a logarithmic scale; by default `TRUE` for `"smr"`, where
#'   the colours are then symmetric around 1, and `FALSE` for `"rate"`. Cells
#'   whose rate is zero take the lowest colour; on one scale they are left
#'   out.
#' @param max_panels The number of groups drawn at most, one panel each (two
#'   scales only).
#' @param legend_position Where the legend of the groups goes on one scale,
#'   as in [graphics::legend()]; `NULL` for no legend.
#' @param ... Further arguments to [graphics::image()] (two scales) or
#'   [graphics::matplot()] (one scale), for instance `main`, `xlab`, `ylab`,
#'   `col` (the colours of the cells or lines), `zlim` (the range of rates
#'   the colours span, two scales) or `asp = 1` (a Lexis diagram whose life
#'   lines run at 45 degrees).
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' n <- 5000
#' age <- runif(n, 40, 70)
#' sex <- sample(c("female", "male"), n, replace = TRUE)
#' follow_up <- person_time(rexp(n, 1 / 8), list(age = age, period = runif(n, 1995, 2010)),
#'                          list(age = seq(40, 80, by = 5), period = seq(1995, 2020, by = 5)),
#'                          status = rbinom(n, 1, 0.2), by = list(sex = sex))
#' plot(follow_up, per = 1000)
#' plot(follow_up, scales = "age", per = 1000)
#' @export
plot.kelvo_person_time <- function(x, y, what = c("rate", "smr"), scales = NULL, event = NULL,
                                   weighted = FALSE, per = 1, log_scale = what == "smr",
                                   max_panels = 12, legend_position = "topright", ...) {
  call <- sys.call()
  what <- plot_what(what, call)
  layout <- person_time_layout(x)
  shown <- plot_scales(scales, layout$scales, call)
  check_plot_flags(weighted, per, log_scale, call)
  ratio <- plot_ratios(x, layout, what, shown, event, weighted, call)
  if (what == "rate") ratio <- ratio * per
  cells <- lapply(x$breaks[shown], drawn_cells, open_ends = is.null(x$outside))

  if (any(lengths(lapply(cells, `[[`, "keep")) == 0)) {
    kelvo_abort(paste0("`x` has no cell of finite, positive width on ",
                       paste(layout$scales[shown], collapse = " and "),
                       "; there is nothing to plot."),
                call)
  }
  drawn <- do.call(`[`, c(list(ratio), lapply(cells, `[[`, "keep"), list(TRUE, drop = FALSE)))
  if (!any(is.finite(drawn))) {
    kelvo_abort(paste0("`x` has no drawn cell with ", if (what == "smr") "expected events" else
      "person-time", "; there is nothing to plot."), call)
  }
  text <- if (what == "smr") "observed / expected" else if (per == 1) "events / time" else
    paste0("events / time x ", format(per))
  groups <- person_time_groups(layout)
  labels <- if (length(layout$groups) > 0) group_labels(groups) else ""
  if (length(shown) == 1) {
    plot_steps(drawn, cells[[1]], layout$scales[shown], labels,
               text, what, log_scale, legend_position, ...)
  } else {
    if (!is.numeric(max_panels) || length(max_panels) != 1 || is.na(max_panels) || max_panels < 1) {
      kelvo_abort("`max_panels` must be a number of at least 1.", call)
    }
    if (length(labels) > max_panels) {
      kelvo_abort(paste0("`x` has ", length(labels), " groups, more than the ", max_panels,
                         " panels that plot() draws at most (one per group); raise `max_panels` to",
                         " draw them all."), call)
    }
    plot_lexis(drawn, cells,
               layout$scales[shown], labels, text, what, log_scale, call, ...)
  }
  invisible(x)
}

plot_what <- function(what, call) {
  if (identical(what, c("rate", "smr"))) return("rate")
  if (!is.character(what) || length(what) != 1 || is.na(what) || !what %in% c("rate", "smr")) {
    kelvo_abort("`what` must be \"rate\" or \"smr\".", call)
  }
  what
}

# Positions of the scales to draw, the horizontal axis first.
plot_scales <- function(scales, names, call) {
  if (is.null(scales)) return(if (length(names) == 1) 1L else c(2L, 1L))
  if (!is.character(scales) || !length(scales) %in% 1:2 || anyNA(scales) || anyDuplicated(scales)) {
    kelvo_abort("`scales` must be the names of one or two different scales of `x`.", call)
  }
  unknown <- setdiff(scales, names)
  if (length(unknown) > 0) {
    kelvo_abort(paste0("`scales` names ", paste0("\"", unknown, "\"", collapse = ", "),
                       ", which is not a scale of `x` (its scales: ",
                       paste0("\"", names, "\"", collapse = ", "), ")."), call)
  }
  match(scales, names)
}

check_plot_flags <- function(weighted, per, log_scale, call) {
  if (!is.logical(weighted) || length(weighted) != 1 || is.na(weighted)) {
    kelvo_abort("`weighted` must be TRUE or FALSE.", call)
  }
  if (!is.numeric(per) || length(per) != 1 || !is.finite(per) || per <= 0) {
    kelvo_abort("`per` must be a single positive, finite number.", call)
  }
  if (!is.logical(log_scale) || length(log_scale) != 1 || is.na(log_scale)) {
    kelvo_abort("`log_scale` must be TRUE or FALSE.", call)
  }
}

# The ratio of the counted events to the person-time (or the expected
# events) of every drawn cell: an array of the drawn scales' cells x the
# groups, NA where the denominator is zero.
plot_ratios <- function(x, layout, what, shown, event, weighted, call) {
  prefix <- if (weighted) "weighted_" else ""
  below <- paste0(prefix, if (what == "smr") "expected" else "time")
  if (is.null(x[[below]])) kelvo_abort(missing_sums_text[[below]], call)
  if (what == "smr" && !is.null(layout$types)) {
    rates_event <- if (is.null(x$rates_event)) layout$types else x$rates_event
    if (!is.null(event) && !setequal(event, rates_event)) {
      kelvo_abort(paste0("`event` must be NULL for observed / expected, or the event types the rates of `x` ",
                         "are for (", paste0("\"", rates_event, "\"", collapse = ", "), ")."), call)
    }
    event <- rates_event
  }
  observed <- counted_events(x[[paste0(prefix, "events")]], layout, event, call)
  dims <- c(layout$cell_dims, layout$n_groups)
  margin <- function(sums) margin_sums(as.vector(sums), dims, shown)
  num <- margin(observed)
  den <- margin(x[[below]])
  ratio <- num / den
  ratio[den == 0] <- NA_real_
  ratio
}

missing_sums_text <- c(
  time = "`x` has no person-time.",
  expected = "`what` is \"smr\", but `x` has no expected counts: call person_time() with `rates`.",
  weighted_time = paste("`weighted` is TRUE, but `x` has no weighted sums: call person_time()",
                        "with `weights`."),
  weighted_expected = paste("`weighted` is TRUE, but `x` has no weighted expected counts: call",
                            "person_time() with `weights` and `rates`.")
)

# The events summed over the chosen types (all of them by default), in the
# cells of `time`.
counted_events <- function(events, layout, event, call) {
  if (is.null(layout$types)) {
    if (!is.null(event)) {
      kelvo_abort("`event` must be NULL: `x` has no event types (its `status` was not a factor).",
                  call)
    }
    return(as.vector(events))
  }
  if (is.null(event)) event <- layout$types
  if (!is.character(event) || length(event) == 0 || anyNA(event) || !all(event %in% layout$types)) {
    kelvo_abort(paste0("`event` must be NULL or names of event types of `x` (",
                       paste0("\"", layout$types, "\"", collapse = ", "), ")."), call)
  }
  by_type <- matrix(as.vector(events), ncol = length(layout$types))
  rowSums(by_type[, layout$types %in% event, drop = FALSE])
}

# Sums of an array of dimensions `dims` (scales, then one of groups) over
# the scales not in `keep`: an array of the kept scales' cells (in the order
# of `keep`) x the groups.
margin_sums <- function(values, dims, keep) {
  n <- length(dims)
  others <- setdiff(seq_len(n - 1), keep)
  values <- aperm(array(as.double(values), dims), c(keep, n, others))
  kept <- c(dims[keep], dims[n])
  array(rowSums(matrix(values, prod(kept))), kept)
}

# The cells of one scale that can be drawn and their extent: in a study
# window the cells between the breaks; with open ends, the first cell from
# the first break and the last one as wide as an average cell.
drawn_cells <- function(breaks, open_ends = TRUE) {
  m <- length(breaks)
  if (open_ends) {
    finite <- breaks[is.finite(breaks)]
    width <- if (length(finite) >= 2) (max(finite) - min(finite)) / (length(finite) - 1) else 1
    lower <- breaks
    upper <- c(breaks[-1], breaks[m] + width)
  } else {
    lower <- breaks[-m]
    upper <- breaks[-1]
  }
  keep <- which(is.finite(lower) & is.finite(upper) & upper > lower)
  list(keep = keep, bounds = c(lower[keep], upper[keep[length(keep)]]))
}

# One step line per group over the cells of one scale.
plot_steps <- function(ratio, cells, scale, labels, text, what, log_scale, legend_position, ...) {
  if (log_scale) ratio[!is.na(ratio) & ratio <= 0] <- NA_real_
  # Each cell is a level segment from its lower to its upper end, joined to
  # its neighbours; a cell without a rate breaks the line without hiding
  # the cells beside it.
  n_cells <- nrow(ratio)
  path <- rep(cells$bounds, each = 2)[-c(1, 2 * (n_cells + 1))]
  ratio <- ratio[rep(seq_len(n_cells), each = 2), , drop = FALSE]
  n <- ncol(ratio)
  colours <- if (n <= 8) {
    grDevices::palette.colors(8)[seq_len(n)]
  } else {
    grDevices::hcl.colors(n, "Dark 3")
  }
  args <- utils::modifyList(
    list(x = path, y = ratio, type = "l", lty = 1, lwd = 2, col = unname(colours),
         xlab = scale, ylab = text, main = if (what == "smr") "Observed / expected" else "Rates",
         log = if (log_scale) "y" else ""),
    list(...)
  )
  do.call(graphics::matplot, args)
  if (what == "smr") graphics::abline(h = 1, lty = 3, col = "grey40")
  if (!is.null(legend_position) && n > 1) {
    graphics::legend(legend_position, legend = labels, col = args$col, lty = args$lty,
                     lwd = args$lwd, bty = "n", cex = 0.8, ncol = ceiling(n / 10))
  }
}

# A Lexis diagram per group, on one colour scale, and the colour legend in
# a narrow column at the right.
plot_lexis <- function(ratio, cells, scales, labels, text, what, log_scale, call, ...) {
  dots <- list(...)
  colours <- if (!is.null(dots$col)) dots$col else if (what == "smr") {
    grDevices::hcl.colors(101, "Blue-Red 3")
  } else {
    grDevices::hcl.colors(100, "YlOrRd", rev = TRUE)
  }
  z <- if (log_scale) log(ratio) else ratio
  zlim <- colour_range(z, dots$zlim, log_scale, centred = what == "smr" && log_scale, call)
  # zero rates on a log scale, and rates beyond a given range, take the end colours
  z[!is.na(z) & z < zlim[1]] <- zlim[1]
  z[!is.na(z) & z > zlim[2]] <- zlim[2]
  dots$col <- NULL
  dots$zlim <- NULL
  n_groups <- dim(ratio)[3]
  shape <- grDevices::n2mfrow(n_groups)
  panels <- matrix(seq_len(prod(shape)), shape[1], shape[2], byrow = TRUE)
  panels[panels > n_groups] <- 0
  old <- graphics::par(c("mar", "mfrow"))
  on.exit(graphics::par(old))
  graphics::layout(cbind(panels, n_groups + 1), widths = c(rep(1, shape[2]), graphics::lcm(3.2)))
  for (g in seq_len(n_groups)) {
    args <- utils::modifyList(
      list(x = cells[[1]]$bounds, y = cells[[2]]$bounds, z = z[, , g], zlim = zlim, col = colours,
           xlab = scales[1], ylab = scales[2], main = if (n_groups > 1) labels[g] else text),
      dots
    )
    do.call(graphics::image, args)
    graphics::box()
  }
  colour_legend(colours, zlim, log_scale, text, old$mar)
}

# The range of (log) ratios the colours span: the given `zlim`, else the
# range of the finite values, symmetric around 0 when `centred`.
colour_range <- function(z, zlim, log_scale, centred, call) {
  if (!is.null(zlim)) {
    if (!is.numeric(zlim) || length(zlim) != 2 || !all(is.finite(zlim)) || zlim[1] >= zlim[2] ||
          (log_scale && zlim[1] <= 0)) {
      kelvo_abort(paste0("`zlim` must be two increasing finite numbers",
                         if (log_scale) ", both positive on a log scale", "."), call)
    }
    return(if (log_scale) log(zlim) else zlim)
  }
  finite <- z[is.finite(z)]
  range <- if (length(finite) > 0) range(finite) else c(0, 0)
  if (centred) range <- c(-1, 1) * max(abs(range))
  if (range[1] == range[2]) range <- range + c(-0.5, 0.5) * max(1, abs(range[1]))
  range
}

colour_legend <- function(colours, zlim, log_scale, text, mar) {
  graphics::par(mar = c(mar[1], 0.5, mar[3], 4))
  edges <- seq(zlim[1], zlim[2], length.out = length(colours) + 1)
  graphics::image(c(0, 1), edges, matrix((edges[-1] + edges[-length(edges)]) / 2, nrow = 1),
                  col = colours, zlim = zlim, axes = FALSE, xlab = "", ylab = "")
  if (log_scale) {
    values <- grDevices::axisTicks(zlim / log(10), log = TRUE)
    at <- log(values)
  } else {
    at <- values <- pretty(zlim)
  }
  inside <- at >= zlim[1] & at <= zlim[2]
  graphics::axis(4, at = at[inside], labels = format(values[inside]), las = 1, cex.axis = 0.8)
  graphics::box()
  graphics::mtext(text, side = 3, line = 0.5, cex = 0.7)
}
