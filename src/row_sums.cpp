#include "row_sums.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "cell_rule.h"
#include "chunk_flow.h"
#include "cell_slots.h"
#include "count_arithmetic.h"
#include "nan_cells.h"
#include "thread_split.h"

namespace kelvo {
namespace {

// The kernel keeps the accumulators of a pair of columns interleaved, cell
// by cell, in a working copy: one row then updates both neighbouring sums
// with one vector addition. Each lane is an ordinary IEEE (or wrapping
// integer) addition of its own column, so every sum gets exactly the
// additions, in exactly the order, of the row-by-row loop. The copy has one
// extra cell that takes the rows without a slot, so that the loop has no
// branch; it is never copied back.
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

// Neighbouring columns first .. first + width - 1 (width 1 or 2) whose
// working sums are interleaved, from `offset` of the working copy on. Pairs,
// not fours: four columns would add their marks as two pairs anyway and are
// barely faster on one thread, while pairs give threads twice as many
// pieces of work to share. An odd last column stands alone. When there are
// few columns for the threads, every column stands alone (see
// single_columns()): a lane of a pair is the same addition as a column
// alone, so the choice changes no bit.
struct ColumnPair {
  index_t first;
  int width;
  std::size_t offset;
};

// What one chunk of W columns of a pair adds: their marks and counts from
// the chunk's first row, and the pair's working sums.
template <int W, class Count>
struct PairChunk {
  const double* mark[W];
  const Count* count[W];
  double* marks;     // (n_slots + 1) x W, slot-major
  unsigned* counts;  // the same, for the counts
};

// Adds one chunk of rows of a pair; with `with_counts` false only the
// marks, with `with_marks` false only the counts (wrapping). Returns the or
// of the counts as they are: for counts >= 0 that is the or of their
// magnitudes, and any negative count or NA sets its top bit. One `or` per
// count keeps the loop short; chunks with such counts are rare and get
// their magnitudes in a pass of their own (chunk_magnitude()).
template <int W, bool with_counts, bool with_marks, class Count>
unsigned add_unchecked(const int* slots, const index_t n, const PairChunk<W, Count>& p) {
  unsigned seen = 0;
  for (index_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::size_t>(slots[i]) * W;
    double* const ms = p.marks + s;
    if (!with_marks) {
      // the marks are summed elsewhere
    } else if (W == 1) {
      ms[0] += p.mark[0][i];
    } else {
      for (int w = 0; w < W; w += 2) {
        const lane2d x = {p.mark[w][i], p.mark[w + 1][i]};
        store(ms + w, load<lane2d>(ms + w) + x);
      }
    }
    if (!with_counts) continue;
    unsigned* const cs = p.counts + s;
    for (int w = 0; w < W; ++w) {
      const auto x = static_cast<unsigned>(as_count(p.count[w][i]));
      cs[w] += x;
      seen |= x;
    }
  }
  return seen;
}

// The or of the magnitudes (count_arithmetic.h) of a chunk's counts.
template <int W, class Count>
unsigned chunk_magnitude(const index_t n, const PairChunk<W, Count>& p) {
  unsigned seen = 0;
  for (int w = 0; w < W; ++w) {
    for (index_t i = 0; i < n; ++i) seen |= magnitude(static_cast<unsigned>(as_count(p.count[w][i])));
  }
  return seen;
}

// Takes back the unchecked count additions of a chunk (wrapping addition is
// undone exactly by wrapping subtraction).
template <int W, class Count>
void undo_unchecked_counts(const int* slots, const index_t n, const PairChunk<W, Count>& p) {
  for (index_t i = 0; i < n; ++i) {
    unsigned* const cs = p.counts + static_cast<std::size_t>(slots[i]) * W;
    for (int w = 0; w < W; ++w) cs[w] -= static_cast<unsigned>(as_count(p.count[w][i]));
  }
}

// Checked count additions of a chunk, R's integer arithmetic.
template <int W, class Count>
void add_counts_checked(const int* slots, const index_t n, const int unplaced, const PairChunk<W, Count>& p,
                        bool& overflow) {
  for (int w = 0; w < W; ++w) {
    for (index_t i = 0; i < n; ++i) {
      if (slots[i] == unplaced) continue;
      unsigned& s = p.counts[static_cast<std::size_t>(slots[i]) * W + static_cast<std::size_t>(w)];
      s = static_cast<unsigned>(add_count(static_cast<int>(s), as_count(p.count[w][i]), overflow));
    }
  }
}

// One chunk of a pair: unchecked while its count bound admits the chunk,
// checked from the first chunk it does not on.
template <bool with_marks, int W, class Count>
void add_pair_chunk(const int* slots, const index_t n, const int unplaced, const PairChunk<W, Count>& p,
                    CountBound& bound, bool& overflow) {
  if (bound.lost()) {
    if (with_marks) add_unchecked<W, false, true>(slots, n, p);
    add_counts_checked(slots, n, unplaced, p, overflow);
    return;
  }
  const unsigned seen = add_unchecked<W, true, with_marks>(slots, n, p);
  // A bound admits no top bit: the chunk is admitted on its own or, when
  // some count was negative or NA, on its magnitudes.
  if (bound.admit(n, seen)) return;
  if ((seen >> 31) != 0 && bound.admit(n, chunk_magnitude(n, p))) return;
  undo_unchecked_counts(slots, n, p);
  add_counts_checked(slots, n, unplaced, p, overflow);
  bound.forget();
}

// Adds one chunk of counts of a pair into 64-bit sums, (n_slots + 1) x W,
// slot-major; returns the or of the counts as add_unchecked() does.
template <int W, class Count>
unsigned add_wide_counts(const int* slots, const index_t n, const PairChunk<W, Count>& p,
                         std::int64_t* sums) {
  unsigned seen = 0;
  for (index_t i = 0; i < n; ++i) {
    std::int64_t* const cs = sums + static_cast<std::size_t>(slots[i]) * W;
    for (int w = 0; w < W; ++w) {
      const int x = as_count(p.count[w][i]);
      cs[w] += x;
      seen |= static_cast<unsigned>(x);
    }
  }
  return seen;
}

// True when there are fewer pairs than threads: single columns then give
// the threads more to add (S1's 10 columns on 8 threads). Otherwise pairs,
// which are a little cheaper per column; the flow of chunks spreads them
// over the threads.
bool single_columns(const index_t n_cols, const int threads) {
  return threads > 1 && (n_cols + 1) / 2 < threads;
}

// The most memory of one worker's count sums when the counts go with the
// spread tasks (about 16000 sums: S1's 1010 take 10 KB).
constexpr std::size_t spread_count_bytes = std::size_t{128} << 10;

// Buffers of slots in the ring of a threaded pass: the pairs may be that
// many chunks apart.
constexpr int ring_of_chunks = 4;

// What the threads of one pass share besides the flow of its tasks: each
// thread's report, and what the sink threw on a thread (it may run out of
// memory), of which the first is thrown again once every thread is joined.
struct PassShare {
  explicit PassShare(const int wanted)
      : seen(static_cast<std::size_t>(wanted)), failures(static_cast<std::size_t>(wanted)) {}

  std::vector<ThreadReport> seen;
  std::vector<std::exception_ptr> failures;
};

// One call of the row kernel: plan (the column pairs and their working
// copy of the accumulators), run (the pass over the chunks of rows), finish
// (the sums that met NaN, and the copy back into the outputs).
//
// With a sink, `mark` and `mark_sum` are not used (they may be null) and the
// slots of every chunk go to the sink instead, pair by pair: from whichever
// thread adds the pair's counts, or, when the sink takes chunks out of row
// order (ChunkSink::spread_over()), as tasks of their own for any of the
// threads it admits. Those tasks then add the chunk's counts too, each
// worker into 64-bit sums of its own, and the sums are merged at the end
// where that provably gives the result of checked addition in row order
// (CountSpread); the pairs where it does not are added again, in row order.
//
// Only the additions of a pair's chunk depend on the type of the counts:
// they are chosen when the kernel is made, and one instance of the rest
// serves both types, which keeps the installed library below R CMD check's
// size limit.
class RowKernel {
 public:
  template <class Count>
  RowKernel(const SumShape& shape, const RowGroups& by, const double* covar, const double* grid,
            const double* mark, const Count* count, double* mark_sum, int* count_sum, ChunkSink* sink,
            const int threads)
      : shape_(shape), by_(by), n_groups_(groups_of(by)), n_slots_(shape.n_grid * n_groups_),
        covar_(covar), mark_(mark), count_(count), add_pair_(&RowKernel::add_pair<Count>),
        spread_pair_(&RowKernel::spread_pair<Count>),
        mark_sum_(mark_sum), count_sum_(count_sum), sink_(sink), with_marks_(sink == nullptr),
        threads_(threads), locate_(grid, shape.n_grid) {
    plan_pairs();
    copy_in();
  }

  SumReport run(const RunOptions& options);
  void finish(SumReport& report, const RunOptions& options);

 private:
  void plan_pairs();
  void copy_in();
  void copy_out();
  template <class Visit>
  void for_each_sum(const ColumnPair& p, Visit visit) const;
  void locate_chunk(index_t r0, index_t n, int* slots, SumReport* seen) const;
  void run_tasks(int t, ChunkFlow& flow, PassShare& share, const RunOptions& options);
  bool sink_task(int worker, std::size_t q, index_t r0, index_t n, const int* slots,
                 std::exception_ptr& failure);
  // Adds rows r0 .. r0 + n - 1 of pair q, with the counts' own type.
  using AddPair = void (RowKernel::*)(std::size_t q, index_t r0, index_t n, const int* slots, SumReport& mine);
  template <class Count>
  void add_pair(std::size_t q, index_t r0, index_t n, const int* slots, SumReport& mine);
  template <int W, class Count>
  void add_chunk_to(const PairChunk<W, Count>& p, CountBound& bound, index_t n, const int* slots,
                    SumReport& mine);
  // Adds the counts of rows r0 .. r0 + n - 1 of pair q to worker's own
  // sums, with the counts' own type.
  using SpreadPair = void (RowKernel::*)(int worker, std::size_t q, index_t r0, index_t n, const int* slots);
  template <class Count>
  void spread_pair(int worker, std::size_t q, index_t r0, index_t n, const int* slots);
  template <int W, class Count>
  void spread_chunk_to(const PairChunk<W, Count>& p, int worker, std::size_t q, index_t n, const int* slots);
  void merge_spread_counts(SumReport& report, const RunOptions& options);
  void recount_in_row_order(const std::vector<std::size_t>& pairs, SumReport& report, const RunOptions& options);
  void resum_nans();

  const SumShape shape_;
  const RowGroups by_;
  const int n_groups_;
  // Slots: group * n_grid + cell; slot n_slots takes the unplaced rows.
  const int n_slots_;
  const double* const covar_;
  const double* const mark_;
  const void* const count_;  // the Count* of add_pair_
  const AddPair add_pair_;
  const SpreadPair spread_pair_;
  double* const mark_sum_;
  int* const count_sum_;
  ChunkSink* const sink_;
  const bool with_marks_;
  const int threads_;  // the most the call may use
  bool spreading_ = false;  // the sink takes its chunks as spread tasks
  const CellLocator locate_;
  std::vector<ColumnPair> pairs_;
  std::vector<double> work_marks_;
  std::vector<unsigned> work_counts_;
  std::vector<CountBound> bounds_;
  // With spread counts: each worker's sums, laid out as work_counts_, and
  // what its chunks of each pair held (worker * pairs + pair).
  bool spread_counts_ = false;
  std::vector<std::vector<std::int64_t>> wide_sums_;
  std::vector<CountSpread> spread_seen_;
};

// The working copy, pair by pair, the size of the outputs plus one cell per
// column and a gap per pair. The sink adds its marks by pairs of columns
// (exact_cells.h), which it may hold together: with a sink, the pairs
// depend on the number of columns only.
void RowKernel::plan_pairs() {
  // Each pair's sums are followed by a gap of at least a cache line, so that
  // threads adding into neighbouring pairs never write the same line (the
  // first and last cells of a grid are often the busiest).
  constexpr std::size_t gap = 16;
  const auto sums_per_column = static_cast<std::size_t>(n_slots_) + 1;
  std::size_t n_work = 0;
  const int most = with_marks_ && single_columns(shape_.n_cols, threads_) ? 1 : 2;
  for (index_t j = 0; j < shape_.n_cols;) {
    const int width = shape_.n_cols - j >= most ? most : 1;
    pairs_.push_back({j, width, n_work});
    n_work += (sums_per_column * static_cast<std::size_t>(width) + gap - 1) / gap * gap + gap;
    j += width;
  }
  work_marks_.assign(with_marks_ ? n_work : 0, 0.0);
  work_counts_.assign(n_work, 0u);
  bounds_.resize(pairs_.size());
}

// visit(out, at) for every sum of the pair: `out` its place in the outputs,
// `at` in the working copy.
template <class Visit>
void RowKernel::for_each_sum(const ColumnPair& p, Visit visit) const {
  const int n_grid = shape_.n_grid;
  for (int w = 0; w < p.width; ++w) {
    for (int k = 0; k < n_groups_; ++k) {
      const std::size_t out = output_at(0, p.first + w, k, n_grid, shape_.n_cols);
      const std::size_t at = p.offset + static_cast<std::size_t>(k) * n_grid * p.width + w;
      for (int c = 0; c < n_grid; ++c) visit(out + c, at + static_cast<std::size_t>(c) * p.width);
    }
  }
}

void RowKernel::copy_in() {
  for (std::size_t q = 0; q < pairs_.size(); ++q) {
    for_each_sum(pairs_[q], [&](const std::size_t out, const std::size_t at) {
      bounds_[q].include(count_sum_ + out, 1);
      if (with_marks_) work_marks_[at] = mark_sum_[out];
      work_counts_[at] = static_cast<unsigned>(count_sum_[out]);
    });
  }
}

void RowKernel::copy_out() {
  for (const ColumnPair& p : pairs_) {
    for_each_sum(p, [&](const std::size_t out, const std::size_t at) {
      if (with_marks_) mark_sum_[out] = work_marks_[at];
      count_sum_[out] = static_cast<int>(work_counts_[at]);
    });
  }
}

// The slots of rows r0 .. r0 + n - 1, n_slots for a row without a cell or
// without a group; the rows of a group without a cell are counted into
// `seen` when it is given. Any slice of a chunk can be done on its own.
void RowKernel::locate_chunk(const index_t r0, const index_t n, int* const slots,
                                    SumReport* const seen) const {
  const int* const code = by_.code == nullptr ? nullptr : by_.code + r0;
  const index_t missing = locate_.locate_many(covar_ + r0, n, slots);
  if (missing > 0 && seen != nullptr) note_unplaced(covar_ + r0, slots, n, code, n_groups_, *seen);
  if (code != nullptr) {
    cells_to_slots(code, n, shape_.n_grid, n_groups_, n_slots_, slots);
  } else if (missing > 0) {
    for (index_t i = 0; i < n; ++i) {
      if (slots[i] == no_cell) slots[i] = n_slots_;
    }
  }
}

SumReport RowKernel::run(const RunOptions& options) {
  const int wanted = threads_;
  // One thread finds a chunk's slots and adds it at once; threads find
  // slots for chunks ahead while others add.
  const index_t chunk = std::min(wanted > 1 ? threaded_chunk_rows : chunk_rows, shape_.n_rows);
  // A sink that takes chunks out of row order gets them from threads of
  // their own, as spread tasks.
  const int spread = sink_ != nullptr && wanted > 1 ? sink_->spread_over(wanted) : 1;
  spreading_ = spread > 1;
  // 64-bit sums of fewer than 2^32 counts cannot overflow. Each worker's
  // sums are cleared, hit at random and merged on the calling thread: for
  // large tables the chains of the pairs cost less.
  spread_counts_ = spreading_ && shape_.n_rows < (index_t{1} << 32) &&
                   work_counts_.size() * sizeof(std::int64_t) <= spread_count_bytes;
  if (spread_counts_) {
    wide_sums_.assign(static_cast<std::size_t>(spread), std::vector<std::int64_t>(work_counts_.size(), 0));
    spread_seen_.assign(static_cast<std::size_t>(spread) * pairs_.size(), CountSpread{});
  }
  ChunkFlow flow(shape_.n_rows, chunk, pairs_.size(), wanted > 1 ? ring_of_chunks : 1, wanted,
                 spreading_ ? spread : 0, !spread_counts_);
  PassShare share(wanted);
  StopFlag stop;
  const int used = run_on_threads(
      wanted, [&](const int t, int) { run_tasks(t, flow, share, options); }, stop, nullptr);
  for (const std::exception_ptr& failure : share.failures) {
    if (failure) std::rethrow_exception(failure);
  }
  SumReport report;
  for (int t = 0; t < used; ++t) merge_report(report, share.seen[static_cast<std::size_t>(t)].report);
  report.stopped = flow.stopped();
  return report;
}

// Thread t's part of the pass: the tasks it is handed, until none is left.
// Only the calling thread asks whether to go on, between its tasks; a
// thread whose sink failed stops the pass the same way.
void RowKernel::run_tasks(const int t, ChunkFlow& flow, PassShare& share, const RunOptions& options) {
  SumReport& mine = share.seen[static_cast<std::size_t>(t)].report;
  std::exception_ptr& failure = share.failures[static_cast<std::size_t>(t)];
  ChunkTask task;
  for (;;) {
    task = flow.next(task, t, t == 0);
    if (task.kind == ChunkTask::finished) return;
    const index_t k = task.chunk;
    if (task.kind == ChunkTask::locate) {
      locate_chunk(flow.first_row(k), flow.rows_in(k), flow.buffer(k), &mine);
    } else if (task.kind == ChunkTask::add) {
      (this->*add_pair_)(task.part, flow.first_row(k), flow.rows_in(k), flow.buffer(k), mine);
    } else if (task.kind == ChunkTask::spread && spread_counts_) {
      (this->*spread_pair_)(t, task.part, flow.first_row(k), flow.rows_in(k), flow.buffer(k));
    }
    const bool to_sink = task.kind == ChunkTask::spread || (task.kind == ChunkTask::add && !with_marks_ && !spreading_);
    if (to_sink && !sink_task(spreading_ ? t : 0, task.part, flow.first_row(k), flow.rows_in(k), flow.buffer(k), failure)) {
      flow.stop();
    }
    if (t == 0 && options.keep_going && !options.keep_going()) flow.stop();
  }
}

// Hands rows r0 .. r0 + n - 1 of pair q to the sink as `worker`; false
// when the sink failed.
bool RowKernel::sink_task(const int worker, const std::size_t q, const index_t r0, const index_t n,
                          const int* slots, std::exception_ptr& failure) {
  try {
    sink_->take(worker, r0, slots, n, pairs_[q].first, pairs_[q].width);
  } catch (...) {
    failure = std::current_exception();
    return false;
  }
  return true;
}

template <class Count>
void RowKernel::add_pair(const std::size_t q, const index_t r0, const index_t n, const int* slots,
                         SumReport& mine) {
  const auto* const count = static_cast<const Count*>(count_);
  const ColumnPair& p = pairs_[q];
  const auto column = [&](const int w) { return (p.first + w) * shape_.n_rows + r0; };
  const auto mark_at = [&](const int w) { return with_marks_ ? mark_ + column(w) : nullptr; };
  double* const marks = with_marks_ ? work_marks_.data() + p.offset : nullptr;
  unsigned* const counts = work_counts_.data() + p.offset;
  if (p.width == 2) {
    const PairChunk<2, Count> p2{{mark_at(0), mark_at(1)}, {count + column(0), count + column(1)}, marks, counts};
    add_chunk_to(p2, bounds_[q], n, slots, mine);
  } else {
    const PairChunk<1, Count> p1{{mark_at(0)}, {count + column(0)}, marks, counts};
    add_chunk_to(p1, bounds_[q], n, slots, mine);
  }
}

template <int W, class Count>
void RowKernel::add_chunk_to(const PairChunk<W, Count>& p, CountBound& bound, const index_t n,
                                    const int* slots, SumReport& mine) {
  if (with_marks_) {
    add_pair_chunk<true>(slots, n, n_slots_, p, bound, mine.count_overflow);
  } else {
    add_pair_chunk<false>(slots, n, n_slots_, p, bound, mine.count_overflow);
  }
}

template <class Count>
void RowKernel::spread_pair(const int worker, const std::size_t q, const index_t r0, const index_t n,
                            const int* slots) {
  const auto* const count = static_cast<const Count*>(count_);
  const ColumnPair& p = pairs_[q];
  const auto column = [&](const int w) { return count + (p.first + w) * shape_.n_rows + r0; };
  if (p.width == 2) {
    const PairChunk<2, Count> p2{{nullptr, nullptr}, {column(0), column(1)}, nullptr, nullptr};
    spread_chunk_to(p2, worker, q, n, slots);
  } else {
    const PairChunk<1, Count> p1{{nullptr}, {column(0)}, nullptr, nullptr};
    spread_chunk_to(p1, worker, q, n, slots);
  }
}

template <int W, class Count>
void RowKernel::spread_chunk_to(const PairChunk<W, Count>& p, const int worker, const std::size_t q,
                                const index_t n, const int* slots) {
  const auto w = static_cast<std::size_t>(worker);
  std::int64_t* const sums = wide_sums_[w].data() + pairs_[q].offset;
  const unsigned seen = add_wide_counts(slots, n, p, sums);
  spread_seen_[w * pairs_.size() + q].note(n, seen, [&] { return chunk_magnitude(n, p); });
}

// Every thread has been joined: what follows runs on the calling thread.
void RowKernel::finish(SumReport& report, const RunOptions& options) {
  if (spread_counts_) merge_spread_counts(report, options);
  if (report.stopped) return;
  if (with_marks_) resum_nans();
  copy_out();
}

// The workers' count sums onto the starting sums of the working copy,
// pair by pair, where CountSpread shows that this gives the sums of
// checked addition in row order; the other pairs are added again.
void RowKernel::merge_spread_counts(SumReport& report, const RunOptions& options) {
  std::vector<std::size_t> again;
  for (std::size_t q = 0; q < pairs_.size(); ++q) {
    CountSpread seen;
    for (std::size_t w = 0; w < wide_sums_.size(); ++w) seen.merge(spread_seen_[w * pairs_.size() + q]);
    const bool bounded = seen.negative() && seen.bounded(bounds_[q]);
    if (seen.negative() && !bounded) {
      again.push_back(q);
      continue;
    }
    for_each_sum(pairs_[q], [&](std::size_t, const std::size_t at) {
      std::int64_t added = 0;
      for (const std::vector<std::int64_t>& sums : wide_sums_) added += sums[at];
      const int start = static_cast<int>(work_counts_[at]);
      // Bounded: every sum stays in range, the starting ones are not NA.
      const int sum = bounded ? static_cast<int>(start + added) : spread_total(start, added, report.count_overflow);
      work_counts_[at] = static_cast<unsigned>(sum);
    });
  }
  if (!again.empty()) recount_in_row_order(again, report, options);
}

// The counts of `pairs` from their starting sums, in row order on the
// calling thread, as a call on one thread adds them.
void RowKernel::recount_in_row_order(const std::vector<std::size_t>& pairs, SumReport& report,
                                     const RunOptions& options) {
  std::vector<int> slots(static_cast<std::size_t>(std::min(chunk_rows, shape_.n_rows)));
  for (index_t r0 = 0; r0 < shape_.n_rows; r0 += chunk_rows) {
    const index_t n = std::min(chunk_rows, shape_.n_rows - r0);
    locate_chunk(r0, n, slots.data(), nullptr);
    for (const std::size_t q : pairs) (this->*add_pair_)(q, r0, n, slots.data(), report);
    if (options.keep_going && !options.keep_going()) {
      report.stopped = true;
      return;
    }
  }
}

void RowKernel::resum_nans() {
  std::vector<const ColumnPair*> pair_of(static_cast<std::size_t>(shape_.n_cols));
  for (const ColumnPair& p : pairs_) {
    for (int w = 0; w < p.width; ++w) pair_of[static_cast<std::size_t>(p.first + w)] = &p;
  }
  const auto working = [&](const index_t j, const int s) -> double& {
    const ColumnPair& p = *pair_of[static_cast<std::size_t>(j)];
    return work_marks_[p.offset + static_cast<std::size_t>(s) * p.width + static_cast<std::size_t>(j - p.first)];
  };
  const int n_grid = shape_.n_grid;
  const auto incoming = [&](const index_t j, const int s) {
    return mark_sum_[output_at(s % n_grid, j, s / n_grid, n_grid, shape_.n_cols)];
  };
  resum_nan_cells(shape_.n_rows, shape_.n_cols, n_slots_, chunk_rows, mark_, incoming, working,
                  [&](const index_t r0, const index_t n, int* const s) { locate_chunk(r0, n, s, nullptr); });
}

// The kernel takes all its memory before it writes any output: when that
// fails, std::bad_alloc leaves the outputs untouched (the threads are
// started only once it is all there).
template <class Count>
SumReport row_sums(const SumShape& shape, const RowGroups& by, const double* covar, const double* grid,
                   const double* mark, const Count* count, double* mark_sum, int* count_sum,
                   const RunOptions& run, ChunkSink* sink) {
  verify_slots_fit(shape, by);
  if (nothing_to_sum(shape, by)) return SumReport{};
  const int threads = useful_threads(run.threads, shape.n_rows * shape.n_cols, shape.n_rows);
  RowKernel kernel(shape, by, covar, grid, mark, count, mark_sum, count_sum, sink, threads);
  SumReport report = kernel.run(run);
  if (!report.stopped) kernel.finish(report, run);
  return report;
}

}  // namespace

template <class Count>
SumReport add_row_sums(const SumShape& shape, const RowGroups& by, const double* covar,
                       const double* grid, const double* mark, const Count* count, double* mark_sum,
                       int* count_sum, const RunOptions& run) {
  return row_sums(shape, by, covar, grid, mark, count, mark_sum, count_sum, run, nullptr);
}

template <class Count>
SumReport add_row_counts(const SumShape& shape, const RowGroups& by, const double* covar,
                         const double* grid, const Count* count, int* count_sum, ChunkSink& sink,
                         const RunOptions& run) {
  return row_sums(shape, by, covar, grid, nullptr, count, nullptr, count_sum, run, &sink);
}

template <class Count>
SumReport add_row_sums(const SumShape& shape, const double* covar, const double* grid,
                       const double* mark, const Count* count, double* mark_sum, int* count_sum,
                       const RunOptions& run) {
  return add_row_sums(shape, RowGroups{}, covar, grid, mark, count, mark_sum, count_sum, run);
}

template SumReport add_row_sums<int>(const SumShape&, const double*, const double*, const double*,
                                     const int*, double*, int*, const RunOptions&);
template SumReport add_row_sums<int>(const SumShape&, const RowGroups&, const double*, const double*,
                                     const double*, const int*, double*, int*, const RunOptions&);
template SumReport add_row_sums<double>(const SumShape&, const RowGroups&, const double*,
                                        const double*, const double*, const double*, double*, int*,
                                        const RunOptions&);
template SumReport add_row_counts<int>(const SumShape&, const RowGroups&, const double*, const double*,
                                       const int*, int*, ChunkSink&, const RunOptions&);
template SumReport add_row_counts<double>(const SumShape&, const RowGroups&, const double*,
                                          const double*, const double*, int*, ChunkSink&, const RunOptions&);

}  // namespace kelvo
