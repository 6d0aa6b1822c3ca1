// The .Call entry point behind cell_index(): the 1-based cell of every value
// of a numeric vector, NA for NA and NaN.
//
// x is read without a writable pointer: its elements in place when R has
// them in memory, else (a compact sequence, another ALTREP vector) a region
// at a time into a small buffer, so that x is never expanded or changed; so
// is the grid. Integer values are read as doubles. Values in memory are
// shared between threads by blocks; values read by regions are read on R's
// thread alone, one block at a time. cell_index() has checked
// both, but its checks may have been answered by methods or metadata, so
// their type, length and order are tested again here on the data itself.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "cell_index_blocks.h"
#include "cell_rule.h"
#include "r_binding.h"
#include "r_input_reading.h"
#include "r_interrupt.h"

namespace {

struct refused {
  std::string message;
};

// Cells of x[from .. from + n - 1] into out[0 .. n - 1], for an x that R
// has no pointer to: the values are read as a region into `values` (and
// `ints`), buffers of n elements.
void index_region(SEXP x, const R_xlen_t from, const R_xlen_t n, const kelvo::CellLocator& locate,
                  std::vector<double>& values, std::vector<int>& ints, int* out) {
  if (TYPEOF(x) == REALSXP) {
    kelvo::r::read_doubles(x, from, n, values.data());
    kelvo::index_block(values.data(), n, locate, NA_INTEGER, out, nullptr);
  } else {
    kelvo::r::read_ints(x, from, n, ints.data());
    kelvo::index_block(ints.data(), n, locate, NA_INTEGER, out, values.data());
  }
}

SEXP refusal(const std::string& message) {
  return kelvo::r::unwind_protected([&] { return Rf_mkString(message.c_str()); });
}

}  // namespace

// x: a double or integer vector; grid: a double vector of at least two
// points in non-decreasing order, without NaN; threads: the most threads to
// use, an integer of at least 1. Returns an integer vector of
// the length of x (without attributes), or a character string: the message
// for an argument that is not what it was checked to be.
extern "C" SEXP kelvo_cell_index(SEXP x, SEXP grid, SEXP threads) {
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
      if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER_ELT(threads, 0) < 1) {
        throw refused{"`threads` must be a whole number of at least 1."};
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
      int* const out = INTEGER(result);
      if (data != nullptr) {
        kelvo::RunOptions run;
        run.threads = INTEGER_ELT(threads, 0);
        run.keep_going = kelvo::r::InterruptPoll();
        const bool done = TYPEOF(x) == REALSXP
                              ? kelvo::index_cells(static_cast<const double*>(data), n, locate, NA_INTEGER, out, run)
                              : kelvo::index_cells(static_cast<const int*>(data), n, locate, NA_INTEGER, out, run);
        // Every thread has been joined: the interrupt can be raised now.
        if (!done) throw Rcpp::internal::InterruptedException();
        return result;
      }
      const R_xlen_t block = std::min<R_xlen_t>(kelvo::index_block_values, n);
      std::vector<double> values(static_cast<std::size_t>(block));
      std::vector<int> ints(TYPEOF(x) == INTSXP ? static_cast<std::size_t>(block) : 0);
      kelvo::r::naming_argument("x", [&] {
        for (R_xlen_t from = 0; from < n; from += block) {
          index_region(x, from, std::min(block, n - from), locate, values, ints, out + from);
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
