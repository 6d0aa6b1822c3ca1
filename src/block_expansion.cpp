#include "block_expansion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <vector>

namespace kelvo {
namespace {

// Only the sanitizer stages' self-tests (tools/sanitizer-driver.sh) build
// with KELVO_PLANT_FAULT, to see the fault planted below fail their stage.
#ifdef KELVO_PLANT_FAULT
constexpr bool plant_fault = true;
#else
constexpr bool plant_fault = false;
#endif

// A block that can contain a point at all (lower < upper, so neither is
// NaN).
struct Block {
  double lower;
  double upper;
  double value;
};

// The non-empty blocks in list order, followed by a sentinel that no sweep
// passes (its upper bound is NaN) and that contains no point but +Inf, for
// which it gives 0.0, the value of a point in no block.
std::vector<Block> non_empty_blocks(const double* lower, const double* upper, const double* values,
                                    const int n_blocks) {
  std::vector<Block> blocks;
  blocks.reserve(static_cast<std::size_t>(n_blocks) + 1);
  for (int j = 0; j < n_blocks; ++j) {
    if (lower[j] < upper[j]) blocks.push_back({lower[j], upper[j], values[j]});
  }
  blocks.push_back({std::numeric_limits<double>::infinity(), std::nan(""), 0.0});
  return blocks;
}

std::size_t count_real(const std::vector<Block>& blocks) { return blocks.size() - 1; }

// Sorted and pairwise disjoint: then at most one block contains any point,
// and "the last block that contains it" is simply "the block that contains it".
bool sorted_and_disjoint(const std::vector<Block>& blocks) {
  for (std::size_t k = 0; k + 1 < count_real(blocks); ++k) {
    if (!(blocks[k].upper <= blocks[k + 1].lower)) return false;
  }
  return true;
}

// One pass over points in non-decreasing order, with one block pointer that
// only moves forward. Writes every point; returns false, leaving `out`
// partly written, as soon as a point is below the one before it or NaN.
bool sweep_sorted(const std::vector<Block>& blocks, const double* x, const int n, double* out) {
  const Block* b = blocks.data();
  double previous = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) {
    const double xi = x[i];
    if (!(previous <= xi)) return false;
    previous = xi;
    while (b->upper <= xi) ++b;
    out[i] = b->lower <= xi ? b->value : 0.0;
  }
  return true;
}

// Disjoint sorted blocks, points in any order: a bisection per point.
void search_disjoint(const std::vector<Block>& blocks, const double* x, const int n, double* out) {
  const auto first = blocks.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(count_real(blocks));
  for (int i = 0; i < n; ++i) {
    out[i] = 0.0;
    const auto it = std::upper_bound(first, last, x[i],
                                     [](const double v, const Block& b) { return v < b.lower; });
    if (it == first) continue;
    const Block& b = *(it - 1);
    if (x[i] < b.upper) out[i] = b.value;
  }
}

bool non_decreasing(const double* x, const int n) {
  for (int i = 0; i + 1 < n; ++i) {
    if (!(x[i] <= x[i + 1])) return false;
  }
  return n == 0 || !std::isnan(x[0]);
}

// Any blocks: points are sorted once; blocks are taken from the last to the
// first, and each paints only points that no later block has painted, found
// through a "next unpainted point" forest. Every point is painted at most
// once.
void paint_general(const std::vector<Block>& c, const double* x, const int n, const bool sorted_points,
                   double* out) {
  std::vector<int> order;
  if (!sorted_points) {
    order.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (!std::isnan(x[i])) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [x](const int a, const int b) { return x[a] < x[b]; });
  }
  const int m = sorted_points ? n : static_cast<int>(order.size());
  const auto point = [&](const int p) { return sorted_points ? p : order[static_cast<std::size_t>(p)]; };
  const auto first_at_or_above = [&](const double bound) {
    int lo = 0;
    int hi = m;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (x[point(mid)] < bound) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  std::vector<int> next(static_cast<std::size_t>(m) + 1);
  std::iota(next.begin(), next.end(), 0);
  const auto find = [&next](int p) {
    while (next[static_cast<std::size_t>(p)] != p) {
      const int up = next[static_cast<std::size_t>(next[static_cast<std::size_t>(p)])];
      next[static_cast<std::size_t>(p)] = up;
      p = up;
    }
    return p;
  };
  std::fill(out, out + n, 0.0);
  for (auto j = static_cast<int>(count_real(c)) - 1; j >= 0; --j) {
    const Block& b = c[static_cast<std::size_t>(j)];
    const int hi = first_at_or_above(b.upper);
    for (int p = find(first_at_or_above(b.lower)); p < hi; p = find(p + 1)) {
      out[point(p)] = b.value;
      next[static_cast<std::size_t>(p)] = p + 1;
    }
  }
}

}  // namespace

void expand_blocks(const double* grid, const int n_grid, const double* lower, const double* upper,
                   const double* values, const int n_blocks, double* out) {
  if constexpr (plant_fault) {
    // one past the end of the lower bounds
    const volatile double past_end = lower[n_blocks];
    static_cast<void>(past_end);
  }
  if (n_grid < 3) {
    out[0] = values[0];
    out[n_grid - 1] = values[n_blocks - 1];
    return;
  }
  out[0] = values[0];
  out[n_grid - 1] = values[n_blocks - 1];
  const double* const x = grid + 1;
  double* const interior = out + 1;
  const int n = n_grid - 2;
  const std::vector<Block> blocks = non_empty_blocks(lower, upper, values, n_blocks);
  if (sorted_and_disjoint(blocks)) {
    if (sweep_sorted(blocks, x, n, interior)) return;
    search_disjoint(blocks, x, n, interior);
  } else {
    paint_general(blocks, x, n, non_decreasing(x, n), interior);
  }
}

}  // namespace kelvo
