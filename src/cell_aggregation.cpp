#include "cell_aggregation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cell_rule.h"
#include "nan_cells.h"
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

// The row kernel keeps the accumulators of a group of W columns (W = 1 or
// 2) interleaved, cell by cell, in a working copy: one row then updates
// W neighbouring sums with a few vector additions. Each lane is an ordinary
// IEEE (or wrapping integer) addition of its own column, so every sum gets
// exactly the additions, in exactly the order, of the row-by-row loop. The
// copy has one extra cell that takes the rows without a cell, so that the
// loop has no branch; it is never copied back.
using lane2d = double __attribute__((vector_size(16)));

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
    for (int w = 0; w < W; ++w) {
      const auto x = static_cast<unsigned>(as_count(g.count[w][i]));
      cs[w] += x;
      seen |= magnitude(x);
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

// With a sink, `mark` and `mark_sum` are not used (they may be null) and
// the slots of every chunk go to `sink` instead, column group by column
// group, from whichever thread adds the group's counts.
template <class Count>
SumReport buffered_row_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                            const double* grid, const double* mark, const Count* count,
                            double* mark_sum, int* count_sum, const RunOptions& run,
                            ChunkSink* sink = nullptr) {
  SumReport report;
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return report;
  const bool with_marks = sink == nullptr;
  const index_t n_rows = shape.n_rows;
  const int n_grid = shape.n_grid;
  const int n_groups = by.code == nullptr ? 1 : by.n_groups;
  if (n_groups <= 0) return report;
  // Slots: group * n_grid + cell; the last one takes the unplaced rows.
  const int n_slots = n_grid * n_groups;
  const auto cells_per_column = static_cast<std::size_t>(n_slots) + 1;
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
  // `seen` when it is given. Any slice of a chunk can be done on its own.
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

  // Threads split the work of a chunk two ways, neither of which changes an
  // addition: the slots of the chunk's rows are found by all threads, each
  // for its own slice of rows, into a buffer that all share; the additions
  // are made by whole column groups, each group by one thread, in row
  // order. With more than one thread, the slots of the next chunk are found
  // while the current one is added, into the other of two buffers, so the
  // threads meet once per chunk.
  const int wanted = useful_threads(run.threads, n_rows * shape.n_cols, n_rows);
  const bool threaded = wanted > 1;
  const index_t chunk = std::min(threaded ? threaded_chunk_rows : chunk_rows, n_rows);
  const index_t n_chunks = (n_rows + chunk - 1) / chunk;
  const int lag = threaded ? 1 : 0;
  std::vector<int> cells(static_cast<std::size_t>(chunk) * (threaded ? 2 : 1));
  std::vector<ThreadReport> seen(static_cast<std::size_t>(wanted));
  // What the sink threw on a thread (it may run out of memory); the call
  // stops after that phase, and the first one is thrown again once every
  // thread is joined.
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(wanted));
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
    // Threads that will find no group left to add find the slots, so that
    // the adders mostly add; when every thread adds, every thread finds
    // slots too.
    const int locators = n_threads > adders ? n_threads - adders : n_threads;
    const int locator = n_threads > adders ? t - adders : t;
    const auto buffer = [&](const index_t k) {
      return cells.data() + (threaded ? (k & 1) * chunk : 0);
    };
    bool stopped = false;
    bool failed = false;
    for (index_t phase = 0; phase < n_chunks + lag && !stopped; ++phase) {
      if (phase < n_chunks) {
        const index_t r0 = phase * chunk;
        const index_t n = std::min(chunk, n_rows - r0);
        const index_t lo = locator < 0 ? 0 : n * locator / locators;
        const index_t hi = locator < 0 ? 0 : n * (locator + 1) / locators;
        if (hi > lo) locate_chunk(r0 + lo, hi - lo, buffer(phase) + lo, &mine);
      }
      // With a lag, the chunk added now had its slots found in the phase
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
          const auto mark_at = [&](const int w) { return with_marks ? mark + column(w) : nullptr; };
          double* const wm = with_marks ? work_marks.data() + g.offset : nullptr;
          unsigned* const wc = work_counts.data() + g.offset;
          if (g.width == 2) {
            const ColumnGroup<2, Count> cg{{mark_at(0), mark_at(1)},
                                           {count + column(0), count + column(1)}, wm, wc};
            if (with_marks) {
              add_group<true>(chunk_cells, n, n_slots, cg, bounds[q], mine.count_overflow);
            } else {
              add_group<false>(chunk_cells, n, n_slots, cg, bounds[q], mine.count_overflow);
            }
          } else {
            const ColumnGroup<1, Count> cg{{mark_at(0)}, {count + column(0)}, wm, wc};
            if (with_marks) {
              add_group<true>(chunk_cells, n, n_slots, cg, bounds[q], mine.count_overflow);
            } else {
              add_group<false>(chunk_cells, n, n_slots, cg, bounds[q], mine.count_overflow);
            }
          }
          if (!with_marks && !failed) {
            try {
              sink->take(r0, chunk_cells, n, g.first, g.width);
            } catch (...) {
              failures[static_cast<std::size_t>(t)] = std::current_exception();
              failed = true;
            }
          }
        }
      }
      // Only the calling thread asks whether to go on; its answer reaches
      // the others through the barrier, so all stop after the same chunk.
      // A thread whose sink failed stops them all the same way.
      const bool stop_here = failed || (t == 0 && run.keep_going && !run.keep_going());
      if (threaded) {
        stopped = barrier.arrive_and_wait(n_threads, stop_here, reset_next, &reset);
      } else {
        reset_next(&reset);
        stopped = stop_here;
      }
    }
    mine.stopped = stopped;
  };
  const int used = run_on_threads(wanted, work, stop, nullptr);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (int t = 0; t < used; ++t) merge_report(report, seen[static_cast<std::size_t>(t)].report);
  if (report.stopped) return report;

  // Every thread has been joined: what follows runs on the calling thread.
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

// The sums of the entry kernel, a column at a time, with the buffers of
// the thread that runs the column.
template <class Count>
struct EntryColumns {
  const SumShape& shape;
  const RowGroups& by;
  int n_groups;
  const CellLocator& locate;
  const double* grid;
  const double* covar;
  const double* mark;
  const Count* count;
  double* mark_sum;
  int* count_sum;

  // Per slot of the current column, shifted by one so that slot 0 takes
  // the entries without a cell (or without a group) and the loop needs no
  // branch: how many entries took part (their marks are all exactly 1.0,
  // so only their number matters), and a working copy of the count sums.
  // With groups, slot 1 + group * n_grid + cell.
  struct Buffers {
    std::vector<int> cells;
    std::vector<index_t> taken;
    std::vector<unsigned> counts;
  };

  std::size_t n_slots() const {
    return static_cast<std::size_t>(shape.n_grid) * static_cast<std::size_t>(n_groups) + 1;
  }

  const int* codes(const index_t r0) const { return by.code == nullptr ? nullptr : by.code + r0; }

  // Slots (no_cell for none) of the entries r0 + lo .. r0 + hi - 1 of
  // column j, into cells[lo .. hi - 1].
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
      for (index_t i = lo; i < hi; ++i) cells[i] = m[i] == 1.0 ? locate_cell(x[i], grid, shape.n_grid) : no_cell;
    }
    if (const int* const code = codes(r0)) {
      cells_to_slots(code + lo, hi - lo, shape.n_grid, n_groups, no_cell, cells + lo);
    }
  }

  void begin_column(const index_t j, Buffers& b, CountBound& bound) const {
    bound = CountBound();
    std::fill(b.taken.begin(), b.taken.end(), 0);
    b.counts[0] = 0;
    for (int g = 0; g < n_groups; ++g) {
      const int* const cs = count_sum + output_at(0, j, g, shape.n_grid, shape.n_cols);
      bound.include(cs, shape.n_grid);
      for (int c = 0; c < shape.n_grid; ++c) {
        b.counts[static_cast<std::size_t>(g) * shape.n_grid + static_cast<std::size_t>(c) + 1] =
            static_cast<unsigned>(cs[c]);
      }
    }
  }

  // Adds the n entries from row r0 of column j whose slots are found.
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
    // Slot 0 grew only by entries that took part and found no cell or no
    // group; those without a group are the glue's to count.
    if (taken[0] != missing_before) {
      const int* const code = codes(r0);
      for (index_t i = 0; i < n; ++i) {
        if (m[i] == 1.0 && cells[i] == no_cell && (code == nullptr || in_group(code[i], n_groups))) {
          count_unplaced(x[i], report);
        }
      }
    }
  }

  void end_column(const index_t j, const Buffers& b) const {
    for (int g = 0; g < n_groups; ++g) {
      const std::size_t out = output_at(0, j, g, shape.n_grid, shape.n_cols);
      double* const ms = mark_sum + out;
      int* const cs = count_sum + out;
      for (int c = 0; c < shape.n_grid; ++c) {
        const auto slot = static_cast<std::size_t>(g) * shape.n_grid + static_cast<std::size_t>(c) + 1;
        cs[c] = static_cast<int>(b.counts[slot]);
        if (b.taken[slot] > 0) ms[c] = add_ones(ms[c], b.taken[slot]);
      }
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
// order, while the other threads find the slots of the next chunk of the
// same column.
template <class Count>
SumReport shared_locate_entry_sums(const EntryColumns<Count>& columns, const int wanted,
                                   const RunOptions& run) {
  SumReport report;
  const SumShape& shape = columns.shape;
  const index_t chunk = std::min(threaded_chunk_rows, shape.n_rows);
  const index_t n_chunks = (shape.n_rows + chunk - 1) / chunk;
  typename EntryColumns<Count>::Buffers b;
  b.taken.resize(columns.n_slots());
  b.counts.resize(columns.n_slots());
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
SumReport buffered_entry_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                              const double* grid, const double* mark, const Count* count,
                              double* mark_sum, int* count_sum, const RunOptions& run) {
  SumReport report;
  if (shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0) return report;
  const int n_groups = by.code == nullptr ? 1 : by.n_groups;
  if (n_groups <= 0) return report;
  const CellLocator locate(grid, shape.n_grid);
  const EntryColumns<Count> columns{shape, by,   n_groups, locate,   grid,
                                    covar, mark, count,    mark_sum, count_sum};
  // Columns are independent, so each is summed whole by one thread, in row
  // order, whichever thread takes it and whenever. A single column has the
  // threads share the finding of its cells instead.
  const int wanted = useful_threads(run.threads, shape.n_rows * shape.n_cols,
                                    shape.n_cols == 1 ? shape.n_rows : shape.n_cols);
  // Adding is about as costly as finding the cells, so sharing the finding
  // roughly halves the time of a single column, and gains nothing once
  // there are two columns to give to two threads.
  if (wanted > 1 && shape.n_cols == 1) return shared_locate_entry_sums(columns, wanted, run);
  const auto chunk = static_cast<std::size_t>(std::min(chunk_rows, shape.n_rows));
  std::vector<typename EntryColumns<Count>::Buffers> buffers(static_cast<std::size_t>(wanted));
  for (auto& b : buffers) {
    b.cells.resize(chunk);
    b.taken.resize(columns.n_slots());
    b.counts.resize(columns.n_slots());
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

}  // namespace

// The kernels take all their memory before they write any output: when
// that fails, std::bad_alloc leaves them with the outputs untouched (the
// threads are started only once it is all there). Slots must fit an int
// (the R functions refuse more groups than that).
template <class Count>
SumReport add_row_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                       const double* grid, const double* mark, const Count* count, double* mark_sum,
                       int* count_sum, const RunOptions& run) {
  if (by.code != nullptr && by.n_groups > 0 && !slots_fit(shape.n_grid, by.n_groups)) {
    throw std::length_error("more cells times groups than an int can number");
  }
  return buffered_row_sums(shape, by, covar, grid, mark, count, mark_sum, count_sum, run);
}

template <class Count>
SumReport add_row_counts(const SumShape& shape, const RowGroups& by, const double* covar,
                         const double* grid, const Count* count, int* count_sum, ChunkSink& sink,
                         const RunOptions& run) {
  if (by.code != nullptr && by.n_groups > 0 && !slots_fit(shape.n_grid, by.n_groups)) {
    throw std::length_error("more cells times groups than an int can number");
  }
  return buffered_row_sums(shape, by, covar, grid, nullptr, count, nullptr, count_sum, run, &sink);
}

template <class Count>
SumReport add_entry_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                         const double* grid, const double* mark, const Count* count,
                         double* mark_sum, int* count_sum, const RunOptions& run) {
  if (by.code != nullptr && by.n_groups > 0 && !slots_fit(shape.n_grid, by.n_groups)) {
    throw std::length_error("more cells times groups than an int can number");
  }
  return buffered_entry_sums(shape, by, covar, grid, mark, count, mark_sum, count_sum, run);
}

template <class Count>
SumReport add_row_sums(const SumShape& shape, const double* covar, const double* grid,
                       const double* mark, const Count* count, double* mark_sum, int* count_sum,
                       const RunOptions& run) {
  return add_row_sums(shape, RowGroups{}, covar, grid, mark, count, mark_sum, count_sum, run);
}

template <class Count>
SumReport add_entry_sums(const SumShape& shape, const double* covar, const double* grid,
                         const double* mark, const Count* count, double* mark_sum, int* count_sum,
                         const RunOptions& run) {
  return add_entry_sums(shape, RowGroups{}, covar, grid, mark, count, mark_sum, count_sum, run);
}

template SumReport add_row_counts<int>(const SumShape&, const RowGroups&, const double*, const double*,
                                       const int*, int*, ChunkSink&, const RunOptions&);
template SumReport add_row_counts<double>(const SumShape&, const RowGroups&, const double*,
                                          const double*, const double*, int*, ChunkSink&, const RunOptions&);
template SumReport add_row_sums<int>(const SumShape&, const double*, const double*, const double*,
                                     const int*, double*, int*, const RunOptions&);
template SumReport add_row_sums<double>(const SumShape&, const double*, const double*,
                                        const double*, const double*, double*, int*, const RunOptions&);
template SumReport add_entry_sums<int>(const SumShape&, const double*, const double*,
                                       const double*, const int*, double*, int*, const RunOptions&);
template SumReport add_entry_sums<double>(const SumShape&, const double*, const double*,
                                          const double*, const double*, double*, int*, const RunOptions&);
template SumReport add_row_sums<int>(const SumShape&, const RowGroups&, const double*, const double*,
                                     const double*, const int*, double*, int*, const RunOptions&);
template SumReport add_row_sums<double>(const SumShape&, const RowGroups&, const double*,
                                        const double*, const double*, const double*, double*, int*,
                                        const RunOptions&);
template SumReport add_entry_sums<int>(const SumShape&, const RowGroups&, const double*,
                                       const double*, const double*, const int*, double*, int*,
                                       const RunOptions&);
template SumReport add_entry_sums<double>(const SumShape&, const RowGroups&, const double*,
                                          const double*, const double*, const double*, double*,
                                          int*, const RunOptions&);

}  // namespace kelvo
