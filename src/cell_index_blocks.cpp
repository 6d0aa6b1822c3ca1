/*
 * Turns each value of a vector into a 1-based cell number, with the caller's `na` for values that
 * land in no cell. Both index_cells() overloads go through index_all(), which shares out
 * fixed-size blocks through an atomic counter; index_block() then locates one block and
 * number_cells() renumbers it in place. Threads share the counter and the stop flag, while each
 * block has its own stretch of `out`.
 */
#include "cell_index_blocks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "na_int.h"

namespace kelvo {
namespace {

// Only the sanitizer stages' self-tests (tools/sanitizer-driver.sh) build
// with KELVO_PLANT_FAULT, to see the fault planted below fail their stage.
#ifdef KELVO_PLANT_FAULT
constexpr bool plant_fault = true;
#else
constexpr bool plant_fault = false;
#endif

// The locator's 0-based cells (no_cell for none) become 1-based ones.
void number_cells(const std::ptrdiff_t missing, const std::ptrdiff_t n, const int na, int* out) {
  // The shift turns no_cell (-1) into 0, which no real cell can hold, so the second pass can still
  // tell the two apart.
  for (std::ptrdiff_t i = 0; i < n; ++i) out[i] += 1;
  if (missing > 0) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      if (out[i] == no_cell + 1) out[i] = na;
    }
  }
}

template <class Value>
bool index_all(const Value* x, const std::ptrdiff_t n, const CellLocator& locate, const int na,
               int* out, const RunOptions& run) {
  // Rounds up: 40000 values give 56383 / 16384 = 3 blocks, the last holding 7232 values; n = 0
  // gives none.
  const std::ptrdiff_t n_blocks = (n + index_block_values - 1) / index_block_values;
  const int wanted = useful_threads(run.threads, n, n_blocks);
  // A block of scratch space per thread, for the conversion of ints.
  const std::size_t scratch = std::is_same<Value, int>::value
                                  ? static_cast<std::size_t>(std::min(index_block_values, n))
                                  : 0;
  std::vector<double> values(scratch * static_cast<std::size_t>(wanted));
  std::atomic<std::ptrdiff_t> next_block{0};
  StopFlag stop;
  const auto work = [&](const int t, int) {
    // The planted fault: every thread converts into the first one's space.
    double* const buffer = values.data() + scratch * static_cast<std::size_t>(plant_fault ? 0 : t);
    // The post-increment hands each block number to one thread only; a thread leaves once its
    // number reaches n_blocks.
    for (std::ptrdiff_t b = next_block++; b < n_blocks; b = next_block++) {
      if (stop.requested()) return;
      if (t == 0 && run.keep_going && !run.keep_going()) {
        stop.request();
        return;
      }
      const std::ptrdiff_t from = b * index_block_values;
      index_block(x + from, std::min(index_block_values, n - from), locate, na, out + from, buffer);
    }
  };
  run_on_threads(wanted, work, stop, run.keep_going);
  return !stop.requested();
}

}  // namespace

void index_block(const double* x, const std::ptrdiff_t n, const CellLocator& locate, const int na,
                 int* out, double*) {
  number_cells(locate.locate_many(x, n, out), n, na, out);
}

void index_block(const int* x, const std::ptrdiff_t n, const CellLocator& locate, const int na,
                 int* out, double* values) {
  // NA must become NaN first: converted as a plain number, it would be located like any other very
  // low value.
  for (std::ptrdiff_t i = 0; i < n; ++i) values[i] = x[i] == na_int ? std::nan("") : static_cast<double>(x[i]);
  number_cells(locate.locate_many(values, n, out), n, na, out);
}

bool index_cells(const double* x, const std::ptrdiff_t n, const CellLocator& locate, const int na,
                 int* out, const RunOptions& run) {
  return index_all(x, n, locate, na, out, run);
}

bool index_cells(const int* x, const std::ptrdiff_t n, const CellLocator& locate, const int na,
                 int* out, const RunOptions& run) {
  return index_all(x, n, locate, na, out, run);
}

}  // namespace kelvo
