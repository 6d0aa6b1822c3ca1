#include "cell_aggregation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cell_rule.h"

namespace kelvo {
namespace {

constexpr int na_int = std::numeric_limits<int>::min();
constexpr int max_int = std::numeric_limits<int>::max();

// Rows are taken in chunks: cells are found for a chunk once, then each
// column streams over the same rows, so every column still sees its rows in
// increasing order and the cell buffer stays in the L1 cache.
constexpr index_t chunk_rows = 2048;

inline int as_count(const int x) { return x; }
inline int as_count(const double x) { return std::isnan(x) ? na_int : static_cast<int>(x); }

// R's integer addition: NA is sticky, a result outside the 32-bit range
// (the smallest int is NA itself) becomes NA.
inline int add_count(const int sum, const int x, bool& overflow) {
  if (sum == na_int || x == na_int) return na_int;
  const std::int64_t s = static_cast<std::int64_t>(sum) + x;
  if (s > max_int || s < -static_cast<std::int64_t>(max_int)) {
    overflow = true;
    return na_int;
  }
  return static_cast<int>(s);
}

// Adds rows [0, n) of one column into its accumulators, row i going to
// cells[i]; rows whose cell is no_cell are skipped.
template <class Count>
void add_column_chunk(const int* cells, const index_t n, const bool all_placed, const double* mark,
                      const Count* count, double* mark_sum, int* count_sum, bool& overflow) {
  if (all_placed) {
    for (index_t i = 0; i < n; ++i) {
      const int c = cells[i];
      mark_sum[c] += mark[i];
      count_sum[c] = add_count(count_sum[c], as_count(count[i]), overflow);
    }
  } else {
    for (index_t i = 0; i < n; ++i) {
      const int c = cells[i];
      if (c == no_cell) continue;
      mark_sum[c] += mark[i];
      count_sum[c] = add_count(count_sum[c], as_count(count[i]), overflow);
    }
  }
}

// Counts the value toward the report when it landed in no cell.
inline void note_unplaced(const double value, SumReport& report) {
  if (std::isnan(value)) {
    ++report.nan_covariates;
  } else {
    ++report.unplaced;
  }
}

}  // namespace

template <class Count>
SumReport add_row_sums(const SumShape& shape, const double* covar, const double* grid,
                       const double* mark, const Count* count, double* mark_sum, int* count_sum) {
  SumReport report;
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return report;
  const CellLocator locate(grid, shape.n_grid);
  int cells[chunk_rows];
  for (index_t r0 = 0; r0 < shape.n_rows; r0 += chunk_rows) {
    const index_t n = std::min(chunk_rows, shape.n_rows - r0);
    bool all_placed = true;
    for (index_t i = 0; i < n; ++i) {
      const int c = locate(covar[r0 + i]);
      cells[i] = c;
      if (c == no_cell) {
        all_placed = false;
        note_unplaced(covar[r0 + i], report);
      }
    }
    for (index_t j = 0; j < shape.n_cols; ++j) {
      add_column_chunk(cells, n, all_placed, mark + j * shape.n_rows + r0,
                       count + j * shape.n_rows + r0, mark_sum + j * shape.n_grid,
                       count_sum + j * shape.n_grid, report.count_overflow);
    }
  }
  return report;
}

template <class Count>
SumReport add_entry_sums(const SumShape& shape, const double* covar, const double* grid,
                         const double* mark, const Count* count, double* mark_sum, int* count_sum) {
  SumReport report;
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return report;
  const CellLocator locate(grid, shape.n_grid);
  // Columns are independent, so taking them one after the other keeps the
  // row order within every cell and column.
  for (index_t j = 0; j < shape.n_cols; ++j) {
    const index_t offset = j * shape.n_rows;
    double* const ms = mark_sum + j * shape.n_grid;
    int* const cs = count_sum + j * shape.n_grid;
    for (index_t i = 0; i < shape.n_rows; ++i) {
      const index_t k = offset + i;
      if (mark[k] != 1.0) continue;
      const int c = locate(covar[k]);
      if (c == no_cell) {
        note_unplaced(covar[k], report);
        continue;
      }
      ms[c] += mark[k];
      cs[c] = add_count(cs[c], as_count(count[k]), report.count_overflow);
    }
  }
  return report;
}

template SumReport add_row_sums<int>(const SumShape&, const double*, const double*, const double*,
                                     const int*, double*, int*);
template SumReport add_row_sums<double>(const SumShape&, const double*, const double*,
                                        const double*, const double*, double*, int*);
template SumReport add_entry_sums<int>(const SumShape&, const double*, const double*,
                                       const double*, const int*, double*, int*);
template SumReport add_entry_sums<double>(const SumShape&, const double*, const double*,
                                          const double*, const double*, double*, int*);

}  // namespace kelvo
