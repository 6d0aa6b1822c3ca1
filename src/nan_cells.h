// Sums that met two NaNs, made independent of how the columns are paired.
//
// IEEE addition of two NaNs returns one of them, and which one depends on
// the operand order the compiler picked: the vector lanes of a pair of
// columns and the scalar path of a lone column pick differently, so NA + NaN
// could come out NA in one call and NaN in another for the same column. The
// row kernel therefore sums again, in row order, every cell whose sum came
// out NaN, with the order pinned: once the running sum is NaN it is kept
// (quieted, as any arithmetic on it would), so the first NaN met in row
// order, the incoming sum first, is the one that survives. Sums without a
// NaN never get here, so this costs nothing on ordinary data.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_NAN_CELLS_H
#define KELVO_NAN_CELLS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo {

// One addition with the operand order pinned.
inline double add_pinned(const double sum, const double x) {
  // sum + 0.0 quiets a signalling NaN (R's NA is one) as sum + x would.
  return std::isnan(sum) ? sum + 0.0 : sum + x;
}

// n_rows x n_cols `mark` summed into cells 0 .. n_grid - 1 (cell n_grid
// takes the rows without a cell; the row kernel's cells are its slots).
// `working(j, c)` is the kernel's sum of cell c of column j, a double&;
// `incoming(j, c)` the sum it started from. `locate(r0, n, cells)` writes
// the cells of rows r0 .. r0 + n - 1, as the kernel found them. Allocates
// before it writes anything.
template <class Incoming, class Working, class Locate>
void resum_nan_cells(const std::ptrdiff_t n_rows, const std::ptrdiff_t n_cols, const int n_grid,
                     const std::ptrdiff_t chunk_rows, const double* mark, Incoming incoming,
                     Working working, Locate locate) {
  std::vector<std::ptrdiff_t> columns;
  for (std::ptrdiff_t j = 0; j < n_cols; ++j) {
    for (int c = 0; c < n_grid; ++c) {
      if (std::isnan(working(j, c))) {
        columns.push_back(j);
        break;
      }
    }
  }
  if (columns.empty()) return;

  const auto cells_per_column = static_cast<std::size_t>(n_grid) + 1;
  std::vector<std::uint8_t> again(columns.size() * cells_per_column, 0);
  std::vector<int> cells(static_cast<std::size_t>(std::min(chunk_rows, n_rows)));
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const std::ptrdiff_t j = columns[k];
    for (int c = 0; c < n_grid; ++c) {
      if (!std::isnan(working(j, c))) continue;
      again[k * cells_per_column + static_cast<std::size_t>(c)] = 1;
      working(j, c) = incoming(j, c);
    }
  }
  for (std::ptrdiff_t r0 = 0; r0 < n_rows; r0 += chunk_rows) {
    const std::ptrdiff_t n = std::min(chunk_rows, n_rows - r0);
    locate(r0, n, cells.data());
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const std::uint8_t* const flag = again.data() + k * cells_per_column;
      const double* const x = mark + columns[k] * n_rows + r0;
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        const int c = cells[i];
        if (flag[c]) working(columns[k], c) = add_pinned(working(columns[k], c), x[i]);
      }
    }
  }
}

}  // namespace kelvo

#endif  // KELVO_NAN_CELLS_H
