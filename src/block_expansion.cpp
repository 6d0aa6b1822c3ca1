#include "block_expansion.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace kelvo {
namespace {

// Blocks that can contain a point at all (lower < upper, so neither is NaN),
// in list order.
struct Candidates {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> value;
};

Candidates non_empty_blocks(const double* lower, const double* upper, const double* values,
                            const int n_blocks) {
  Candidates c;
  for (int j = 0; j < n_blocks; ++j) {
    if (lower[j] < upper[j]) {
      c.lower.push_back(lower[j]);
      c.upper.push_back(upper[j]);
      c.value.push_back(values[j]);
    }
  }
  return c;
}

// Sorted and pairwise disjoint: then at most one block contains any point,
// and "the last block that contains it" is simply "the block that contains it".
bool sorted_and_disjoint(const Candidates& c) {
  for (std::size_t k = 0; k + 1 < c.lower.size(); ++k) {
    if (!(c.upper[k] <= c.lower[k + 1])) return false;
  }
  return true;
}

bool non_decreasing(const double* x, const int n) {
  for (int i = 0; i + 1 < n; ++i) {
    if (!(x[i] <= x[i + 1])) return false;
  }
  return n == 0 || !std::isnan(x[0]);
}

// Points are x[0 .. n - 1], written to out[0 .. n - 1].
void sweep_disjoint(const Candidates& c, const double* x, const int n, const bool sorted_points,
                    double* out) {
  const auto nc = static_cast<int>(c.lower.size());
  if (nc == 0) return;
  if (sorted_points) {
    int p = 0;
    for (int i = 0; i < n; ++i) {
      while (p < nc && c.upper[p] <= x[i]) ++p;
      if (p == nc) break;
      if (c.lower[p] <= x[i]) out[i] = c.value[p];
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    const auto it = std::upper_bound(c.lower.begin(), c.lower.end(), x[i]);
    if (it == c.lower.begin()) continue;
    const auto p = static_cast<std::size_t>(it - c.lower.begin()) - 1;
    if (x[i] < c.upper[p]) out[i] = c.value[p];
  }
}

// Any blocks: points are sorted once; blocks are taken from the last to the
// first, and each paints only points that no later block has painted, found
// through a "next unpainted point" forest. Every point is painted at most
// once.
void paint_general(const Candidates& c, const double* x, const int n, const bool sorted_points,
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
  for (auto j = static_cast<int>(c.lower.size()) - 1; j >= 0; --j) {
    const auto jj = static_cast<std::size_t>(j);
    const int hi = first_at_or_above(c.upper[jj]);
    for (int p = find(first_at_or_above(c.lower[jj])); p < hi; p = find(p + 1)) {
      out[point(p)] = c.value[jj];
      next[static_cast<std::size_t>(p)] = p + 1;
    }
  }
}

}  // namespace

void expand_blocks(const double* grid, const int n_grid, const double* lower, const double* upper,
                   const double* values, const int n_blocks, double* out) {
  std::fill(out, out + n_grid, 0.0);
  out[0] = values[0];
  out[n_grid - 1] = values[n_blocks - 1];
  if (n_grid < 3) return;
  const double* const x = grid + 1;
  double* const interior = out + 1;
  const int n = n_grid - 2;
  const Candidates c = non_empty_blocks(lower, upper, values, n_blocks);
  const bool sorted_points = non_decreasing(x, n);
  if (sorted_and_disjoint(c)) {
    sweep_disjoint(c, x, n, sorted_points, interior);
  } else {
    paint_general(c, x, n, sorted_points, interior);
  }
}

}  // namespace kelvo
