// The .Call entry point behind cell_index(): the 1-based cell of every value
// of a numeric vector, NA for NA and NaN.
//
// cell_index() has checked the grid (non-decreasing, no NA, at least two
// points) and the type of x before it calls here. x is read without a
// writable pointer: its elements in place when R has them in memory, else
// (a compact sequence, another ALTREP vector) a region at a time into a
// small buffer, so that x is never expanded or changed; so is the grid. Integer values are
// read as doubles.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "cell_rule.h"
#include "r_binding.h"

namespace {

// Values are taken a block at a time; each block is independent of the
// others, so blocks can be handed to different workers without changing a
// result.
constexpr R_xlen_t block_values = 16384;

// Cells of x[from .. from + n - 1] into out[0 .. n - 1], 1-based, NA where the
// value lands in no cell. `values` and `ints` are buffers of n elements.
void index_block(SEXP x, const R_xlen_t from, const R_xlen_t n, const kelvo::CellLocator& locate,
                 std::vector<double>& values, std::vector<int>& ints, int* out) {
  const double* v = nullptr;
  if (TYPEOF(x) == REALSXP) {
    const double* const all = REAL_OR_NULL(x);
    if (all != nullptr) {
      v = all + from;
    } else {
      REAL_GET_REGION(x, from, n, values.data());
      v = values.data();
    }
  } else {
    const int* all = INTEGER_OR_NULL(x);
    if (all != nullptr) {
      all += from;
    } else {
      INTEGER_GET_REGION(x, from, n, ints.data());
      all = ints.data();
    }
    for (R_xlen_t i = 0; i < n; ++i) values[i] = all[i] == NA_INTEGER ? NAN : static_cast<double>(all[i]);
    v = values.data();
  }
  const std::ptrdiff_t missing = locate.locate_many(v, n, out);
  // The locator's 0-based cells (no_cell for NaN) become R's 1-based ones.
  for (R_xlen_t i = 0; i < n; ++i) out[i] += 1;
  if (missing > 0) {
    for (R_xlen_t i = 0; i < n; ++i) {
      if (out[i] == kelvo::no_cell + 1) out[i] = NA_INTEGER;
    }
  }
}

}  // namespace

// x: a double or integer vector; grid: a checked double vector. Returns an
// integer vector of the length of x (without attributes).
extern "C" SEXP kelvo_cell_index(SEXP x, SEXP grid) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    const R_xlen_t n = Rf_xlength(x);
    const Rcpp::IntegerVector result(
        kelvo::r::unwind_protected([n] { return Rf_allocVector(INTSXP, n); }));
    if (n == 0) return result;
    // The grid is read into a copy of its own (it is small), so that a
    // compact grid is not expanded either.
    std::vector<double> points(static_cast<std::size_t>(Rf_xlength(grid)));
    REAL_GET_REGION(grid, 0, Rf_xlength(grid), points.data());
    const kelvo::CellLocator locate(points.data(), static_cast<int>(points.size()));
    const R_xlen_t block = std::min(block_values, n);
    std::vector<double> values(static_cast<std::size_t>(block));
    std::vector<int> ints(TYPEOF(x) == INTSXP ? static_cast<std::size_t>(block) : 0);
    int* const out = INTEGER(result);
    for (R_xlen_t from = 0; from < n; from += block_values) {
      index_block(x, from, std::min(block_values, n - from), locate, values, ints, out + from);
    }
    return result;
  });
}
