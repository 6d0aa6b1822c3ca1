#include "cell_aggregation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cell_rule.h"
#include "nan_cells.h"

namespace kelvo {
namespace {

constexpr int na_int = std::numeric_limits<int>::min();
constexpr int max_int = std::numeric_limits<int>::max();

// Rows are taken in chunks: cells are found for a chunk once, then each
// column streams over the same rows, so every column still sees its rows in
// increasing order. Large chunks let a column's accumulators, which are hit
// at random, stay in the cache for many rows; the buffer is fixed in size.
constexpr index_t chunk_rows = 16384;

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

// Tracks a bound on |sum| over the count accumulators of a column (or of a
// group of columns), so that a chunk whose counts cannot push any sum out of
// the 32-bit range is added without a check per entry. The kernels add a
// chunk with plain wrapping additions while they note the largest |count|;
// when the bound does not admit the chunk afterwards, they subtract the same
// counts again, which restores the sums exactly, and redo the chunk with
// R's checked arithmetic. So the results are always those of checked
// addition: no sum that could leave the range, and no NA, is ever kept from
// the unchecked path.
class CountBound {
 public:
  CountBound() = default;
  CountBound(const int* sums, const int n) { include(sums, n); }

  // Takes in more starting sums.
  void include(const int* sums, const int n) {
    for (int c = 0; c < n && bound_ >= 0; ++c) {
      if (sums[c] == na_int) {
        bound_ = -1;
      } else {
        bound_ = std::max<std::int64_t>(bound_, std::abs(static_cast<std::int64_t>(sums[c])));
      }
    }
  }

  bool lost() const { return bound_ < 0; }

  // True when n additions of counts no larger than `largest` in size keep
  // every sum in range; the bound then grows by what they could add.
  bool admit(const index_t n, const std::int64_t largest) {
    if (bound_ < 0 || largest < 0) return false;
    const std::int64_t grow = static_cast<std::int64_t>(n) * largest;
    if (grow > max_int - bound_) return false;
    bound_ += grow;
    return true;
  }

  // After checked additions: the sums may hold NA now, so the bound is no
  // longer to be trusted.
  void forget() { bound_ = -1; }

 private:
  std::int64_t bound_ = 0;
};

// Counts a value that landed in no cell toward the report.
inline void count_unplaced(const double value, SumReport& report) {
  if (std::isnan(value)) {
    ++report.nan_covariates;
  } else {
    ++report.unplaced;
  }
}

// True when a row with this group code takes part: codes are 1-based, and
// anything outside 1 .. n_groups (0, NA, the smallest int) leaves it out.
// Unsigned arithmetic turns every such code into one comparison.
inline bool in_group(const int code, const int n_groups) {
  return static_cast<unsigned>(code) - 1u < static_cast<unsigned>(n_groups);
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

// Turns the cells of a chunk into slots, slot = group * n_grid + cell with
// the 0-based group, so that each group sums into its own block of
// accumulators; a row without a cell or without a group goes to `unplaced`.
// The caller has made sure that every slot fits an int. Returns how many
// rows went to `unplaced`.
inline index_t cells_to_slots(const int* code, const index_t n, const int n_grid,
                              const int n_groups, const int unplaced, int* cells) {
  index_t missing = 0;
  for (index_t i = 0; i < n; ++i) {
    const bool placed = in_group(code[i], n_groups) && cells[i] != no_cell;
    cells[i] = placed ? (code[i] - 1) * n_grid + cells[i] : unplaced;
    missing += !placed;
  }
  return missing;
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

// Slots fit an int, with one more for the unplaced rows.
inline bool slots_fit(const int n_grid, const int n_groups) {
  return static_cast<std::int64_t>(n_grid) * n_groups < max_int;
}

// Adds n ones, one at a time, onto `sum`. All the contributions are equal, so
// their order does not matter; while every partial sum is a whole number of
// at most 2^53 in size each addition is exact and one addition does it all.
inline double add_ones(const double sum, const index_t n) {
  constexpr double exact_limit = 9007199254740992.0;  // 2^53
  const auto k = static_cast<double>(n);
  if (std::floor(sum) == sum && std::abs(sum) + k <= exact_limit) return sum + k;
  double s = sum;
  for (index_t i = 0; i < n; ++i) s += 1.0;
  return s;
}

// The row kernel keeps the accumulators of a group of W columns (W = 1, 2
// or 4) interleaved, cell by cell, in a working copy: one row then updates
// W neighbouring sums with a few vector additions. Each lane is an ordinary
// IEEE (or wrapping integer) addition of its own column, so every sum gets
// exactly the additions, in exactly the order, of the row-by-row loop. The
// copy has one extra cell that takes the rows without a cell, so that the
// loop has no branch; it is never copied back.
using lane2d = double __attribute__((vector_size(16)));
using lane4u = unsigned __attribute__((vector_size(16)));

template <class T>
inline T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store(void* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// |x| for x >= 0, |x| - 1 for x < 0, and the largest int for NA: or-ing
// these over a chunk bounds its largest |count| (plus one) from above.
inline unsigned magnitude(const unsigned x) { return x ^ (0u - (x >> 31)); }

template <int W, class Count>
struct ColumnGroup {
  const double* mark[W];
  const Count* count[W];
  double* marks;    // (n_grid + 1) x W, cell-major
  unsigned* counts; // the same, for the counts
};

// Adds one chunk of rows of a group; with `with_counts` false only the
// marks, with `with_marks` false only the counts. Returns the or of the
// counts' magnitudes.
template <int W, bool with_counts, bool with_marks, class Count>
unsigned add_group_chunk(const int* cells, const index_t n, const ColumnGroup<W, Count>& g) {
  unsigned seen = 0;
  for (index_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::size_t>(cells[i]) * W;
    double* const ms = g.marks + c;
    if (!with_marks) {
      // the marks are summed elsewhere
    } else if (W == 1) {
      ms[0] += g.mark[0][i];
    } else {
      for (int w = 0; w < W; w += 2) {
        const lane2d x = {g.mark[w][i], g.mark[w + 1][i]};
        store(ms + w, load<lane2d>(ms + w) + x);
      }
    }
    if (!with_counts) continue;
    unsigned* const cs = g.counts + c;
    if (W == 4) {
      const lane4u x = {static_cast<unsigned>(as_count(g.count[0][i])),
                        static_cast<unsigned>(as_count(g.count[1][i])),
                        static_cast<unsigned>(as_count(g.count[2][i])),
                        static_cast<unsigned>(as_count(g.count[3][i]))};
      store(cs, load<lane4u>(cs) + x);
      const lane4u m = x ^ (lane4u{0, 0, 0, 0} - (x >> 31));
      seen |= m[0] | m[1] | m[2] | m[3];
    } else {
      for (int w = 0; w < W; ++w) {
        const auto x = static_cast<unsigned>(as_count(g.count[w][i]));
        cs[w] += x;
        seen |= magnitude(x);
      }
    }
  }
  return seen;
}

// Takes back the unchecked count additions of a chunk (wrapping addition is
// undone exactly by wrapping subtraction).
template <int W, class Count>
void undo_group_counts(const int* cells, const index_t n, const ColumnGroup<W, Count>& g) {
  for (index_t i = 0; i < n; ++i) {
    unsigned* const cs = g.counts + static_cast<std::size_t>(cells[i]) * W;
    for (int w = 0; w < W; ++w) cs[w] -= static_cast<unsigned>(as_count(g.count[w][i]));
  }
}

// Checked count additions of a chunk, R's integer arithmetic.
template <int W, class Count>
void add_group_counts_checked(const int* cells, const index_t n, const int unplaced,
                              const ColumnGroup<W, Count>& g, bool& overflow) {
  for (int w = 0; w < W; ++w) {
    for (index_t i = 0; i < n; ++i) {
      if (cells[i] == unplaced) continue;
      unsigned& s = g.counts[static_cast<std::size_t>(cells[i]) * W + static_cast<std::size_t>(w)];
      s = static_cast<unsigned>(add_count(static_cast<int>(s), as_count(g.count[w][i]), overflow));
    }
  }
}

template <bool with_marks, int W, class Count>
void add_group(const int* cells, const index_t n, const int unplaced, const ColumnGroup<W, Count>& g,
               CountBound& bound, bool& overflow) {
  if (bound.lost()) {
    if (with_marks) add_group_chunk<W, false, true>(cells, n, g);
    add_group_counts_checked(cells, n, unplaced, g, overflow);
    return;
  }
  const unsigned seen = add_group_chunk<W, true, with_marks>(cells, n, g);
  // seen + 1 bounds every |count|; NA (or anything near the ends of the
  // range) shows as a bound beyond the range.
  if (bound.admit(n, static_cast<std::int64_t>(seen) + 1)) return;
  undo_group_counts(cells, n, g);
  add_group_counts_checked(cells, n, unplaced, g, overflow);
  bound.forget();
}

}  // namespace

namespace {

// With `with_marks` false, `mark` and `mark_sum` are not used (they may be
// null) and the slots of every chunk go to `sink` instead.
template <bool with_marks, class Count>
SumReport buffered_row_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                            const double* grid, const double* mark, const Count* count,
                            double* mark_sum, int* count_sum, ChunkSink* sink = nullptr) {
  SumReport report;
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return report;
  const index_t n_rows = shape.n_rows;
  const int n_grid = shape.n_grid;
  const int n_groups = by.code == nullptr ? 1 : by.n_groups;
  if (n_groups <= 0) return report;
  // Slots: group * n_grid + cell; the last one takes the unplaced rows.
  const int n_slots = n_grid * n_groups;
  const auto cells_per_column = static_cast<std::size_t>(n_slots) + 1;
  const CellLocator locate(grid, n_grid);

  // Working copy of the accumulators, group by group, the size of the
  // outputs plus one cell per column.
  struct Group {
    index_t first;
    int width;
    std::size_t offset;
  };
  std::vector<Group> groups;
  for (index_t j = 0; j < shape.n_cols;) {
    const index_t left = shape.n_cols - j;
    const int width = left >= 4 ? 4 : (left >= 2 ? 2 : 1);
    groups.push_back({j, width, static_cast<std::size_t>(j) * cells_per_column});
    j += width;
  }
  const std::size_t n_work = static_cast<std::size_t>(shape.n_cols) * cells_per_column;
  std::vector<double> work_marks(with_marks ? n_work : 0, 0.0);
  std::vector<unsigned> work_counts(n_work, 0u);
  std::vector<CountBound> bounds;
  for (const Group& g : groups) {
    CountBound bound;
    for (int w = 0; w < g.width; ++w) {
      const index_t j = g.first + w;
      for (int k = 0; k < n_groups; ++k) {
        const std::size_t out = output_at(0, j, k, n_grid, shape.n_cols);
        bound.include(count_sum + out, n_grid);
        for (int c = 0; c < n_grid; ++c) {
          const std::size_t at =
              g.offset + (static_cast<std::size_t>(k) * n_grid + static_cast<std::size_t>(c)) * g.width + w;
          if (with_marks) work_marks[at] = mark_sum[out + c];
          work_counts[at] = static_cast<unsigned>(count_sum[out + c]);
        }
      }
    }
    bounds.push_back(bound);
  }

  // The slots of rows r0 .. r0 + n - 1, n_slots for a row without a cell
  // or without a group; the rows of a group without a cell are counted into
  // `seen` when it is given.
  const auto locate_chunk = [&](const index_t r0, const index_t n, int* const cells,
                                SumReport* const seen) {
    const int* const code = by.code == nullptr ? nullptr : by.code + r0;
    const index_t missing = locate.locate_many(covar + r0, n, cells);
    if (missing > 0 && seen != nullptr) note_unplaced(covar + r0, cells, n, code, n_groups, *seen);
    if (code != nullptr) {
      cells_to_slots(code, n, n_grid, n_groups, n_slots, cells);
    } else if (missing > 0) {
      for (index_t i = 0; i < n; ++i) {
        if (cells[i] == no_cell) cells[i] = n_slots;
      }
    }
  };

  std::vector<int> cells(static_cast<std::size_t>(std::min(chunk_rows, n_rows)));
  for (index_t r0 = 0; r0 < n_rows; r0 += chunk_rows) {
    const index_t n = std::min(chunk_rows, n_rows - r0);
    locate_chunk(r0, n, cells.data(), &report);
    if (!with_marks) sink->take(r0, cells.data(), n);
    for (std::size_t k = 0; k < groups.size(); ++k) {
      const Group& g = groups[k];
      const auto column = [&](const int w) { return (g.first + w) * n_rows + r0; };
      const auto mark_at = [&](const index_t at) { return with_marks ? mark + at : nullptr; };
      double* const wm = with_marks ? work_marks.data() + g.offset : nullptr;
      unsigned* const wc = work_counts.data() + g.offset;
      if (g.width == 4) {
        const ColumnGroup<4, Count> cg{{mark_at(column(0)), mark_at(column(1)), mark_at(column(2)), mark_at(column(3))},
                                       {count + column(0), count + column(1), count + column(2), count + column(3)},
                                       wm, wc};
        add_group<with_marks>(cells.data(), n, n_slots, cg, bounds[k], report.count_overflow);
      } else if (g.width == 2) {
        const ColumnGroup<2, Count> cg{{mark_at(column(0)), mark_at(column(1))},
                                       {count + column(0), count + column(1)}, wm, wc};
        add_group<with_marks>(cells.data(), n, n_slots, cg, bounds[k], report.count_overflow);
      } else {
        const ColumnGroup<1, Count> cg{{mark_at(column(0))}, {count + column(0)}, wm, wc};
        add_group<with_marks>(cells.data(), n, n_slots, cg, bounds[k], report.count_overflow);
      }
    }
  }

  std::vector<const Group*> group_of(static_cast<std::size_t>(shape.n_cols));
  for (const Group& g : groups) {
    for (int w = 0; w < g.width; ++w) group_of[static_cast<std::size_t>(g.first + w)] = &g;
  }
  const auto working = [&](const index_t j, const int s) -> double& {
    const Group& g = *group_of[static_cast<std::size_t>(j)];
    return work_marks[g.offset + static_cast<std::size_t>(s) * g.width + static_cast<std::size_t>(j - g.first)];
  };
  const auto incoming = [&](const index_t j, const int s) {
    return mark_sum[output_at(s % n_grid, j, s / n_grid, n_grid, shape.n_cols)];
  };
  if (with_marks) {
    resum_nan_cells(n_rows, shape.n_cols, n_slots, chunk_rows, mark, incoming, working,
                    [&](const index_t r0, const index_t n, int* const c) { locate_chunk(r0, n, c, nullptr); });
  }

  for (const Group& g : groups) {
    for (int w = 0; w < g.width; ++w) {
      const index_t j = g.first + w;
      for (int k = 0; k < n_groups; ++k) {
        const std::size_t out = output_at(0, j, k, n_grid, shape.n_cols);
        for (int c = 0; c < n_grid; ++c) {
          const std::size_t at =
              g.offset + (static_cast<std::size_t>(k) * n_grid + static_cast<std::size_t>(c)) * g.width + w;
          if (with_marks) mark_sum[out + c] = work_marks[at];
          count_sum[out + c] = static_cast<int>(work_counts[at]);
        }
      }
    }
  }
  return report;
}

template <class Count>
SumReport buffered_entry_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                              const double* grid, const double* mark, const Count* count,
                              double* mark_sum, int* count_sum) {
  SumReport report;
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return report;
  const index_t n_rows = shape.n_rows;
  const int n_grid = shape.n_grid;
  const int n_groups = by.code == nullptr ? 1 : by.n_groups;
  if (n_groups <= 0) return report;
  const CellLocator locate(grid, n_grid);
  const index_t chunk = std::min(chunk_rows, n_rows);
  std::vector<int> cells(static_cast<std::size_t>(chunk));
  // Per cell of the current column, shifted by one so that slot 0 takes the
  // entries without a cell and the loop needs no branch: how many entries
  // took part (their marks are all exactly 1.0, so only their number
  // matters), and a working copy of the count sums.
  // With groups, slot 1 + group * n_grid + cell.
  const auto n_slots = static_cast<std::size_t>(n_grid) * static_cast<std::size_t>(n_groups) + 1;
  std::vector<index_t> taken(n_slots);
  std::vector<unsigned> counts(n_slots);
  // Columns are independent, so taking them one after the other keeps the
  // row order within every cell and column.
  for (index_t j = 0; j < shape.n_cols; ++j) {
    const index_t offset = j * n_rows;
    CountBound bound;
    std::fill(taken.begin(), taken.end(), 0);
    counts[0] = 0;
    for (int g = 0; g < n_groups; ++g) {
      const int* const cs = count_sum + output_at(0, j, g, n_grid, shape.n_cols);
      bound.include(cs, n_grid);
      for (int c = 0; c < n_grid; ++c) {
        counts[static_cast<std::size_t>(g) * n_grid + static_cast<std::size_t>(c) + 1] =
            static_cast<unsigned>(cs[c]);
      }
    }
    for (index_t r0 = 0; r0 < n_rows; r0 += chunk_rows) {
      const index_t n = std::min(chunk_rows, n_rows - r0);
      const double* const x = covar + offset + r0;
      const double* const m = mark + offset + r0;
      const Count* const k = count + offset + r0;
      // On a searchable grid every covariate is located, taking part or
      // not: reading one is harmless, and the loop stays free of
      // unpredictable branches. The literal scan is too slow to waste on
      // entries that do not take part.
      index_t missing = 0;
      if (locate.searchable()) {
        missing = locate.locate_many(x, n, cells.data());
      } else {
        for (index_t i = 0; i < n; ++i) {
          cells[i] = m[i] == 1.0 ? locate_cell(x[i], grid, n_grid) : no_cell;
          missing += cells[i] == no_cell;
        }
      }
      const int* const code = by.code == nullptr ? nullptr : by.code + r0;
      if (code != nullptr) missing = cells_to_slots(code, n, n_grid, n_groups, no_cell, cells.data());
      const index_t missing_before = taken[0];
      if (bound.lost()) {
        for (index_t i = 0; i < n; ++i) {
          if (m[i] != 1.0) continue;
          const auto slot = static_cast<std::size_t>(cells[i] + 1);
          ++taken[slot];
          if (slot == 0) continue;
          counts[slot] = static_cast<unsigned>(
              add_count(static_cast<int>(counts[slot]), as_count(k[i]), report.count_overflow));
        }
      } else {
        unsigned seen = 0;
        for (index_t i = 0; i < n; ++i) {
          const bool part = m[i] == 1.0;
          const auto slot = static_cast<std::size_t>(cells[i] + 1);
          // A mask, not a conditional: the compiler would branch on it.
          const unsigned v = static_cast<unsigned>(as_count(k[i])) & (0u - static_cast<unsigned>(part));
          taken[slot] += part;
          counts[slot] += v;
          seen |= magnitude(v);
        }
        if (!bound.admit(n, static_cast<std::int64_t>(seen) + 1)) {
          // Take the unchecked additions back and redo them checked.
          for (index_t i = 0; i < n; ++i) {
            if (m[i] != 1.0) continue;
            counts[static_cast<std::size_t>(cells[i] + 1)] -= static_cast<unsigned>(as_count(k[i]));
          }
          for (index_t i = 0; i < n; ++i) {
            const auto slot = static_cast<std::size_t>(cells[i] + 1);
            if (m[i] != 1.0 || slot == 0) continue;
            counts[slot] = static_cast<unsigned>(
                add_count(static_cast<int>(counts[slot]), as_count(k[i]), report.count_overflow));
          }
          bound.forget();
        }
      }
      if (missing > 0 && taken[0] != missing_before) {
        for (index_t i = 0; i < n; ++i) {
          if (m[i] == 1.0 && cells[i] == no_cell && (code == nullptr || in_group(code[i], n_groups))) {
            count_unplaced(x[i], report);
          }
        }
      }
    }
    for (int g = 0; g < n_groups; ++g) {
      const std::size_t out = output_at(0, j, g, n_grid, shape.n_cols);
      double* const ms = mark_sum + out;
      int* const cs = count_sum + out;
      for (int c = 0; c < n_grid; ++c) {
        const auto slot = static_cast<std::size_t>(g) * n_grid + static_cast<std::size_t>(c) + 1;
        cs[c] = static_cast<int>(counts[slot]);
        if (taken[slot] > 0) ms[c] = add_ones(ms[c], taken[slot]);
      }
    }
  }
  return report;
}

}  // namespace

// The kernels take all their memory before they write any output: when
// that fails, std::bad_alloc leaves them with the outputs untouched. Slots
// must fit an int (the R functions refuse more groups than that).
template <class Count>
SumReport add_row_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                       const double* grid, const double* mark, const Count* count, double* mark_sum,
                       int* count_sum) {
  if (by.code != nullptr && by.n_groups > 0 && !slots_fit(shape.n_grid, by.n_groups)) {
    throw std::length_error("more cells times groups than an int can number");
  }
  return buffered_row_sums<true>(shape, by, covar, grid, mark, count, mark_sum, count_sum);
}

template <class Count>
SumReport add_row_counts(const SumShape& shape, const RowGroups& by, const double* covar,
                         const double* grid, const Count* count, int* count_sum, ChunkSink& sink) {
  if (by.code != nullptr && by.n_groups > 0 && !slots_fit(shape.n_grid, by.n_groups)) {
    throw std::length_error("more cells times groups than an int can number");
  }
  return buffered_row_sums<false>(shape, by, covar, grid, nullptr, count, nullptr, count_sum, &sink);
}

template <class Count>
SumReport add_entry_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                         const double* grid, const double* mark, const Count* count,
                         double* mark_sum, int* count_sum) {
  if (by.code != nullptr && by.n_groups > 0 && !slots_fit(shape.n_grid, by.n_groups)) {
    throw std::length_error("more cells times groups than an int can number");
  }
  return buffered_entry_sums(shape, by, covar, grid, mark, count, mark_sum, count_sum);
}

template <class Count>
SumReport add_row_sums(const SumShape& shape, const double* covar, const double* grid,
                       const double* mark, const Count* count, double* mark_sum, int* count_sum) {
  return add_row_sums(shape, RowGroups{}, covar, grid, mark, count, mark_sum, count_sum);
}

template <class Count>
SumReport add_entry_sums(const SumShape& shape, const double* covar, const double* grid,
                         const double* mark, const Count* count, double* mark_sum, int* count_sum) {
  return add_entry_sums(shape, RowGroups{}, covar, grid, mark, count, mark_sum, count_sum);
}

template SumReport add_row_counts<int>(const SumShape&, const RowGroups&, const double*, const double*,
                                       const int*, int*, ChunkSink&);
template SumReport add_row_counts<double>(const SumShape&, const RowGroups&, const double*,
                                          const double*, const double*, int*, ChunkSink&);
template SumReport add_row_sums<int>(const SumShape&, const double*, const double*, const double*,
                                     const int*, double*, int*);
template SumReport add_row_sums<double>(const SumShape&, const double*, const double*,
                                        const double*, const double*, double*, int*);
template SumReport add_entry_sums<int>(const SumShape&, const double*, const double*,
                                       const double*, const int*, double*, int*);
template SumReport add_entry_sums<double>(const SumShape&, const double*, const double*,
                                          const double*, const double*, double*, int*);
template SumReport add_row_sums<int>(const SumShape&, const RowGroups&, const double*, const double*,
                                     const double*, const int*, double*, int*);
template SumReport add_row_sums<double>(const SumShape&, const RowGroups&, const double*,
                                        const double*, const double*, const double*, double*, int*);
template SumReport add_entry_sums<int>(const SumShape&, const RowGroups&, const double*,
                                       const double*, const double*, const int*, double*, int*);
template SumReport add_entry_sums<double>(const SumShape&, const RowGroups&, const double*,
                                          const double*, const double*, const double*, double*,
                                          int*);

}  // namespace kelvo
