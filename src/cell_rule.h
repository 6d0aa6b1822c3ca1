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
#include <cstddef>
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

// The grids the R functions accept: non-decreasing and free of NaN, grid[0]
// included. Their checks may have been answered by an object's metadata, so
// the entry points test the data themselves.
inline bool is_sorted_without_nan(const double* grid, const int n_grid) {
  for (int k = 0; k < n_grid; ++k) {
    if (std::isnan(grid[k]) || (k > 0 && !(grid[k - 1] <= grid[k]))) return false;
  }
  return true;
}

// Applies the cell rule to many values of one grid. The grid is checked once,
// at construction. Other grids than searchable ones take the literal scan.
//
// On a searchable grid the cell of a value is the number of points among
// up = grid[1 .. n_grid - 1] that are <= value. The points are spread over
// equal-width buckets by a bucket function that is monotone in the value
// (a subtraction, a multiplication by a positive constant, a clamp and a
// truncation, each monotone under IEEE rounding). Monotonicity alone makes
// the table exact, whatever the rounding: every point in a lower bucket than
// the value's is <= value, every point in a higher bucket is > value. So the
// answer is the bucket's first index plus the number of the bucket's own
// points that are <= value: one comparison when no bucket holds more than
// one point, else a bisection of the bucket's points. No correction step is
// needed and none is made. The tables take a few dozen bytes per grid point.
class CellLocator {
 public:
  CellLocator(const double* grid, const int n_grid)
      : grid_(grid), n_grid_(n_grid), searchable_(n_grid >= 2 && is_searchable_grid(grid, n_grid)) {
    if (searchable_) build_table();
  }

  bool searchable() const { return searchable_; }

  // Cells of values x[0 .. n - 1] into cells[0 .. n - 1]; returns how many
  // landed in no cell. The loop is specialised once per call, not per value.
  std::ptrdiff_t locate_many(const double* x, const std::ptrdiff_t n, int* cells) const {
    if (!searchable_) {
      std::ptrdiff_t missing = 0;
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        const int c = locate_cell(x[i], grid_, n_grid_);
        cells[i] = c;
        missing += c == no_cell;
      }
      return missing;
    }
    switch (mode_) {
      case Mode::count: return locate_all(x, n, cells, [this](const double v) { return count_below(v); });
      case Mode::step: return locate_all(x, n, cells, [this](const double v) { return step(v); });
      case Mode::bisect: break;
    }
    return locate_all(x, n, cells, [this](const double v) { return bisect(v); });
  }

 private:
  // count: few points, counted without a branch; step: no bucket holds
  // more than one point; bisect: some bucket holds more, and the bucket's
  // points are bisected without branches.
  enum class Mode { count, step, bisect };

  // Below this many points a branch-free count over all of them is cheapest.
  static constexpr int small_grid = 8;
  // Buckets per point tried, from the fewest: a grid whose points crowd in
  // places gets more buckets, up to a table of max_buckets.
  static constexpr int bucket_factors[] = {2, 8, 32};
  static constexpr std::size_t max_buckets = std::size_t{1} << 16;
  // Even the first try stays below this (a table of 32 MB): a larger grid
  // gets several points per bucket rather than tables far larger than it.
  static constexpr std::size_t max_first_buckets = std::size_t{1} << 21;

  struct Bucket {
    double first;  // the first point at or above the bucket (NaN if none)
    int start;     // the number of points in lower buckets
  };

  // The search functions below give the rule's cell for any value but NaN;
  // locate_all() sets NaN values apart, outside the hot loop.
  template <class Search>
  std::ptrdiff_t locate_all(const double* x, const std::ptrdiff_t n, int* cells,
                            const Search& search) const {
    std::ptrdiff_t missing = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      cells[i] = search(x[i]);
      missing += std::isnan(x[i]);
    }
    if (missing > 0) {
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) cells[i] = no_cell;
      }
    }
    return missing;
  }

  // points_ is up[0 .. m - 1] followed by a NaN, with which no comparison
  // holds: a bucket that no point reaches reads it as its first point.
  int count_below(const double value) const {
    int c = 0;
    for (int k = 0; k < m_; ++k) c += points_[static_cast<std::size_t>(k)] <= value;
    return c;
  }

  std::size_t bucket_of(const double value) const {
    const double t = (value - low_) * scale_;
    // Written so that the compiler can use min/max instructions instead of
    // branches (with a literal 0.0 it does not); NaN takes bucket 0.
    const double above = first_bucket_ < t ? t : first_bucket_;
    const double clamped = above < last_bucket_ ? above : last_bucket_;
    return static_cast<std::size_t>(static_cast<std::int64_t>(clamped));
  }

  int step(const double value) const {
    const Bucket& b = buckets_[bucket_of(value)];
    return b.start + (b.first <= value);
  }

  // The answer lies in [start, end) of the value's bucket, or is end. The
  // range halves at each step whatever the comparison says, so the loop
  // depends only on the bucket's size; the comparison only picks the half.
  int bisect(const double value) const {
    const std::size_t b = bucket_of(value);
    std::size_t first = static_cast<std::size_t>(buckets_[b].start);
    std::size_t size = static_cast<std::size_t>(buckets_[b + 1].start) - first;
    const double* const p = points_.data();
    while (size > 1) {
      const std::size_t half = size / 2;
      first = p[first + half - 1] <= value ? first + half : first;
      size -= half;
    }
    if (size == 1) first += p[first] <= value;
    return static_cast<int>(first);
  }

  void build_table() {
    const double* const up = grid_ + 1;
    m_ = n_grid_ - 1;
    points_.assign(up, up + m_);
    points_.push_back(std::nan(""));
    if (m_ <= small_grid) {
      mode_ = Mode::count;
      return;
    }
    // Buckets span the finite points; infinite ones fall into the end
    // buckets through the clamp.
    int first = 0;
    while (first < m_ && !std::isfinite(up[first])) ++first;
    int last = m_ - 1;
    while (last > first && !std::isfinite(up[last])) --last;
    const bool spread = first < m_ && last > first && up[last] > up[first];
    int most = spread ? m_ : fill_buckets(1, 0.0, 0.0);
    for (const int factor : bucket_factors) {
      if (!spread) break;
      std::size_t wanted = static_cast<std::size_t>(factor) * static_cast<std::size_t>(m_);
      if (factor > bucket_factors[0] && wanted > max_buckets) break;
      wanted = std::min(wanted, max_first_buckets);
      most = fill_buckets(wanted, up[first], up[last]);
      if (most <= 1) break;
    }
    mode_ = most <= 1 ? Mode::step : Mode::bisect;
  }

  // Spreads the points over n_buckets buckets between low and high (a
  // single bucket when the span is empty or too wide for a double); returns
  // the most points any bucket holds.
  int fill_buckets(std::size_t n_buckets, const double low, const double high) {
    low_ = low;
    scale_ = 0.0;
    if (n_buckets > 1) {
      scale_ = static_cast<double>(n_buckets) / (high - low);
      if (!(scale_ > 0.0) || !std::isfinite(scale_)) {
        scale_ = 0.0;
        n_buckets = 1;
      }
    }
    last_bucket_ = static_cast<double>(n_buckets - 1);
    // One more bucket closes the table, so that bucket b's points are
    // points_[buckets_[b].start .. buckets_[b + 1].start - 1].
    buckets_.assign(n_buckets + 1, Bucket{0.0, 0});
    for (int k = 0; k < m_; ++k) ++buckets_[bucket_of(points_[static_cast<std::size_t>(k)]) + 1].start;
    int most = 0;
    for (std::size_t b = 1; b <= n_buckets; ++b) {
      most = std::max(most, buckets_[b].start);
      buckets_[b].start += buckets_[b - 1].start;
    }
    for (Bucket& b : buckets_) b.first = points_[static_cast<std::size_t>(b.start)];
    return most;
  }

  const double* grid_;
  int n_grid_;
  bool searchable_;
  Mode mode_ = Mode::count;
  int m_ = 0;
  double low_ = 0.0;
  double scale_ = 0.0;
  double first_bucket_ = 0.0;
  double last_bucket_ = 0.0;
  std::vector<double> points_;
  std::vector<Bucket> buckets_;
};

}  // namespace kelvo

#endif  // KELVO_CELL_RULE_H
