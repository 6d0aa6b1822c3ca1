#include "cell_aggregation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "cell_rule.h"
#include "thread_split.h"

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

// The same for every value of a chunk whose cell is no_cell.
inline void note_unplaced(const double* values, const int* cells, const index_t n,
                          SumReport& report) {
  for (index_t i = 0; i < n; ++i) {
    if (cells[i] == no_cell) count_unplaced(values[i], report);
  }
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
// marks. Returns the or of the counts' magnitudes.
template <int W, bool with_counts, class Count>
unsigned add_group_chunk(const int* cells, const index_t n, const ColumnGroup<W, Count>& g) {
  unsigned seen = 0;
  for (index_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::size_t>(cells[i]) * W;
    double* const ms = g.marks + c;
    if (W == 1) {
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
void add_group_counts_checked(const int* cells, const index_t n, const int n_grid,
                              const ColumnGroup<W, Count>& g, bool& overflow) {
  for (int w = 0; w < W; ++w) {
    for (index_t i = 0; i < n; ++i) {
      if (cells[i] == n_grid) continue;
      unsigned& s = g.counts[static_cast<std::size_t>(cells[i]) * W + static_cast<std::size_t>(w)];
      s = static_cast<unsigned>(add_count(static_cast<int>(s), as_count(g.count[w][i]), overflow));
    }
  }
}

template <int W, class Count>
void add_group(const int* cells, const index_t n, const int n_grid, const ColumnGroup<W, Count>& g,
               CountBound& bound, bool& overflow) {
  if (bound.lost()) {
    add_group_chunk<W, false>(cells, n, g);
    add_group_counts_checked(cells, n, n_grid, g, overflow);
    return;
  }
  const unsigned seen = add_group_chunk<W, true>(cells, n, g);
  // seen + 1 bounds every |count|; NA (or anything near the ends of the
  // range) shows as a bound beyond the range.
  if (bound.admit(n, static_cast<std::int64_t>(seen) + 1)) return;
  undo_group_counts(cells, n, g);
  add_group_counts_checked(cells, n, n_grid, g, overflow);
  bound.forget();
}

}  // namespace

namespace {

// Adds what one thread saw into the report of the call; counts and flags
// only, so the order in which threads are merged does not matter.
void merge_report(SumReport& into, const SumReport& from) {
  into.nan_covariates += from.nan_covariates;
  into.unplaced += from.unplaced;
  into.count_overflow = into.count_overflow || from.count_overflow;
  into.stopped = into.stopped || from.stopped;
}

// One thread's report, on a cache line of its own: threads count what
// they see as they go.
struct alignas(64) ThreadReport {
  SumReport report;
};

// Rows per chunk when several threads share the work: larger than
// chunk_rows, so that the threads meet less often.
constexpr index_t threaded_chunk_rows = 65536;

template <class Count>
SumReport buffered_row_sums(const SumShape& shape, const double* covar, const double* grid,
                            const double* mark, const Count* count, double* mark_sum, int* count_sum,
                            const RunOptions& run) {
  SumReport report;
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return report;
  const index_t n_rows = shape.n_rows;
  const int n_grid = shape.n_grid;
  const auto cells_per_column = static_cast<std::size_t>(n_grid) + 1;
  const CellLocator locate(grid, n_grid);

  // Working copy of the accumulators, group by group, the size of the
  // outputs plus one cell per column and a gap per group. The groups
  // depend on the number of columns only, never on the number of threads.
  struct Group {
    index_t first;
    int width;
    std::size_t offset;
  };
  // Each group's block is followed by a gap of at least a cache line, so
  // that threads adding into neighbouring groups never write the same line
  // (the first and last cells of a grid are often the busiest).
  constexpr std::size_t gap = 16;
  std::vector<Group> groups;
  std::size_t n_work = 0;
  for (index_t j = 0; j < shape.n_cols;) {
    const index_t left = shape.n_cols - j;
    // Pairs, not fours: a group of four adds its marks as two pairs
    // anyway and is barely faster on one thread, while pairs give threads
    // twice as many groups to share.
    const int width = left >= 2 ? 2 : 1;
    groups.push_back({j, width, n_work});
    n_work += (cells_per_column * static_cast<std::size_t>(width) + gap - 1) / gap * gap + gap;
    j += width;
  }
  std::vector<double> work_marks(n_work, 0.0);
  std::vector<unsigned> work_counts(n_work, 0u);
  std::vector<CountBound> bounds;
  for (const Group& g : groups) {
    CountBound bound;
    for (int w = 0; w < g.width; ++w) {
      const index_t j = g.first + w;
      const double* const ms = mark_sum + j * n_grid;
      const int* const cs = count_sum + j * n_grid;
      bound.include(cs, n_grid);
      for (int c = 0; c < n_grid; ++c) {
        const std::size_t at = g.offset + static_cast<std::size_t>(c) * g.width + w;
        work_marks[at] = ms[c];
        work_counts[at] = static_cast<unsigned>(cs[c]);
      }
    }
    bounds.push_back(bound);
  }

  // Threads split the work of a chunk two ways, neither of which changes an
  // addition: the cells of the chunk's rows are found by all threads, each
  // for its own slice of rows, into a buffer that all share; the additions
  // are made by whole column groups, each group by one thread, in row
  // order. With more than one thread, the cells of the next chunk are found
  // while the current one is added, into the other of two buffers, so the
  // threads meet once per chunk.
  const int wanted = useful_threads(run.threads, n_rows * shape.n_cols, n_rows);
  const bool threaded = wanted > 1;
  const index_t chunk = std::min(threaded ? threaded_chunk_rows : chunk_rows, n_rows);
  const index_t n_chunks = (n_rows + chunk - 1) / chunk;
  const int lag = threaded ? 1 : 0;
  std::vector<int> cells(static_cast<std::size_t>(chunk) * (threaded ? 2 : 1));
  std::vector<ThreadReport> seen(static_cast<std::size_t>(wanted));
  PhaseBarrier barrier;
  StopFlag stop;
  // The groups of a chunk go to whichever thread asks next, so that a
  // thread held up (by the other jobs of a busy machine) delays the chunk
  // less. Each group still takes its chunks in order, one chunk per phase,
  // and the barrier between phases orders one thread's additions to a group
  // before the next thread's: the additions, and their order, are those of
  // one thread. A chunk's counter is reset by the last thread to reach the
  // barrier before the chunk's phase; counters of two chunks in a row are
  // live at most.
  std::atomic<std::size_t> next_group[2];
  next_group[0].store(0);
  next_group[1].store(0);
  struct Reset {
    std::atomic<std::size_t>* counters;
    index_t upcoming;  // the chunk whose counter is reset next
  } reset{next_group, -lag + 1};
  const auto reset_next = [](void* data) {
    auto* r = static_cast<Reset*>(data);
    if (r->upcoming >= 0) r->counters[r->upcoming & 1].store(0, std::memory_order_relaxed);
    ++r->upcoming;
  };

  const auto work = [&](const int t, const int n_threads) {
    SumReport& mine = seen[static_cast<std::size_t>(t)].report;
    const int adders = std::min<int>(n_threads, static_cast<int>(groups.size()));
    const auto owner = [&](const std::size_t q) { return static_cast<int>(q % static_cast<std::size_t>(n_threads)); };
    // Threads that will find no group left to add find the cells, so that
    // the adders mostly add; when every thread adds, every thread finds
    // cells too.
    const int locators = n_threads > adders ? n_threads - adders : n_threads;
    const int locator = n_threads > adders ? t - adders : t;
    const auto buffer = [&](const index_t k) {
      return cells.data() + (threaded ? (k & 1) * chunk : 0);
    };
    bool stopped = false;
    for (index_t phase = 0; phase < n_chunks + lag && !stopped; ++phase) {
      if (phase < n_chunks) {
        const index_t r0 = phase * chunk;
        const index_t n = std::min(chunk, n_rows - r0);
        const index_t lo = locator < 0 ? 0 : n * locator / locators;
        const index_t hi = locator < 0 ? 0 : n * (locator + 1) / locators;
        int* const slice = buffer(phase) + lo;
        if (hi > lo && locate.locate_many(covar + r0 + lo, hi - lo, slice) > 0) {
          note_unplaced(covar + r0 + lo, slice, hi - lo, mine);
          for (index_t i = 0; i < hi - lo; ++i) {
            if (slice[i] == no_cell) slice[i] = n_grid;
          }
        }
      }
      // With a lag, the chunk added now had its cells found in the phase
      // before, and the barrier at its end made them complete.
      const index_t k = phase - lag;
      if (k >= 0) {
        const index_t r0 = k * chunk;
        const index_t n = std::min(chunk, n_rows - r0);
        const int* const chunk_cells = buffer(k);
        std::atomic<std::size_t>& next = next_group[k & 1];
        for (std::size_t q = next.fetch_add(1, std::memory_order_relaxed); q < groups.size();
             q = next.fetch_add(1, std::memory_order_relaxed)) {
          const Group& g = groups[q];
          const auto column = [&](const int w) { return (g.first + w) * n_rows + r0; };
          double* const wm = work_marks.data() + g.offset;
          unsigned* const wc = work_counts.data() + g.offset;
          if (g.width == 4) {
            const ColumnGroup<4, Count> cg{
                {mark + column(0), mark + column(1), mark + column(2), mark + column(3)},
                {count + column(0), count + column(1), count + column(2), count + column(3)}, wm, wc};
            add_group(chunk_cells, n, n_grid, cg, bounds[q], mine.count_overflow);
          } else if (g.width == 2) {
            const ColumnGroup<2, Count> cg{{mark + column(0), mark + column(1)},
                                           {count + column(0), count + column(1)}, wm, wc};
            add_group(chunk_cells, n, n_grid, cg, bounds[q], mine.count_overflow);
          } else {
            const ColumnGroup<1, Count> cg{{mark + column(0)}, {count + column(0)}, wm, wc};
            add_group(chunk_cells, n, n_grid, cg, bounds[q], mine.count_overflow);
          }
        }
      }
      // Only the calling thread asks whether to go on; its answer reaches
      // the others through the barrier, so all stop after the same chunk.
      const bool stop_here = t == 0 && run.keep_going && !run.keep_going();
      if (threaded) {
        stopped = barrier.arrive_and_wait(n_threads, stop_here, reset_next, &reset);
      } else {
        reset_next(&reset);
        stopped = stop_here;
      }
    }
    mine.stopped = stopped;
    if (stopped) return;
    for (std::size_t q = 0; q < groups.size(); ++q) {
      if (owner(q) != t) continue;
      const Group& g = groups[q];
      for (int w = 0; w < g.width; ++w) {
        const index_t j = g.first + w;
        double* const ms = mark_sum + j * n_grid;
        int* const cs = count_sum + j * n_grid;
        for (int c = 0; c < n_grid; ++c) {
          const std::size_t at = g.offset + static_cast<std::size_t>(c) * g.width + w;
          ms[c] = work_marks[at];
          cs[c] = static_cast<int>(work_counts[at]);
        }
      }
    }
  };
  const int used = run_on_threads(wanted, work, stop, nullptr);
  for (int t = 0; t < used; ++t) merge_report(report, seen[static_cast<std::size_t>(t)].report);
  return report;
}

// The sums of one column of the entry kernel, with the buffers of the
// thread that runs it. Returns false when it was told to stop.
template <class Count>
struct EntryColumns {
  const SumShape& shape;
  const CellLocator& locate;
  const double* covar;
  const double* mark;
  const Count* count;
  double* mark_sum;
  int* count_sum;

  // Per cell of the current column, shifted by one so that slot 0 takes
  // the entries without a cell and the loop needs no branch: how many
  // entries took part (their marks are all exactly 1.0, so only their
  // number matters), and a working copy of the count sums.
  struct Buffers {
    std::vector<int> cells;
    std::vector<index_t> taken;
    std::vector<unsigned> counts;
  };

  // Cells of the entries r0 + lo .. r0 + hi - 1 of column j, into
  // cells[lo .. hi - 1].
  void locate_part(const index_t j, const index_t r0, const index_t lo, const index_t hi,
                   int* const cells) const {
    const double* const x = covar + j * shape.n_rows + r0;
    const double* const m = mark + j * shape.n_rows + r0;
    // On a searchable grid every covariate is located, taking part or not:
    // reading one is harmless, and the loop stays free of unpredictable
    // branches. The literal scan is too slow to waste on entries that do
    // not take part.
    if (locate.searchable()) {
      locate.locate_many(x + lo, hi - lo, cells + lo);
    } else {
      for (index_t i = lo; i < hi; ++i) cells[i] = m[i] == 1.0 ? locate(x[i]) : no_cell;
    }
  }

  void begin_column(const index_t j, Buffers& b, CountBound& bound) const {
    const int* const cs = count_sum + j * shape.n_grid;
    bound = CountBound(cs, shape.n_grid);
    std::fill(b.taken.begin(), b.taken.end(), 0);
    b.counts[0] = 0;
    for (int c = 0; c < shape.n_grid; ++c) b.counts[static_cast<std::size_t>(c) + 1] = static_cast<unsigned>(cs[c]);
  }

  // Adds the n entries from row r0 of column j whose cells are found.
  void add_chunk(const index_t j, const index_t r0, const index_t n, const int* const cells,
                 Buffers& b, CountBound& bound, SumReport& report) const {
    const index_t offset = j * shape.n_rows;
    const double* const x = covar + offset + r0;
    const double* const m = mark + offset + r0;
    const Count* const k = count + offset + r0;
    index_t* const taken = b.taken.data();
    unsigned* const counts = b.counts.data();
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
    // Slot 0 grew only by entries that took part and found no cell.
    if (taken[0] != missing_before) {
      for (index_t i = 0; i < n; ++i) {
        if (m[i] == 1.0 && cells[i] == no_cell) count_unplaced(x[i], report);
      }
    }
  }

  void end_column(const index_t j, const Buffers& b) const {
    double* const ms = mark_sum + j * shape.n_grid;
    int* const cs = count_sum + j * shape.n_grid;
    for (int c = 0; c < shape.n_grid; ++c) {
      const auto slot = static_cast<std::size_t>(c) + 1;
      cs[c] = static_cast<int>(b.counts[slot]);
      if (b.taken[slot] > 0) ms[c] = add_ones(ms[c], b.taken[slot]);
    }
  }

  // The whole of column j on one thread. Returns false when told to stop.
  template <class GoOn>
  bool sum_column(const index_t j, Buffers& b, SumReport& report, const GoOn& go_on) const {
    CountBound bound;
    begin_column(j, b, bound);
    for (index_t r0 = 0; r0 < shape.n_rows; r0 += chunk_rows) {
      if (!go_on()) return false;
      const index_t n = std::min(chunk_rows, shape.n_rows - r0);
      locate_part(j, r0, 0, n, b.cells.data());
      add_chunk(j, r0, n, b.cells.data(), b, bound, report);
    }
    end_column(j, b);
    return true;
  }
};

// The columns summed one after the other by the calling thread, in row
// order, while the other threads find the cells of the next chunk of the
// same column.
template <class Count>
SumReport shared_locate_entry_sums(const EntryColumns<Count>& columns, const int wanted,
                                   const RunOptions& run) {
  SumReport report;
  const SumShape& shape = columns.shape;
  const index_t chunk = std::min(threaded_chunk_rows, shape.n_rows);
  const index_t n_chunks = (shape.n_rows + chunk - 1) / chunk;
  typename EntryColumns<Count>::Buffers b;
  b.taken.resize(static_cast<std::size_t>(shape.n_grid) + 1);
  b.counts.resize(static_cast<std::size_t>(shape.n_grid) + 1);
  std::vector<int> cells(static_cast<std::size_t>(chunk) * 2);
  const auto buffer = [&](const index_t k) { return cells.data() + (k & 1) * chunk; };
  PhaseBarrier barrier;
  StopFlag stop;
  const auto work = [&](const int t, const int n_threads) {
    const int locators = n_threads > 1 ? n_threads - 1 : 1;
    const int locator = n_threads > 1 ? t - 1 : 0;
    CountBound bound;
    for (index_t j = 0; j < shape.n_cols; ++j) {
      if (t == 0) columns.begin_column(j, b, bound);
      for (index_t phase = 0; phase <= n_chunks; ++phase) {
        if (phase < n_chunks && locator >= 0) {
          const index_t n = std::min(chunk, shape.n_rows - phase * chunk);
          columns.locate_part(j, phase * chunk, n * locator / locators, n * (locator + 1) / locators,
                              buffer(phase));
        }
        if (phase > 0 && t == 0) {
          const index_t r0 = (phase - 1) * chunk;
          columns.add_chunk(j, r0, std::min(chunk, shape.n_rows - r0), buffer(phase - 1), b, bound,
                            report);
        }
        const bool stop_here = t == 0 && run.keep_going && !run.keep_going();
        if (barrier.arrive_and_wait(n_threads, stop_here)) {
          stop.request();
          return;
        }
      }
      if (t == 0) columns.end_column(j, b);
    }
  };
  run_on_threads(wanted, work, stop, nullptr);
  report.stopped = stop.requested();
  return report;
}

template <class Count>
SumReport buffered_entry_sums(const SumShape& shape, const double* covar, const double* grid,
                              const double* mark, const Count* count, double* mark_sum,
                              int* count_sum, const RunOptions& run) {
  SumReport report;
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return report;
  const CellLocator locate(grid, shape.n_grid);
  const EntryColumns<Count> columns{shape, locate, covar, mark, count, mark_sum, count_sum};
  // Columns are independent, so each is summed whole by one thread, in row
  // order, whichever thread takes it and whenever. A single column has the
  // threads share the finding of its cells instead.
  const int wanted = useful_threads(run.threads, shape.n_rows * shape.n_cols,
                                    shape.n_cols == 1 ? shape.n_rows : shape.n_cols);
  // Adding is about as costly as finding the cells, so sharing the finding
  // roughly halves the time of a single column, and gains nothing once
  // there are two columns to give to two threads.
  if (wanted > 1 && shape.n_cols == 1) return shared_locate_entry_sums(columns, wanted, run);
  const auto n_slots = static_cast<std::size_t>(shape.n_grid) + 1;
  const auto chunk = static_cast<std::size_t>(std::min(chunk_rows, shape.n_rows));
  std::vector<typename EntryColumns<Count>::Buffers> buffers(static_cast<std::size_t>(wanted));
  for (auto& b : buffers) {
    b.cells.resize(chunk);
    b.taken.resize(n_slots);
    b.counts.resize(n_slots);
  }
  std::vector<ThreadReport> seen(static_cast<std::size_t>(wanted));
  std::atomic<index_t> next_column{0};
  StopFlag stop;
  const auto work = [&](const int t, int) {
    SumReport& mine = seen[static_cast<std::size_t>(t)].report;
    auto& b = buffers[static_cast<std::size_t>(t)];
    const auto go_on = [&] {
      if (stop.requested()) return false;
      if (t == 0 && run.keep_going && !run.keep_going()) {
        stop.request();
        return false;
      }
      return true;
    };
    for (index_t j = next_column++; j < shape.n_cols; j = next_column++) {
      if (!columns.sum_column(j, b, mine, go_on)) break;
    }
  };
  const int used = run_on_threads(wanted, work, stop, run.keep_going);
  for (int t = 0; t < used; ++t) merge_report(report, seen[static_cast<std::size_t>(t)].report);
  report.stopped = stop.requested();
  return report;
}

// The cell of a value without any table: a bisection on a searchable grid,
// the literal scan otherwise.
int unbuffered_cell(const double value, const double* grid, const int n_grid, const bool searchable) {
  if (!searchable || n_grid < 2) return locate_cell(value, grid, n_grid);
  if (std::isnan(value)) return no_cell;
  return static_cast<int>(std::upper_bound(grid + 1, grid + n_grid, value) - (grid + 1));
}

// The same sums, entry by entry, with no temporaries at all: for when the
// buffered kernels cannot have their memory. Slower, but the same
// additions in the same order.
template <class Count>
SumReport unbuffered_row_sums(const SumShape& shape, const double* covar, const double* grid,
                              const double* mark, const Count* count, double* mark_sum,
                              int* count_sum, const RunOptions& run) {
  SumReport report;
  const bool searchable = is_searchable_grid(grid, shape.n_grid);
  for (index_t i = 0; i < shape.n_rows; ++i) {
    if (i % chunk_rows == 0 && run.keep_going && !run.keep_going()) {
      report.stopped = true;
      return report;
    }
    const int c = unbuffered_cell(covar[i], grid, shape.n_grid, searchable);
    if (c == no_cell) {
      count_unplaced(covar[i], report);
      continue;
    }
    for (index_t j = 0; j < shape.n_cols; ++j) {
      const index_t at = c + shape.n_grid * j;
      mark_sum[at] += mark[i + shape.n_rows * j];
      count_sum[at] = add_count(count_sum[at], as_count(count[i + shape.n_rows * j]), report.count_overflow);
    }
  }
  return report;
}

template <class Count>
SumReport unbuffered_entry_sums(const SumShape& shape, const double* covar, const double* grid,
                                const double* mark, const Count* count, double* mark_sum,
                                int* count_sum, const RunOptions& run) {
  SumReport report;
  const bool searchable = is_searchable_grid(grid, shape.n_grid);
  for (index_t j = 0; j < shape.n_cols; ++j) {
    for (index_t i = 0; i < shape.n_rows; ++i) {
      if (i % chunk_rows == 0 && run.keep_going && !run.keep_going()) {
        report.stopped = true;
        return report;
      }
      const index_t k = i + shape.n_rows * j;
      if (mark[k] != 1.0) continue;
      const int c = unbuffered_cell(covar[k], grid, shape.n_grid, searchable);
      if (c == no_cell) {
        count_unplaced(covar[k], report);
        continue;
      }
      const index_t at = c + shape.n_grid * j;
      mark_sum[at] += mark[k];
      count_sum[at] = add_count(count_sum[at], as_count(count[k]), report.count_overflow);
    }
  }
  return report;
}

}  // namespace

// The buffered kernels take all their memory before they write any output,
// so when that fails the outputs are untouched and the unbuffered loop can
// start afresh. No exception leaves these functions: the .C routines have
// no way to report one.
template <class Count>
SumReport add_row_sums(const SumShape& shape, const double* covar, const double* grid,
                       const double* mark, const Count* count, double* mark_sum, int* count_sum,
                       const RunOptions& run) {
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return SumReport{};
  try {
    return buffered_row_sums(shape, covar, grid, mark, count, mark_sum, count_sum, run);
  } catch (const std::bad_alloc&) {
    return unbuffered_row_sums(shape, covar, grid, mark, count, mark_sum, count_sum, run);
  }
}

template <class Count>
SumReport add_entry_sums(const SumShape& shape, const double* covar, const double* grid,
                         const double* mark, const Count* count, double* mark_sum, int* count_sum,
                         const RunOptions& run) {
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return SumReport{};
  try {
    return buffered_entry_sums(shape, covar, grid, mark, count, mark_sum, count_sum, run);
  } catch (const std::bad_alloc&) {
    return unbuffered_entry_sums(shape, covar, grid, mark, count, mark_sum, count_sum, run);
  }
}

template SumReport add_row_sums<int>(const SumShape&, const double*, const double*, const double*,
                                     const int*, double*, int*, const RunOptions&);
template SumReport add_row_sums<double>(const SumShape&, const double*, const double*,
                                        const double*, const double*, double*, int*, const RunOptions&);
template SumReport add_entry_sums<int>(const SumShape&, const double*, const double*,
                                       const double*, const int*, double*, int*, const RunOptions&);
template SumReport add_entry_sums<double>(const SumShape&, const double*, const double*,
                                          const double*, const double*, double*, int*, const RunOptions&);

}  // namespace kelvo
