# The benchmark scenarios: data, the candidates to time, and the checks that
# kelvo's results equal the reference loops'.

# S1/S2: one covariate value per row.
row_scenario <- function(n_grid, n_rows = 1e6, n_cols = 10) {
  grid <- seq(0, 100, length.out = n_grid)
  covar <- runif(n_rows, -5, 105)
  mark <- matrix(runif(n_rows * n_cols), n_rows)
  count <- matrix(sample(0:3, n_rows * n_cols, replace = TRUE), n_rows)
  list(per_entry = FALSE, grid = grid, covar = covar, mark = mark, count = count)
}

# F1/F2: fine grids, one column: a cell for nearly every row.
fine_scenario <- function(n_grid, n_rows = 1e6) {
  list(per_entry = FALSE, grid = sort(runif(n_grid, 0, 100)), covar = runif(n_rows, -1, 101),
       mark = matrix(runif(n_rows), n_rows), count = matrix(sample(0:3, n_rows, replace = TRUE), n_rows),
       fine = TRUE)
}

# S3: one covariate value per entry, marks 0 or 1.
entry_scenario <- function(n_grid = 1e3, n_rows = 2e5, n_cols = 20) {
  grid <- seq(0, 100, length.out = n_grid)
  covar <- matrix(runif(n_rows * n_cols, -5, 105), n_rows)
  mark <- matrix(sample(c(0, 1), n_rows * n_cols, replace = TRUE), n_rows)
  count <- matrix(sample(0:3, n_rows * n_cols, replace = TRUE), n_rows)
  list(per_entry = TRUE, grid = grid, covar = covar, mark = mark, count = count)
}

# B1/B2: equal disjoint blocks covering [0, 100.0001), uniform values.
block_scenario <- function(n_grid, n_blocks) {
  edges <- seq(0, 100.0001, length.out = n_blocks + 1)
  lower <- edges[-(n_blocks + 1)]
  upper <- edges[-1]
  list(grid = seq(0, 100, length.out = n_grid), lower = lower, upper = upper,
       bounds = cbind(lower, upper), bound_list = Map(c, lower, upper),
       values = runif(n_blocks))
}

# Arguments of a .C summing routine, with the storage types it needs.
dotc_call <- function(s, routine, package) {
  n_rows <- nrow(s$mark)
  n_cols <- ncol(s$mark)
  n_grid <- length(s$grid)
  force(routine)
  force(package)
  function() {
    .C(routine, n_rows, n_cols, n_grid, s$covar, s$grid, s$mark, s$count,
       double(n_grid * n_cols), integer(n_grid * n_cols), PACKAGE = package)
  }
}

# The collapse peer: the cell of every row (or selected entry) by
# findInterval(), then grouped sums.
collapse_call <- function(s) {
  if (!s$per_entry) {
    return(function() {
      g <- collapse::qF(pmax(findInterval(s$covar, s$grid), 1L))
      list(collapse::fsum(s$mark, g), collapse::fsum(s$count, g))
    })
  }
  n_rows <- nrow(s$mark)
  n_grid <- length(s$grid)
  function() {
    sel <- which(s$mark == 1)
    cell <- pmax(findInterval(s$covar[sel], s$grid), 1L)
    g <- collapse::qF(cell + n_grid * ((sel - 1L) %/% n_rows))
    list(collapse::fsum(s$mark[sel], g), collapse::fsum(s$count[sel], g))
  }
}

floor_call <- function(s) function() .Call("floor_read", s$covar, s$mark, s$count, PACKAGE = "floor")

row_candidates <- function(s) {
  routine <- if (s$per_entry) "RPA_td" else "RPA_ti"
  fun <- if (s$per_entry) "cell_sums_td" else "cell_sums"
  out <- list(
    floor = floor_call(s),
    collapse = collapse_call(s),
    # the literal scan would take hours on a fine grid
    literal = if (!isTRUE(s$fine)) dotc_call(s, paste0("literal_", tolower(routine)), "literal"),
    .C = dotc_call(s, routine, "kelvo")
  )
  names(out)[4] <- paste0('.C("', routine, '")')
  out <- Filter(Negate(is.null), out)
  if (has_kelvo_function(fun)) {
    f <- kelvo_function(fun)
    out[[paste0(fun, "()")]] <- function() f(s$covar, s$grid, s$mark, s$count, threads = 1)
    if (!s$per_entry && "exact" %in% names(formals(f))) {
      out[["cell_sums(exact = TRUE)"]] <- function() {
        f(s$covar, s$grid, s$mark, s$count, exact = TRUE, threads = 1)
      }
    }
  }
  out
}

block_candidates <- function(b, with_literal) {
  n_blocks <- length(b$values)
  n_grid <- length(b$grid)
  out <- list(
    base = function() {
      v <- b$values[findInterval(b$grid, b$lower)]
      v[1] <- b$values[1]
      v[n_grid] <- b$values[n_blocks]
      v
    }
  )
  if (with_literal) {
    out$literal <- function() {
      .Call("literal_btfft", n_blocks, n_grid, b$bound_list, b$grid, b$values, PACKAGE = "literal")
    }
  }
  out$`.Call("kelvo_BTFft")` <- function() {
    .Call("kelvo_BTFft", n_blocks, n_grid, b$bound_list, b$grid, b$values, PACKAGE = "kelvo")
  }
  if (has_kelvo_function("blocks_to_grid")) {
    f <- kelvo_function("blocks_to_grid")
    out$`blocks_to_grid()` <- function() f(b$bounds, b$values, b$grid)
  }
  out
}

# Every kelvo result must be the reference loop's, bit for bit.
# Without the reference loop (fine grids), the .C routine, which equals it
# on every other scenario, stands in for it.
check_rows <- function(name, s, candidates) {
  reference <- if (is.null(candidates$literal)) grep("^\\.C", names(candidates), value = TRUE) else "literal"
  lit <- candidates[[reference]]()
  want <- list(mark_sum = lit[[8]], count_sum = lit[[9]])
  for (who in setdiff(grep("^(\\.C|cell_sums)", names(candidates), value = TRUE), reference)) {
    if (grepl("exact", who)) next
    res <- candidates[[who]]()
    got <- if (startsWith(who, ".C")) {
      list(mark_sum = res[[8]], count_sum = res[[9]])
    } else {
      list(mark_sum = as.vector(unclass(res$mark_sum)), count_sum = as.vector(unclass(res$count_sum)))
    }
    if (!identical(got$mark_sum, want$mark_sum) || !identical(got$count_sum, want$count_sum)) {
      stop(name, ": ", who, " differs from the reference loop", call. = FALSE)
    }
  }
  # Exact sums round once, so they differ from the row-order loop in the
  # last bits only; their counts are the same.
  if (!is.null(candidates[["cell_sums(exact = TRUE)"]])) {
    res <- candidates[["cell_sums(exact = TRUE)"]]()
    if (!identical(as.vector(unclass(res$count_sum)), want$count_sum) ||
          !isTRUE(all.equal(as.vector(unclass(res$mark_sum)), want$mark_sum, tolerance = 1e-12))) {
      stop(name, ": cell_sums(exact = TRUE) differs from the reference loop", call. = FALSE)
    }
  }
  invisible(TRUE)
}

check_blocks <- function(name, b, candidates) {
  want <- if (!is.null(candidates$literal)) {
    res <- candidates$literal()
    if (!is.null(res[[2]])) stop(name, ": the reference loop failed: ", res[[2]][2], call. = FALSE)
    res[[1]]
  } else {
    candidates$base()
  }
  if (!identical(candidates$base(), want)) stop(name, ": the base R peer differs", call. = FALSE)
  for (who in grep("kelvo|blocks_to_grid", names(candidates), value = TRUE)) {
    if (!identical(candidates[[who]](), want)) stop(name, ": ", who, " differs", call. = FALSE)
  }
  invisible(TRUE)
}

# G1: S1 with a factor of 4 levels per row.
group_scenario <- function(n_levels = 4) {
  s <- row_scenario(100)
  s$group <- factor(sample(paste0("g", seq_len(n_levels)), length(s$covar), replace = TRUE))
  s$group_int <- as.integer(s$group)
  s$group_chr <- as.character(s$group)
  s
}

# The collapse peer gets the cell of every row (findInterval()) and the
# factor beforehand, outside the timing, and groups by both in the call, as
# fsum(mark, list(cell, group)) does; kelvo finds the cells itself. "collapse
# GRP" has even the crossed groups found beforehand (a grouping object that
# only repeated sums of the same rows could share).
group_candidates <- function(s) {
  cell <- pmax(findInterval(s$covar, s$grid), 1L)
  g <- collapse::GRP(list(cell, s$group))
  f <- kelvo_function("cell_sums")
  list(
    collapse = function() {
      by <- list(cell, s$group)
      list(collapse::fsum(s$mark, by), collapse::fsum(s$count, by))
    },
    `collapse GRP` = function() list(collapse::fsum(s$mark, g), collapse::fsum(s$count, g)),
    plain = function() f(s$covar, s$grid, s$mark, s$count, threads = 1),
    `cell_sums(by =)` = function() f(s$covar, s$grid, s$mark, s$count, by = s$group, threads = 1),
    # the same groups as an integer and as a character vector, whose
    # factor cell_sums() finds itself
    `cell_sums(by = integer)` = function() f(s$covar, s$grid, s$mark, s$count, by = s$group_int, threads = 1),
    `cell_sums(by = character)` = function() f(s$covar, s$grid, s$mark, s$count, by = s$group_chr, threads = 1)
  )
}

# Every group's slice must be the reference loop's on that group's rows.
check_groups <- function(name, s, candidates) {
  res <- candidates$`cell_sums(by =)`()
  for (k in seq_len(nlevels(s$group))) {
    rows <- which(as.integer(s$group) == k)
    lit <- .C("literal_rpa_ti", length(rows), ncol(s$mark), length(s$grid), s$covar[rows], s$grid,
              s$mark[rows, , drop = FALSE], s$count[rows, , drop = FALSE],
              double(length(s$grid) * ncol(s$mark)), integer(length(s$grid) * ncol(s$mark)),
              PACKAGE = "literal")
    if (!identical(as.vector(res$mark_sum[, , k]), lit[[8]]) ||
          !identical(as.vector(res$count_sum[, , k]), lit[[9]])) {
      stop(name, ": group ", k, " differs from the reference loop", call. = FALSE)
    }
  }
  for (who in c("cell_sums(by = integer)", "cell_sums(by = character)")) {
    other <- candidates[[who]]()
    if (!identical(unname(other$mark_sum), unname(res$mark_sum)) ||
          !identical(unname(other$count_sum), unname(res$count_sum))) {
      stop(name, ": ", who, " differs from the sums by the factor", call. = FALSE)
    }
  }
  invisible(TRUE)
}

# I1: the cells of 1e7 values on a grid of 1e3 points.
index_scenario <- function(n = 1e7, n_grid = 1e3) {
  list(x = runif(n, -5, 105), grid = seq(0, 100, length.out = n_grid))
}

index_candidates <- function(s) {
  f <- kelvo_function("cell_index")
  list(base = function() findInterval(s$x, s$grid[-1]) + 1L,
       `cell_index()` = function() f(s$x, s$grid, threads = 1))
}

check_index <- function(name, s, candidates) {
  if (!identical(candidates$`cell_index()`(), candidates$base())) {
    stop(name, ": cell_index() differs from findInterval()", call. = FALSE)
  }
  invisible(TRUE)
}
