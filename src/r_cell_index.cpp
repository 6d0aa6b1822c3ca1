// The .Call entry point behind cell_index(): the 1-based cell of every value
// of a numeric vector, NA for NA and NaN.
//
// x is read without a writable pointer: its elements in place when R has
// them in memory, else (a compact sequence, another ALTREP vector) a region
// at a time into a small buffer, so that x is never expanded or changed; so
// is the grid. Integer values are read as doubles. cell_index() has checked
// both, but its checks may have been answered by methods or metadata, so
// their type, length and order are tested again here on the data itself.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "cell_rule.h"
#include "r_binding.h"
#include "r_input_reading.h"

namespace {

// Values are taken a block at a time; each block is independent of the
// others, so blocks can be handed to different workers without changing a
// result.
constexpr R_xlen_t block_values = 16384;

struct refused {
  std::string message;
};

// Cells of x[from .. from + n - 1] into out[0 .. n - 1], 1-based, NA where the
// value lands in no cell. `values` and `ints` are buffers of n elements.
void index_block(SEXP x, const void* data, const R_xlen_t from, const R_xlen_t n,
                 const kelvo::CellLocator& locate, std::vector<double>& values, std::vector<int>& ints,
                 int* out) {
  const double* v = nullptr;
  if (TYPEOF(x) == REALSXP) {
    if (data != nullptr) {
      v = static_cast<const double*>(data) + from;
    } else {
      kelvo::r::read_doubles(x, from, n, values.data());
      v = values.data();
    }
  } else {
    const int* all = static_cast<const int*>(data);
    if (all != nullptr) {
      all += from;
    } else {
      kelvo::r::read_ints(x, from, n, ints.data());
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

SEXP refusal(const std::string& message) {
  return kelvo::r::unwind_protected([&] { return Rf_mkString(message.c_str()); });
}

}  // namespace

// x: a double or integer vector; grid: a double vector of at least two
// points in non-decreasing order, without NaN. Returns an integer vector of
// the length of x (without attributes), or a character string: the message
// for an argument that is not what it was checked to be.
extern "C" SEXP kelvo_cell_index(SEXP x, SEXP grid) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    try {
      if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) {
        throw refused{std::string("`x` must be stored as double or integer, not ") +
                      Rf_type2char(TYPEOF(x)) + "."};
      }
      if (TYPEOF(grid) != REALSXP || XLENGTH(grid) < 2 ||
          XLENGTH(grid) > std::numeric_limits<int>::max()) {
        throw refused{"`grid` must be a double vector of 2 to 2^31 - 1 points."};
      }
      std::vector<double> grid_buffer;
      const double* const points =
          kelvo::r::naming_argument("grid", [&] { return kelvo::r::doubles_of(grid, grid_buffer); });
      const int n_grid = static_cast<int>(XLENGTH(grid));
      if (!kelvo::is_sorted_without_nan(points, n_grid)) {
        throw refused{"`grid` must be in non-decreasing order and free of NA and NaN."};
      }
      const R_xlen_t n = XLENGTH(x);
      const Rcpp::IntegerVector result(
          kelvo::r::unwind_protected([n] { return Rf_allocVector(INTSXP, n); }));
      if (n == 0) return result;
      const kelvo::CellLocator locate(points, n_grid);
      const void* const data = kelvo::r::naming_argument("x", [&] { return kelvo::r::read_only_data(x); });
      const R_xlen_t block = std::min(block_values, n);
      std::vector<double> values(static_cast<std::size_t>(block));
      std::vector<int> ints(TYPEOF(x) == INTSXP ? static_cast<std::size_t>(block) : 0);
      int* const out = INTEGER(result);
      kelvo::r::naming_argument("x", [&] {
        for (R_xlen_t from = 0; from < n; from += block_values) {
          index_block(x, data, from, std::min(block_values, n - from), locate, values, ints, out + from);
        }
      });
      return result;
    } catch (const refused& e) {
      return refusal(e.message);
    } catch (const kelvo::r::unreadable_input& e) {
      return refusal("`" + e.argument + "` cannot be read: " + e.message);
    }
  });
}
