// The grid cell rule and a locator that applies it quickly.
//
// Cell 0 takes every value below grid[1], cell n_grid - 1 every value at or
// above the last point, and cell k in between the half-open range
// [grid[k], grid[k + 1]). On a grid that is out of order the answer is the
// first k of an upward scan for which grid[k] <= value < grid[k + 1].
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_CELL_RULE_H
#define KELVO_CELL_RULE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvo {

// Returned for a value that lands in no cell: a NaN value, or a value for
// which the scan over an out-of-order grid finds no cell.
constexpr int no_cell = -1;

// The rule exactly as stated, for any grid; never reads outside
// grid[0 .. n_grid - 1]. A single-point grid has one cell that takes every
// non-NaN value; an empty grid has none.
inline int locate_cell(const double value, const double* grid, const int n_grid) {
  if (n_grid <= 0 || std::isnan(value)) return no_cell;
  if (n_grid == 1) return 0;
  if (value < grid[1]) return 0;
  if (value >= grid[n_grid - 1]) return n_grid - 1;
  for (int k = 1; k + 1 < n_grid; ++k) {
    if (grid[k] <= value && value < grid[k + 1]) return k;
  }
  return no_cell;
}

// True when grid[1 .. n_grid - 1] is non-decreasing and free of NaN. The rule
// never looks at grid[0], so its value does not matter. On such a grid the
// cell is "the number of points among grid[1 ..] that are <= value", which a
// bisection or a bucket table finds without a scan.
inline bool is_searchable_grid(const double* grid, const int n_grid) {
  if (n_grid < 2) return true;
  if (std::isnan(grid[1])) return false;
  for (int k = 1; k + 1 < n_grid; ++k) {
    // `!(a <= b)` is also true when b is NaN.
    if (!(grid[k] <= grid[k + 1])) return false;
  }
  return true;
}

// Applies the cell rule to many values of one grid. The grid is checked once,
// at construction; on a searchable grid the cell comes from a table of
// starting cells over equal-width buckets and a short exact correction, so
// the answer is always the rule's. Other grids take the literal scan.
class CellLocator {
 public:
  CellLocator(const double* grid, const int n_grid)
      : grid_(grid), n_grid_(n_grid), searchable_(n_grid >= 2 && is_searchable_grid(grid, n_grid)) {
    if (searchable_) build_buckets();
  }

  int operator()(const double value) const {
    return searchable_ ? locate_sorted(value) : locate_cell(value, grid_, n_grid_);
  }

  bool searchable() const { return searchable_; }

 private:
  // Points searched: grid[1 .. n_grid - 1], seen as upper[0 .. n_upper - 1];
  // the cell of a value is the count of those points that are <= value.
  const double* upper() const { return grid_ + 1; }
  int n_upper() const { return n_grid_ - 1; }

  int locate_sorted(const double value) const {
    if (std::isnan(value)) return no_cell;
    const double* const up = upper();
    const int m = n_upper();
    if (value < up[0]) return 0;
    if (value >= up[m - 1]) return m;
    // Here up[0] <= value < up[m - 1], so the answer lies in 1 .. m - 1.
    int lo = 1;
    int hi = m - 1;
    if (!starts_.empty() && value >= low_ && value < high_) {
      const auto b = static_cast<std::size_t>((value - low_) * scale_);
      const std::size_t bucket = std::min(b, starts_.size() - 2);
      lo = std::max(lo, starts_[bucket]);
      hi = std::min(hi, starts_[bucket + 1]);
      if (lo > hi) {
        lo = 1;
        hi = m - 1;
      }
    }
    // Short hint ranges are walked, longer ones bisected.
    int c = upper_bound_in(up, lo, hi, value);
    if (!(up[c - 1] <= value && value < up[c])) c = upper_bound_in(up, 1, m - 1, value);
    return c;
  }

  // First index in [lo, hi] whose point is > value (hi when none before it).
  static int upper_bound_in(const double* up, int lo, int hi, const double value) {
    if (hi - lo <= 8) {
      while (lo < hi && up[lo] <= value) ++lo;
      return lo;
    }
    return static_cast<int>(std::upper_bound(up + lo, up + hi, value) - up);
  }

  // Bucket b covers [low_ + b / scale_, low_ + (b + 1) / scale_); starts_[b]
  // is the answer for the bucket's lower edge. Rounding can make the hint
  // wrong by a point or two; locate_sorted() checks and corrects it.
  void build_buckets() {
    const double* const up = upper();
    const int m = n_upper();
    if (m < 16) return;
    low_ = up[0];
    high_ = up[m - 1];
    if (!std::isfinite(low_) || !std::isfinite(high_) || !(high_ > low_)) {
      // Infinite end points: use the finite interior for the buckets.
      int first = 0;
      while (first < m && !std::isfinite(up[first])) ++first;
      int last = m - 1;
      while (last > first && !std::isfinite(up[last])) --last;
      if (last <= first) return;
      low_ = up[first];
      high_ = up[last];
      if (!(high_ > low_)) return;
    }
    const std::size_t n_buckets = 2 * static_cast<std::size_t>(m);
    scale_ = static_cast<double>(n_buckets) / (high_ - low_);
    if (!std::isfinite(scale_)) return;
    starts_.resize(n_buckets + 1);
    int c = 0;
    for (std::size_t b = 0; b <= n_buckets; ++b) {
      const double edge = low_ + static_cast<double>(b) / scale_;
      while (c < m && up[c] <= edge) ++c;
      starts_[b] = c;
    }
  }

  const double* grid_;
  int n_grid_;
  bool searchable_;
  double low_ = 0.0;
  double high_ = 0.0;
  double scale_ = 0.0;
  std::vector<int> starts_;
};

}  // namespace kelvo

#endif  // KELVO_CELL_RULE_H
