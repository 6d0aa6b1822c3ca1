// Slots: where a row (or entry) of a chunk adds, once its cell and its
// `by =` group are known. Slot s = group * n_grid + cell, with the 0-based
// group, so that each group sums into its own block of accumulators; one
// more value takes the rows without a cell or without a group.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_CELL_SLOTS_H
#define KELVO_CELL_SLOTS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "cell_rule.h"
#include "count_arithmetic.h"
#include "sum_shape.h"

namespace kelvo {

// Rows are taken in chunks: slots are found for a chunk once, then each
// column streams over the same rows, so every column still sees its rows in
// increasing order. Large chunks let a column's accumulators, which are hit
// at random, stay in the cache for many rows; the buffer is fixed in size.
constexpr index_t chunk_rows = 16384;

// Rows per chunk when several threads share the work: larger than
// chunk_rows, so that the threads meet less often.
constexpr index_t threaded_chunk_rows = 65536;

// True when a row with this group code takes part: codes are 1-based, and
// anything outside 1 .. n_groups (0, NA, the smallest int) leaves it out.
// Unsigned arithmetic turns every such code into one comparison.
inline bool in_group(const int code, const int n_groups) {
  return static_cast<unsigned>(code) - 1u < static_cast<unsigned>(n_groups);
}

// Counts a value that landed in no cell toward the report.
inline void count_unplaced(const double value, SumReport& report) {
  if (std::isnan(value)) {
    ++report.nan_covariates;
  } else {
    ++report.unplaced;
  }
}

// The same for every value of a chunk whose cell is no_cell. Rows left out
// by their group are not looked at (code may be null: no groups).
inline void note_unplaced(const double* values, const int* cells, const index_t n,
                          const int* code, const int n_groups, SumReport& report) {
  for (index_t i = 0; i < n; ++i) {
    if (cells[i] == no_cell && (code == nullptr || in_group(code[i], n_groups))) {
      count_unplaced(values[i], report);
    }
  }
}

// Turns the cells of a chunk into slots, in place; a row without a cell or
// without a group goes to `unplaced`. The caller has made sure that every
// slot fits an int.
inline void cells_to_slots(const int* code, const index_t n, const int n_grid, const int n_groups,
                           const int unplaced, int* slots) {
  for (index_t i = 0; i < n; ++i) {
    const bool placed = in_group(code[i], n_groups) && slots[i] != no_cell;
    slots[i] = placed ? (code[i] - 1) * n_grid + slots[i] : unplaced;
  }
}

// Slot s = group * n_grid + cell of column j lives at
// cell + n_grid * (j + n_cols * group) of the outputs, which are
// cell x column x group arrays.
inline std::size_t output_at(const int cell, const index_t j, const int group, const int n_grid,
                             const index_t n_cols) {
  return static_cast<std::size_t>(cell) +
         static_cast<std::size_t>(n_grid) *
             (static_cast<std::size_t>(j) + static_cast<std::size_t>(n_cols) * static_cast<std::size_t>(group));
}

// Slots must fit an int, with one more for the unplaced rows (the R
// functions refuse more groups than that). Called before any memory is
// taken or any output written.
inline void verify_slots_fit(const SumShape& shape, const RowGroups& by) {
  if (by.code != nullptr && by.n_groups > 0 &&
      static_cast<std::int64_t>(shape.n_grid) * by.n_groups >= max_int) {
    throw std::length_error("more cells times groups than an int can number");
  }
}

}  // namespace kelvo

#endif  // KELVO_CELL_SLOTS_H
