// The .Call entry point that serves blocks_to_grid() in one step when its
// arguments are plain and valid as they stand.
//
// The arguments are taken from the caller's frame and forced in the order
// in which blocks_to_grid()'s checks force them (bounds, values, grid), each
// only after the ones before it passed, so that an argument whose
// evaluation fails fails at the same point as it does there. Whatever is
// not plainly valid (another storage type, a class, an ALTREP object, a
// NaN bound, an unsorted grid, a wrong length) is declined with NULL, and
// blocks_to_grid() then runs its checks as ever and raises what they
// raise. So this path never refuses anything and never raises an error of
// its own: it either gives the result those checks and the kernel would
// give, or nothing.
//
// Bounds and values are read only where R holds them itself (ALTREP
// objects are declined). A grid is often an ALTREP wrapper (sort() gives
// one): its points are copied out by region reads, as the checked path
// copies them, so that the points tested are the points used whatever the
// object does later; one that cannot be read is declined.
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "block_expansion.h"
#include "cell_rule.h"
#include "r_arguments.h"

namespace {

// The most blocks, and the most grid points, that the kernel takes.
constexpr R_xlen_t most_elements = std::numeric_limits<int>::max();

// Doubles in R's own memory, with no class to speak for them.
bool plain_doubles(SEXP x) { return TYPEOF(x) == REALSXP && !ALTREP(x) && !OBJECT(x); }

// The same, without a "dim" attribute.
bool plain_double_vector(SEXP x) {
  return plain_doubles(x) && Rf_getAttrib(x, R_DimSymbol) == R_NilValue;
}

bool free_of_nan(const double* x, const R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) return false;
  }
  return true;
}

// The bounds of a plain two-column double matrix, a data frame of two
// plain double columns, or a plain list of plain c(lower, upper) doubles:
// lower and upper point into R's memory, or into `buffer` for a list.
// n_blocks is 0 when the bounds are anything else, or not valid as they
// stand (no block, more than 2^31 - 1, a NaN bound).
struct PlainBounds {
  const double* lower = nullptr;
  const double* upper = nullptr;
  int n_blocks = 0;
};

PlainBounds matrix_bounds(SEXP bounds) {
  SEXP dim = Rf_getAttrib(bounds, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[1] != 2) return {};
  const R_xlen_t n = INTEGER(dim)[0];
  if (n < 1 || 2 * n != XLENGTH(bounds) || !free_of_nan(REAL(bounds), 2 * n)) return {};
  return {REAL(bounds), REAL(bounds) + n, static_cast<int>(n)};
}

PlainBounds column_bounds(SEXP bounds) {
  if (XLENGTH(bounds) != 2) return {};
  SEXP lower = VECTOR_ELT(bounds, 0);
  SEXP upper = VECTOR_ELT(bounds, 1);
  if (!plain_double_vector(lower) || !plain_double_vector(upper)) return {};
  // Compact row names are handed out expanded (or as an ALTREP range),
  // which allocates.
  const R_xlen_t n = Rf_xlength(
      kelvo::r::unwind_protected([bounds] { return Rf_getAttrib(bounds, R_RowNamesSymbol); }));
  if (n < 1 || n > most_elements || XLENGTH(lower) != n || XLENGTH(upper) != n) return {};
  if (!free_of_nan(REAL(lower), n) || !free_of_nan(REAL(upper), n)) return {};
  return {REAL(lower), REAL(upper), static_cast<int>(n)};
}

PlainBounds listed_bounds(SEXP bounds, std::vector<double>& buffer) {
  const R_xlen_t n = XLENGTH(bounds);
  if (n < 1 || n > most_elements || Rf_getAttrib(bounds, R_DimSymbol) != R_NilValue) return {};
  for (R_xlen_t j = 0; j < n; ++j) {
    SEXP block = VECTOR_ELT(bounds, j);
    if (!plain_doubles(block) || XLENGTH(block) != 2 || !free_of_nan(REAL(block), 2)) return {};
  }
  buffer.resize(2 * static_cast<std::size_t>(n));
  for (R_xlen_t j = 0; j < n; ++j) {
    const double* const ends = REAL(VECTOR_ELT(bounds, j));
    buffer[static_cast<std::size_t>(j)] = ends[0];
    buffer[static_cast<std::size_t>(n + j)] = ends[1];
  }
  return {buffer.data(), buffer.data() + n, static_cast<int>(n)};
}

PlainBounds plain_bounds(SEXP bounds, std::vector<double>& buffer) {
  if (plain_doubles(bounds)) return matrix_bounds(bounds);
  if (TYPEOF(bounds) != VECSXP || ALTREP(bounds)) return {};
  if (Rf_inherits(bounds, "data.frame")) return column_bounds(bounds);
  if (OBJECT(bounds)) return {};
  return listed_bounds(bounds, buffer);
}

// The points of a plain double grid, the object's own or, for an ALTREP
// one, a copy in `buffer`; NULL when they cannot be read.
const double* grid_points(SEXP grid, std::vector<double>& buffer) {
  if (!ALTREP(grid)) return REAL(grid);
  buffer.resize(static_cast<std::size_t>(XLENGTH(grid)));
  try {
    kelvo::r::read_doubles(grid, 0, XLENGTH(grid), buffer.data());
  } catch (const kelvo::r::unreadable_input&) {
    return nullptr;
  }
  return buffer.data();
}

// The value of the argument `name` in `frame`, its promise forced.
SEXP forced(SEXP frame, SEXP name) {
  return kelvo::r::unwind_protected([&] { return Rf_eval(name, frame); });
}

}  // namespace

// frame: the frame of a blocks_to_grid() call, none of whose arguments is
// missing. Returns the value of every grid point, or NULL.
extern "C" SEXP kelvo_plain_blocks_to_grid(SEXP frame) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    static SEXP const bounds_name = Rf_install("bounds");
    static SEXP const values_name = Rf_install("values");
    static SEXP const grid_name = Rf_install("grid");
    if (TYPEOF(frame) != ENVSXP) return R_NilValue;

    std::vector<double> bounds_buffer;
    const PlainBounds bounds = plain_bounds(forced(frame, bounds_name), bounds_buffer);
    if (bounds.n_blocks == 0) return R_NilValue;
    SEXP values = forced(frame, values_name);
    if (!plain_double_vector(values) || XLENGTH(values) != bounds.n_blocks) return R_NilValue;
    SEXP grid = forced(frame, grid_name);
    if (TYPEOF(grid) != REALSXP || OBJECT(grid) || Rf_getAttrib(grid, R_DimSymbol) != R_NilValue ||
        XLENGTH(grid) > most_elements) {
      return R_NilValue;
    }

    const auto n_grid = static_cast<int>(XLENGTH(grid));
    std::vector<double> grid_buffer;
    const double* const points = n_grid > 0 ? grid_points(grid, grid_buffer) : nullptr;
    if (n_grid > 0 && (points == nullptr || !kelvo::is_sorted_without_nan(points, n_grid))) {
      return R_NilValue;
    }
    SEXP out = kelvo::r::unwind_protected([n_grid] { return Rf_allocVector(REALSXP, n_grid); });
    if (n_grid > 0) {
      kelvo::expand_blocks(points, n_grid, bounds.lower, bounds.upper, REAL(values), bounds.n_blocks,
                           REAL(out));
    }
    return out;
  });
}
