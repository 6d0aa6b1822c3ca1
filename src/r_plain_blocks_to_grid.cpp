// The .Call entry point that serves blocks_to_grid() in one step when its
// arguments are plain and valid as they stand.
//
// The arguments come as values, evaluated by R before the call. Whatever is
// not plainly valid (a class, a NaN bound, an unsorted grid, a wrong
// length, a vector R cannot read) is declined with NULL, and
// blocks_to_grid() then runs its checks as ever and raises what they
// raise. So this path never refuses anything and never raises an error of
// its own: it either gives the result those checks and the kernel would
// give, or nothing.
//
// Integers and ALTREP objects (a grid from sort() is an ALTREP wrapper) are
// copied out as doubles by region reads, which expand nothing, and the
// copies are what is tested and used: the points tested are the points
// used, whatever the object does later. Listed blocks are read only where
// R holds them itself.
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

// Numbers as the checked path takes them without a method's word: stored
// as doubles or integers, with no class to speak for them.
bool plain_numbers(SEXP x) { return (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && !Rf_isObject(x); }

// The same, without a "dim" attribute.
bool plain_number_vector(SEXP x) {
  return plain_numbers(x) && Rf_getAttrib(x, R_DimSymbol) == R_NilValue;
}

double as_double(const int x) { return x == NA_INTEGER ? NA_REAL : static_cast<double>(x); }

// The elements of plain numbers as as.double() gives them, in `out`: the
// object's own where R holds them as doubles itself, else read by regions
// (which expand no ALTREP object) into `buffer`. False when R cannot read
// them.
bool doubles_read(SEXP x, std::vector<double>& buffer, const double*& out) {
  if (TYPEOF(x) == REALSXP && !ALTREP(x)) {
    out = REAL(x);
    return true;
  }
  const R_xlen_t n = XLENGTH(x);
  buffer.resize(static_cast<std::size_t>(n));
  try {
    if (TYPEOF(x) == REALSXP) {
      kelvo::r::read_doubles(x, 0, n, buffer.data());
    } else {
      std::vector<int> ints(static_cast<std::size_t>(n));
      kelvo::r::read_ints(x, 0, n, ints.data());
      for (std::size_t i = 0; i < ints.size(); ++i) buffer[i] = as_double(ints[i]);
    }
  } catch (const kelvo::r::unreadable_input&) {
    return false;
  }
  out = buffer.data();
  return true;
}

bool free_of_nan(const double* x, const R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) return false;
  }
  return true;
}

// The bounds of a plain two-column matrix, a data frame of two plain
// columns, or a plain list of plain c(lower, upper) pairs: lower and upper
// point into R's memory or into the buffers. n_blocks is 0 when the bounds
// are anything else, or not valid as they stand (no block, more than
// 2^31 - 1, a NaN bound, unreadable).
struct PlainBounds {
  const double* lower = nullptr;
  const double* upper = nullptr;
  int n_blocks = 0;
};

struct BoundsBuffers {
  std::vector<double> lower;
  std::vector<double> upper;
};

PlainBounds matrix_bounds(SEXP bounds, BoundsBuffers& buffers) {
  SEXP dim = Rf_getAttrib(bounds, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[1] != 2) return {};
  const R_xlen_t n = INTEGER(dim)[0];
  if (n < 1 || 2 * n != XLENGTH(bounds)) return {};
  const double* both = nullptr;
  if (!doubles_read(bounds, buffers.lower, both) || !free_of_nan(both, 2 * n)) return {};
  return {both, both + n, static_cast<int>(n)};
}

PlainBounds column_bounds(SEXP bounds, BoundsBuffers& buffers) {
  if (XLENGTH(bounds) != 2) return {};
  SEXP lower = VECTOR_ELT(bounds, 0);
  SEXP upper = VECTOR_ELT(bounds, 1);
  if (!plain_number_vector(lower) || !plain_number_vector(upper)) return {};
  // Compact row names are handed out expanded (or as an ALTREP range),
  // which allocates.
  const R_xlen_t n = Rf_xlength(
      kelvo::r::unwind_protect([bounds] { return Rf_getAttrib(bounds, R_RowNamesSymbol); }));
  if (n < 1 || n > most_elements || XLENGTH(lower) != n || XLENGTH(upper) != n) return {};
  const double* lo = nullptr;
  const double* up = nullptr;
  if (!doubles_read(lower, buffers.lower, lo) || !doubles_read(upper, buffers.upper, up) ||
      !free_of_nan(lo, n) || !free_of_nan(up, n)) {
    return {};
  }
  return {lo, up, static_cast<int>(n)};
}

// The two ends of a listed block held in R's memory, or false.
bool pair_of(SEXP block, double* ends) {
  if (!plain_numbers(block) || ALTREP(block) || XLENGTH(block) != 2) return false;
  for (R_xlen_t k = 0; k < 2; ++k) {
    ends[k] = TYPEOF(block) == REALSXP ? REAL(block)[k] : as_double(INTEGER(block)[k]);
  }
  return free_of_nan(ends, 2);
}

PlainBounds listed_bounds(SEXP bounds, BoundsBuffers& buffers) {
  const R_xlen_t n = XLENGTH(bounds);
  if (n < 1 || n > most_elements || Rf_getAttrib(bounds, R_DimSymbol) != R_NilValue) return {};
  buffers.lower.resize(static_cast<std::size_t>(n));
  buffers.upper.resize(static_cast<std::size_t>(n));
  for (R_xlen_t j = 0; j < n; ++j) {
    double ends[2];
    if (!pair_of(VECTOR_ELT(bounds, j), ends)) return {};
    buffers.lower[static_cast<std::size_t>(j)] = ends[0];
    buffers.upper[static_cast<std::size_t>(j)] = ends[1];
  }
  return {buffers.lower.data(), buffers.upper.data(), static_cast<int>(n)};
}

PlainBounds plain_bounds(SEXP bounds, BoundsBuffers& buffers) {
  if (plain_numbers(bounds)) return matrix_bounds(bounds, buffers);
  if (TYPEOF(bounds) != VECSXP || ALTREP(bounds)) return {};
  if (Rf_inherits(bounds, "data.frame")) return column_bounds(bounds, buffers);
  if (Rf_isObject(bounds)) return {};
  return listed_bounds(bounds, buffers);
}

}  // namespace

// The arguments of a blocks_to_grid() call. Returns the value of every
// grid point, or NULL.
extern "C" SEXP kelvo_plain_blocks_to_grid(SEXP bounds_arg, SEXP values, SEXP grid) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    BoundsBuffers bounds_buffers;
    const PlainBounds bounds = plain_bounds(bounds_arg, bounds_buffers);
    if (bounds.n_blocks == 0) return R_NilValue;
    if (!plain_number_vector(values) || XLENGTH(values) != bounds.n_blocks) return R_NilValue;
    if (!plain_number_vector(grid) || XLENGTH(grid) > most_elements) return R_NilValue;

    std::vector<double> values_buffer, grid_buffer;
    const double* block_values = nullptr;
    const double* points = nullptr;
    const auto n_grid = static_cast<int>(XLENGTH(grid));
    if (!doubles_read(values, values_buffer, block_values) || !doubles_read(grid, grid_buffer, points) ||
        !kelvo::is_sorted_without_nan(points, n_grid)) {
      return R_NilValue;
    }
    SEXP out = kelvo::r::unwind_protect([n_grid] { return Rf_allocVector(REALSXP, n_grid); });
    if (n_grid > 0) {
      kelvo::expand_blocks(points, n_grid, bounds.lower, bounds.upper, block_values, bounds.n_blocks,
                           REAL(out));
    }
    return out;
  });
}
