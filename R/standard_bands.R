# The bands of a standard population matched to the cells of a person-time
# result on one scale. Cells and bands are matched by their bounds: where
# both have a bound, a unit of the standardisation ends. Between two such
# bounds there must be one cell (holding several bands, whose weights add
# up) or one band (holding several cells, whose sums add up); several of
# both share no bound inside and cannot be matched.

# The bounds of each cell of scale `s`: a result has one cell per break
# when its end cells are open (the first takes everything below the second
# break, the last everything from the last break on), and one cell fewer
# than breaks when the breaks close the window of the table.
scale_cell_bounds <- function(breaks, n_cells) {
  n <- length(breaks)
  if (n_cells == n) {
    return(list(lower = c(-Inf, breaks[-1]), upper = c(breaks[-1], Inf)))
  }
  list(lower = breaks[-n], upper = breaks[-1])
}

# The standard as bands: lower and upper bounds and the population of each,
# checked. `standard` is the name of one of the shipped standards or a data
# frame with columns `lower`, `population` and optionally `upper`.
standard_bands <- function(standard, call) {
  if (is.character(standard) && length(standard) == 1 && !is.na(standard)) {
    known <- levels(kelvo::standard_populations$standard)
    if (!standard %in% known) {
      kelvo_abort(paste0("`standard` must be one of ", paste0("\"", known, "\"", collapse = ", "),
                         " or a data frame of bands; \"", standard, "\" is none of them."), call)
    }
    table <- kelvo::standard_populations
    table <- table[table$standard == standard, c("lower", "upper", "population")]
    return(list(lower = table$lower, upper = table$upper, population = table$population,
                name = standard))
  }
  if (!is.data.frame(standard)) {
    kelvo_abort(paste0("`standard` must be the name of a standard population (see ",
                       "?standard_populations) or a data frame with columns `lower` and `population`, ",
                       "not ", type_text(standard), "."), call)
  }
  lacking <- setdiff(c("lower", "population"), names(standard))
  if (length(lacking) > 0) {
    kelvo_abort(paste0("`standard` must have columns `lower` (the lower bound of each band) and ",
                       "`population`; it lacks `", lacking[1], "`."), call)
  }
  n <- nrow(standard)
  if (n == 0) kelvo_abort("`standard` has no bands.", call)
  numbers <- function(name) {
    v <- standard[[name]]
    if (!is_plain_numeric(v) || is.object(v)) {
      kelvo_abort(paste0("`standard$", name, "` must be numeric, not ", type_text(v), "."), call)
    }
    as.vector(v, "double")
  }
  lower <- numbers("lower")
  population <- numbers("population")
  upper <- if ("upper" %in% names(standard)) numbers("upper") else c(lower[-1], Inf)
  bad <- which(!is.finite(lower))
  if (length(bad) > 0) {
    kelvo_abort(paste0("`standard$lower` must be finite; row ", bad[1], " is ", lower[bad[1]], "."), call)
  }
  if (n > 1 && any(diff(lower) <= 0)) {
    row <- which(diff(lower) <= 0)[1] + 1
    kelvo_abort(paste0("`standard$lower` must increase from band to band; row ", row, " (",
                       number_text(lower[row]), ") does not."), call)
  }
  gaps <- which(upper[-n] != lower[-1])
  if (is.na(upper[n]) || upper[n] <= lower[n] || length(gaps) > 0 || anyNA(upper)) {
    row <- if (length(gaps) > 0) gaps[1] else n
    kelvo_abort(paste0("`standard$upper` must end each band where the next begins (the last band ",
                       "may end at Inf); row ", row, " ends at ", number_text(upper[row]), "."), call)
  }
  bad <- which(is.na(population) | population < 0 | is.infinite(population))
  if (length(bad) > 0) {
    kelvo_abort(paste0("`standard$population` must be finite and >= 0; row ", bad[1], " is ",
                       number_text(population[bad[1]]), "."), call)
  }
  list(lower = lower, upper = upper, population = population, name = "the standard given")
}

interval_text <- function(lower, upper) {
  each <- function(v) vapply(v, number_text, "")
  paste0("[", each(lower), ", ", each(upper), ")")
}

intervals_text <- function(lower, upper, most = 4) {
  text <- interval_text(lower, upper)
  if (length(text) > most) text <- c(text[seq_len(most - 1)], "...", text[length(text)])
  paste(text, collapse = ", ")
}

# The units of the standardisation: `unit` gives every cell its unit (NA:
# left out, outside `range`), `weight` every unit the population of its
# bands, `lower` and `upper` its bounds.
match_standard_bands <- function(cells, bands, range, scale, call) {
  cl <- cells$lower
  cu <- cells$upper
  keep_band <- rep(TRUE, length(bands$lower))
  if (!is.null(range)) {
    bounds <- c(bands$lower, bands$upper)
    if (!is_plain_numeric(range) || length(range) != 2 || anyNA(range) || range[1] >= range[2] ||
        !all(range %in% bounds)) {
      kelvo_abort(paste0("`range` must be two bounds of the standard's bands, the lower first (its ",
                         "bands are ", intervals_text(bands$lower, bands$upper), ")."), call)
    }
    keep_band <- bands$lower >= range[1] & bands$upper <= range[2]
  }
  bl <- bands$lower[keep_band]
  bu <- bands$upper[keep_band]
  weight <- bands$population[keep_band]
  lo <- bl[1]
  hi <- bu[length(bu)]
  # An open first cell takes everything below its upper bound; below a
  # standard that starts at 0 (ages) there is nothing to take.
  if (cl[1] == -Inf && lo == 0 && cu[1] > 0) cl[1] <- 0
  # A cell of no width (the open last cell beyond an infinite break) holds
  # no follow-up.
  void <- cl >= cu
  outside <- void | cu <= lo | cl >= hi
  straddles <- !outside & (cl < lo | cu > hi)
  # The open last band of a standard ("85+") is covered by the cells up to
  # the end of the window.
  if (hi == Inf) straddles <- straddles & cl < lo
  beyond <- straddles | (is.null(range) & outside & !void)
  if (any(beyond)) {
    k <- which(beyond)[1]
    kelvo_abort(paste0("`standard` does not match the cells of `x` on \"", scale, "\": the cell ",
                       interval_text(cl[k], cu[k]), " reaches beyond the standard's bands ",
                       interval_text(lo, hi), if (is.null(range)) "; give `range` to standardise over part of them",
                       "."), call)
  }
  inside <- which(!outside)
  cover_lo <- cl[inside[1]]
  cover_hi <- cu[inside[length(inside)]]
  published_upper <- bu
  if (hi == Inf && cover_hi < Inf) bu[length(bu)] <- cover_hi
  uncovered <- bu <= cover_lo | bl >= cover_hi
  if (any(uncovered)) {
    covered <- which(!uncovered)
    kelvo_abort(paste0("`standard` has bands that no cell of `x` covers on \"", scale, "\": ",
                       intervals_text(bl[uncovered], published_upper[uncovered]), " (the cells run from ",
                       number_text(cover_lo), " to ", number_text(cover_hi), "); give `range` (here `c(",
                       number_text(bl[covered[1]]), ", ", number_text(published_upper[covered[length(covered)]]),
                       ")`) to standardise over the bands the cells cover."), call)
  }
  part <- bl < cover_lo | bu > cover_hi
  if (any(part)) {
    k <- which(part)[1]
    kelvo_abort(paste0("`standard` does not match the cells of `x` on \"", scale, "\": its band ",
                       interval_text(bl[k], published_upper[k]), " is cut by the cells' bound ",
                       number_text(if (bl[k] < cover_lo) cover_lo else cover_hi), "."), call)
  }
  shared <- intersect(c(cl[inside], cover_hi), c(bl, bu[length(bu)]))
  cell_unit <- findInterval(cl[inside], shared)
  band_unit <- findInterval(bl, shared)
  n_units <- length(shared) - 1
  n_cells <- tabulate(cell_unit, n_units)
  n_bands <- tabulate(band_unit, n_units)
  bad <- which(n_cells > 1 & n_bands > 1)
  if (length(bad) > 0) {
    u <- bad[1]
    mine <- inside[cell_unit == u]
    theirs <- which(band_unit == u)
    kelvo_abort(paste0("`standard` does not match the cells of `x` on \"", scale, "\": the cells ",
                       intervals_text(cl[mine], cu[mine]), " and the standard's bands ",
                       intervals_text(bl[theirs], bu[theirs]), " share no bound between ",
                       number_text(shared[u]), " and ", number_text(shared[u + 1]),
                       ". Give breaks that include the standard's bounds, or a standard with the ",
                       "cells' bands."), call)
  }
  unit <- rep(NA_integer_, length(cl))
  unit[inside] <- cell_unit
  list(unit = unit, weight = as.vector(rowsum(weight, band_unit, reorder = TRUE)),
       lower = shared[-length(shared)], upper = shared[-1], n_units = n_units)
}
