#include "entry_sums.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cell_rule.h"
#include "cell_slots.h"
#include "count_arithmetic.h"
#include "thread_split.h"

namespace kelvo {
namespace {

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

// The entries of one chunk of one column: their covariates, marks and
// counts from the chunk's first row, and their slots (no_cell for none).
template <class Count>
struct EntryChunk {
  const double* covar;
  const double* mark;
  const Count* count;
  const int* slots;
  index_t n;

  // Where entry i adds: its slot shifted by one, 0 for none.
  std::size_t at(const index_t i) const { return static_cast<std::size_t>(slots[i] + 1); }
};

// Checked count additions (R's integer arithmetic) of the entries of a
// chunk that take part, counted into `taken` too when `with_taken`.
template <bool with_taken, class Count>
void add_counts_checked(const EntryChunk<Count>& e, index_t* taken, unsigned* counts, bool& overflow) {
  for (index_t i = 0; i < e.n; ++i) {
    if (e.mark[i] != 1.0) continue;
    const std::size_t slot = e.at(i);
    if (with_taken) ++taken[slot];
    if (slot == 0) continue;
    counts[slot] = static_cast<unsigned>(add_count(static_cast<int>(counts[slot]), as_count(e.count[i]), overflow));
  }
}

// Unchecked (wrapping) additions of a chunk's entries that take part, their
// counts into `counts` and their number into `taken`. Returns the or of the
// counts' magnitudes.
template <class Count>
unsigned add_unchecked(const EntryChunk<Count>& e, index_t* taken, unsigned* counts) {
  unsigned seen = 0;
  for (index_t i = 0; i < e.n; ++i) {
    const bool part = e.mark[i] == 1.0;
    const std::size_t slot = e.at(i);
    // A mask, not a conditional: the compiler would branch on it.
    const unsigned v = static_cast<unsigned>(as_count(e.count[i])) & (0u - static_cast<unsigned>(part));
    taken[slot] += part;
    counts[slot] += v;
    seen |= magnitude(v);
  }
  return seen;
}

// Takes back the unchecked count additions of a chunk (wrapping addition is
// undone exactly by wrapping subtraction); `taken` stays.
template <class Count>
void undo_unchecked_counts(const EntryChunk<Count>& e, unsigned* counts) {
  for (index_t i = 0; i < e.n; ++i) {
    if (e.mark[i] == 1.0) counts[e.at(i)] -= static_cast<unsigned>(as_count(e.count[i]));
  }
}

// The sums of the entry kernel, a column at a time, with the buffers of
// the thread that runs the column.
//
// Only the additions of a chunk depend on the type of the counts: they are
// chosen when the columns are made, and one instance of the rest serves
// both types, which keeps the installed library below R CMD check's size
// limit.
struct EntryColumns {
  struct Buffers;
  using AddChunk = void (EntryColumns::*)(index_t j, index_t r0, index_t n, const int* slots, Buffers& b,
                                          CountBound& bound, SumReport& report) const;

  template <class Count>
  EntryColumns(const SumShape& shape, const RowGroups& by, const CellLocator& locate, const double* grid,
               const double* covar, const double* mark, const Count* count, double* mark_sum, int* count_sum)
      : shape(shape), by(by), n_groups(groups_of(by)), locate(locate), grid(grid), covar(covar), mark(mark),
        count(count), add_typed(&EntryColumns::add_chunk_of<Count>), mark_sum(mark_sum), count_sum(count_sum) {}

  const SumShape& shape;
  const RowGroups& by;
  int n_groups;
  const CellLocator& locate;
  const double* grid;
  const double* covar;
  const double* mark;
  const void* count;  // the Count* of add_typed
  AddChunk add_typed;
  double* mark_sum;
  int* count_sum;

  // `taken` and `counts` hold, per slot of the current column shifted by
  // one (so that 0 takes the entries without a cell or without a group and
  // the loop needs no branch), how many entries took part (their marks are
  // all exactly 1.0, so only their number matters) and a working copy of
  // the count sums. `slots` holds the slots of a chunk.
  struct Buffers {
    std::vector<int> slots;
    std::vector<index_t> taken;
    std::vector<unsigned> counts;
  };

  // The slots of one column, and the one for none.
  std::size_t n_slots() const {
    return static_cast<std::size_t>(shape.n_grid) * static_cast<std::size_t>(n_groups) + 1;
  }

  void size_buffers(Buffers& b) const {
    b.taken.resize(n_slots());
    b.counts.resize(n_slots());
  }

  const int* codes(const index_t r0) const { return by.code == nullptr ? nullptr : by.code + r0; }

  // Slots (no_cell for none) of the entries r0 + lo .. r0 + hi - 1 of
  // column j, into slots[lo .. hi - 1].
  void locate_part(const index_t j, const index_t r0, const index_t lo, const index_t hi,
                   int* const slots) const {
    const double* const x = covar + j * shape.n_rows + r0;
    const double* const m = mark + j * shape.n_rows + r0;
    // On a searchable grid every covariate is located, taking part or not:
    // reading one is harmless, and the loop stays free of unpredictable
    // branches. The literal scan is too slow to waste on entries that do
    // not take part.
    if (locate.searchable()) {
      locate.locate_many(x + lo, hi - lo, slots + lo);
    } else {
      for (index_t i = lo; i < hi; ++i) slots[i] = m[i] == 1.0 ? locate_cell(x[i], grid, shape.n_grid) : no_cell;
    }
    if (const int* const code = codes(r0)) {
      cells_to_slots(code + lo, hi - lo, shape.n_grid, n_groups, no_cell, slots + lo);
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
  void add_chunk(const index_t j, const index_t r0, const index_t n, const int* const slots, Buffers& b,
                 CountBound& bound, SumReport& report) const {
    (this->*add_typed)(j, r0, n, slots, b, bound, report);
  }

  template <class Count>
  void add_chunk_of(const index_t j, const index_t r0, const index_t n, const int* const slots, Buffers& b,
                    CountBound& bound, SumReport& report) const {
    const index_t offset = j * shape.n_rows + r0;
    const EntryChunk<Count> e{covar + offset, mark + offset, static_cast<const Count*>(count) + offset, slots, n};
    index_t* const taken = b.taken.data();
    unsigned* const counts = b.counts.data();
    const index_t missing_before = taken[0];
    if (bound.lost()) {
      add_counts_checked<true>(e, taken, counts, report.count_overflow);
    } else if (!bound.admit(n, add_unchecked(e, taken, counts))) {
      undo_unchecked_counts(e, counts);
      add_counts_checked<false>(e, taken, counts, report.count_overflow);
      bound.forget();
    }
    // Slot 0 grew only by entries that took part and found no cell or no
    // group; those without a group are the glue's to count.
    if (taken[0] != missing_before) note_unplaced_entries(e, codes(r0), report);
  }

  template <class Count>
  void note_unplaced_entries(const EntryChunk<Count>& e, const int* code, SumReport& report) const {
    for (index_t i = 0; i < e.n; ++i) {
      if (e.mark[i] == 1.0 && e.slots[i] == no_cell && (code == nullptr || in_group(code[i], n_groups))) {
        count_unplaced(e.covar[i], report);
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
      locate_part(j, r0, 0, n, b.slots.data());
      add_chunk(j, r0, n, b.slots.data(), b, bound, report);
    }
    end_column(j, b);
    return true;
  }
};

// The columns summed one after the other by the calling thread, in row
// order, while the other threads find the slots of the next chunk of the
// same column.
SumReport shared_locate_entry_sums(const EntryColumns& columns, const int wanted,
                                   const RunOptions& run) {
  SumReport report;
  const SumShape& shape = columns.shape;
  const index_t chunk = std::min(threaded_chunk_rows, shape.n_rows);
  const index_t n_chunks = (shape.n_rows + chunk - 1) / chunk;
  EntryColumns::Buffers b;
  columns.size_buffers(b);
  std::vector<int> slots(static_cast<std::size_t>(chunk) * 2);
  const auto buffer = [&](const index_t k) { return slots.data() + (k & 1) * chunk; };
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

// Columns are independent, so each is summed whole by one thread, in row
// order, whichever thread takes it and whenever.
SumReport column_by_column_entry_sums(const EntryColumns& columns, const int wanted,
                                      const RunOptions& run) {
  const SumShape& shape = columns.shape;
  const auto chunk = static_cast<std::size_t>(std::min(chunk_rows, shape.n_rows));
  std::vector<EntryColumns::Buffers> buffers(static_cast<std::size_t>(wanted));
  for (auto& b : buffers) {
    b.slots.resize(chunk);
    columns.size_buffers(b);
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
  SumReport report;
  for (int t = 0; t < used; ++t) merge_report(report, seen[static_cast<std::size_t>(t)].report);
  report.stopped = stop.requested();
  return report;
}

}  // namespace

// The kernel takes all its memory before it writes any output: when that
// fails, std::bad_alloc leaves the outputs untouched (the threads are
// started only once it is all there).
template <class Count>
SumReport add_entry_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                         const double* grid, const double* mark, const Count* count,
                         double* mark_sum, int* count_sum, const RunOptions& run) {
  verify_slots_fit(shape, by);
  if (nothing_to_sum(shape, by)) return SumReport{};
  const CellLocator locate(grid, shape.n_grid);
  const EntryColumns columns(shape, by, locate, grid, covar, mark, count, mark_sum, count_sum);
  const int wanted = useful_threads(run.threads, shape.n_rows * shape.n_cols,
                                    shape.n_cols == 1 ? shape.n_rows : shape.n_cols);
  // Adding is about as costly as finding the slots, so sharing the finding
  // roughly halves the time of a single column, and gains nothing once
  // there are two columns to give to two threads.
  if (wanted > 1 && shape.n_cols == 1) return shared_locate_entry_sums(columns, wanted, run);
  return column_by_column_entry_sums(columns, wanted, run);
}

template <class Count>
SumReport add_entry_sums(const SumShape& shape, const double* covar, const double* grid,
                         const double* mark, const Count* count, double* mark_sum, int* count_sum,
                         const RunOptions& run) {
  return add_entry_sums(shape, RowGroups{}, covar, grid, mark, count, mark_sum, count_sum, run);
}

template SumReport add_entry_sums<int>(const SumShape&, const double*, const double*,
                                       const double*, const int*, double*, int*, const RunOptions&);
template SumReport add_entry_sums<int>(const SumShape&, const RowGroups&, const double*,
                                       const double*, const double*, const int*, double*, int*,
                                       const RunOptions&);
template SumReport add_entry_sums<double>(const SumShape&, const RowGroups&, const double*,
                                          const double*, const double*, const double*, double*,
                                          int*, const RunOptions&);

}  // namespace kelvo
