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
#include <cstddef>
#include <vector>

#include "cell_index_blocks.h"
#include "cell_rule.h"
#include "r_arguments.h"
#include "r_input_reading.h"
#include "r_interrupt.h"

namespace {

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

// The cells of values R holds in memory, shared between threads.
void index_in_place(const void* data, const SEXPTYPE type, const R_xlen_t n,
                    const kelvo::CellLocator& locate, const int threads, int* out) {
  kelvo::RunOptions run;
  run.threads = threads;
  run.keep_going = kelvo::r::InterruptPoll();
  const bool done = type == REALSXP
                        ? kelvo::index_cells(static_cast<const double*>(data), n, locate, NA_INTEGER, out, run)
                        : kelvo::index_cells(static_cast<const int*>(data), n, locate, NA_INTEGER, out, run);
  // Every thread has been joined: the interrupt can be raised now.
  if (!done) throw kelvo::r::interrupted{};
}

// The cells of values read a block at a time, on R's thread.
void index_by_regions(SEXP x, const R_xlen_t n, const kelvo::CellLocator& locate, int* out) {
  const R_xlen_t block = std::min<R_xlen_t>(kelvo::index_block_values, n);
  std::vector<double> values(static_cast<std::size_t>(block));
  std::vector<int> ints(TYPEOF(x) == INTSXP ? static_cast<std::size_t>(block) : 0);
  for (R_xlen_t from = 0; from < n; from += block) {
    index_region(x, from, std::min(block, n - from), locate, values, ints, out + from);
  }
}

}  // namespace

// x: a double or integer vector; grid: a double vector of at least two
// points in non-decreasing order, without NaN; threads: the most threads to
// use, an integer of at least 1. Returns an integer vector of the length of
// x (without attributes), or a refusal (see r_arguments.h).
extern "C" SEXP kelvo_cell_index(SEXP x, SEXP grid, SEXP threads) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    using kelvo::r::naming_argument;
    kelvo::r::verify_storage(x, "x", REALSXP, INTSXP);
    const int n_grid = kelvo::r::grid_length(grid);
    const int n_threads = kelvo::r::threads_argument(threads);
    std::vector<double> grid_buffer;
    const double* const points = kelvo::r::sorted_grid_points(grid, n_grid, grid_buffer);

    const R_xlen_t n = XLENGTH(x);
    const kelvo::r::held result(kelvo::r::unwind_protect([n] { return Rf_allocVector(INTSXP, n); }));
    if (n == 0) return result;
    const kelvo::CellLocator locate(points, n_grid);
    const void* const data = naming_argument("x", [&] { return kelvo::r::read_only_data(x); });
    if (data != nullptr) {
      index_in_place(data, static_cast<SEXPTYPE>(TYPEOF(x)), n, locate, n_threads, INTEGER(result));
    } else {
      naming_argument("x", [&] { index_by_regions(x, n, locate, INTEGER(result)); });
    }
    return result;
  });
}
