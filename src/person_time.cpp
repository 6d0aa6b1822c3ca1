#include "person_time.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <numeric>
#include <type_traits>

#include "exact_cells.h"
#include "person_time_walk.h"

namespace kelvo {

// Threads split the cells of one scale of the result into ranges, one
// range per thread: each thread makes only the pieces in its range (see
// person_time_walk.h), in subject order, and adds them where they belong.
// So every slot is added by one thread, in subject order, whatever the
// number of threads, and no piece is stored. The subjects come in chunks:
// first the threads check a chunk's subjects, each thread a block of them,
// and list each subject in the ranges it reaches; then each thread walks
// its range's lists, block after block, adding onto the range's own copy
// of its slots. The ranges hold about as many pieces each, on the scale
// whose ranges the follow-up crosses least, as a sample of the subjects
// has them. One thread walks every subject whole, with none of this.
struct PersonTimeSums::State {
  PersonTimeShape shape;
  Outputs out;
  int threads;
  pt_index n_cells = 1;
  pt_index n_rate_cells = 1;
  pt_index n_slots = 0;
  int n_terms = 1;
  RangePlan plan;
  std::vector<CellLocator> locators;
  std::vector<Track> tracks;
  std::vector<std::int64_t> events;
  std::vector<std::int64_t> subjects;
  pt_index subjects_seen = 0;
  // Outside the study window: counts, and with exact sums one table of
  // accumulators (time per group, then weighted time, then weighted events
  // per group and type), filled in subject order by one thread.
  std::vector<std::int64_t> outside_events;
  std::vector<std::int64_t> outside_subjects;
  std::unique_ptr<ExactCellTable> outside_table;
  // With exact sums, one table of accumulators per thread: the terms of
  // the pieces (slot + q * n_slots for term q), then the weighted events.
  std::vector<ExactCellTable> tables;
};

namespace {

using State = PersonTimeSums::State;

// Subjects between two looks at the stop request.
constexpr pt_index subjects_per_step = 16384;
// Subjects listed at a time: the lists of a chunk stay within a few MB
// per thread.
constexpr pt_index subjects_per_chunk = pt_index{1} << 19;
// Subjects in the sample that places the ranges: blocks spread over all.
constexpr pt_index sample_blocks = 64;
constexpr pt_index sample_block_size = 128;
// Exact accumulators of all threads together stay below this.
constexpr double max_table_bytes = 512.0 * 1024 * 1024;

// Adds a piece or an event where it belongs, at once: the ordered sums.
// It keeps its own copy of where the sums lie, so that a walk reads
// nothing per piece from the state the other threads read too.
class OrderedSink {
 public:
  explicit OrderedSink(State& st)
      : out_(st.out), subjects_(st.subjects.data()), events_(st.events.data()), n_slots_(st.n_slots) {}
  OrderedSink(const PersonTimeSums::Outputs& out, std::int64_t* subjects, std::int64_t* events,
              const pt_index n_slots)
      : out_(out), subjects_(subjects), events_(events), n_slots_(n_slots) {}

  template <bool Weights, bool Rates>
  void piece(const pt_index slot, const bool entered, const double len, const double w, const double rate) {
    subjects_[slot] += entered;
    out_.time[slot] += len;
    double wl = 0.0;
    if (Weights) out_.weighted_time[slot] += wl = w * len;
    if (Rates) out_.expected[slot] += len * rate;
    if (Weights && Rates) out_.weighted_expected[slot] += wl * rate;
  }

  template <bool Weights>
  void event(const pt_index slot, const int type, const double w) {
    const pt_index e = slot + n_slots_ * (type - 1);
    ++events_[e];
    if (Weights) out_.weighted_events[e] += w;
  }

 private:
  const PersonTimeSums::Outputs out_;
  std::int64_t* const subjects_;
  std::int64_t* const events_;
  const pt_index n_slots_;
};

// Keeps the terms of the pieces and events for a while and adds them to
// one thread's exact accumulators in batches.
class ExactSink {
 public:
  // The batch is written by index into storage of its full size: the
  // walk's inner loop then holds no call that may grow a vector.
  ExactSink(State& st, ExactCellTable& table) : st_(st), table_(table), slots_(batch) {
    for (std::vector<double>& v : values_) v.resize(batch);
  }

  template <bool Weights, bool Rates>
  void piece(const pt_index slot, const bool entered, const double len, const double w, const double rate) {
    st_.subjects[static_cast<std::size_t>(slot)] += entered;
    const std::size_t k = n_pieces_;
    slots_[k] = static_cast<int>(slot);
    values_[0][k] = len;
    double wl = 0.0;
    int q = 1;
    if (Weights) values_[q++][k] = wl = w * len;
    if (Rates) values_[q++][k] = len * rate;
    if (Weights && Rates) values_[q][k] = wl * rate;
    if (++n_pieces_ == batch) flush_pieces();
  }

  template <bool Weights>
  void event(const pt_index slot, const int type, const double w) {
    const pt_index e = slot + st_.n_slots * (type - 1);
    ++st_.events[static_cast<std::size_t>(e)];
    if (!Weights) return;
    event_slots_.push_back(static_cast<int>(e));
    event_weights_.push_back(w);
    if (event_slots_.size() == batch) flush_events();
  }

  void flush() {
    flush_pieces();
    flush_events();
  }

 private:
  static constexpr std::size_t batch = 4096;

  void flush_pieces() {
    const auto n = static_cast<pt_index>(n_pieces_);
    if (n == 0) return;
    std::size_t first[4];
    const double* values[4];
    for (int q = 0; q < st_.n_terms; ++q) {
      first[q] = static_cast<std::size_t>(q * st_.n_slots);
      values[q] = values_[q].data();
    }
    table_.add(first, st_.n_terms, slots_.data(), n, values);
    table_.note_rows(n);
    n_pieces_ = 0;
  }

  void flush_events() {
    const auto n = static_cast<pt_index>(event_slots_.size());
    if (n == 0) return;
    const std::size_t first = static_cast<std::size_t>(st_.n_terms * st_.n_slots);
    const double* values = event_weights_.data();
    table_.add(&first, 1, event_slots_.data(), n, &values);
    table_.note_rows(n);
    event_slots_.clear();
    event_weights_.clear();
  }

  State& st_;
  ExactCellTable& table_;
  std::vector<int> slots_;
  std::vector<double> values_[4];
  std::size_t n_pieces_ = 0;
  std::vector<int> event_slots_;
  std::vector<double> event_weights_;
};

// Counts the pieces per cell of every scale of the result, for placing
// the ranges.
class PieceCounter {
 public:
  PieceCounter(const State& st, std::vector<std::vector<std::int64_t>>& counts) : st_(st), counts_(counts) {}

  template <bool Weights, bool Rates>
  void piece(const pt_index slot, bool, double, double, double) {
    for (std::size_t k = 0; k < counts_.size(); ++k) {
      const Track& tr = st_.tracks[k];
      ++counts_[k][static_cast<std::size_t>((slot / tr.stride) % tr.cells)];
    }
  }
  template <bool Weights>
  void event(pt_index, int, double) {}

 private:
  const State& st_;
  std::vector<std::vector<std::int64_t>>& counts_;
};

// Makes nothing of the pieces: a walk for its report alone.
struct NoSink {
  template <bool Weights, bool Rates>
  void piece(pt_index, bool, double, double, double) {}
  template <bool Weights>
  void event(pt_index, int, double) {}
};

// Calls walk(weights, rates) with both flags as types, so that every walk
// is compiled for what it sums.
template <class Walk>
void with_flags(const State& st, const Walk& walk) {
  const bool w = st.shape.weights;
  const bool r = st.shape.rates;
  if (w && r) {
    walk(std::true_type{}, std::true_type{});
  } else if (w) {
    walk(std::true_type{}, std::false_type{});
  } else if (r) {
    walk(std::false_type{}, std::true_type{});
  } else {
    walk(std::false_type{}, std::false_type{});
  }
}

template <class Sink>
void walk_whole(SubjectWalker& walker, const State& st, const SubjectColumns& cols, const pt_index lo,
                const pt_index hi, const pt_index offset, Sink& sink, PersonTimeReport& report) {
  with_flags(st, [&](auto w, auto r) {
    walker.walk<decltype(w)::value, decltype(r)::value>(cols, lo, hi, offset, sink, report);
  });
}

template <class Sink>
void walk_listed(SubjectWalker& walker, const State& st, const SubjectColumns& cols, const pt_index first,
                 const pt_index offset, const CellRange& range, const LineVector<int>& entries, Sink& sink,
                 PersonTimeReport& report) {
  const std::size_t n = entries.size() / walker.entry_size();
  with_flags(st, [&](auto w, auto r) {
    walker.walk_entries<decltype(w)::value, decltype(r)::value>(cols, first, offset, range, entries.data(), n,
                                                                 sink, report);
  });
}

// Calls look(lo, hi) on the blocks of subjects that stand for all when the
// ranges are placed.
template <class Look>
void for_sample(const SubjectColumns& cols, const Look& look) {
  for (pt_index b = 0; b < sample_blocks; ++b) {
    const pt_index lo = cols.n * b / sample_blocks;
    look(lo, std::min(cols.n, lo + sample_block_size));
  }
}

// n ranges of the cells of scale `track` with about as many pieces each,
// as `counts` has them.
std::vector<CellRange> cut_ranges(const std::vector<std::int64_t>& counts, const int track, const int n) {
  const auto n_cells = static_cast<int>(counts.size());
  // Every cell counts a little, so that cells the sample missed spread too.
  const std::int64_t total = std::accumulate(counts.begin(), counts.end(), std::int64_t{0}) + n_cells;
  std::vector<CellRange> ranges;
  std::int64_t seen = 0;
  int first = 0;
  for (int c = 0; c < n_cells; ++c) {
    seen += counts[static_cast<std::size_t>(c)] + 1;
    const auto k = static_cast<std::int64_t>(ranges.size()) + 1;
    const bool cut = c + 1 < n_cells && seen * n >= total * k;
    if (cut && static_cast<int>(ranges.size()) + 1 < n) {
      ranges.push_back(CellRange{track, first, c + 1});
      first = c + 1;
    }
  }
  ranges.push_back(CellRange{track, first, n_cells});
  return ranges;
}

// How often the sample's follow-up crosses from one range into the next:
// every crossing lists a subject once more and starts one more walk.
std::int64_t crossings(const State& st, const SubjectColumns& cols, const std::vector<CellRange>& ranges) {
  const Track& tr = st.tracks[static_cast<std::size_t>(ranges[0].track)];
  const auto k = static_cast<std::size_t>(tr.scale);
  std::int64_t n = 0;
  for_sample(cols, [&](const pt_index lo, const pt_index hi) {
    for (pt_index i = lo; i < hi; ++i) {
      const double s = cols.start[k][cols.constant[k] ? 0 : i];
      const double t = cols.time[i];
      for (std::size_t q = 1; q < ranges.size(); ++q) {
        const double enter = tr.up[ranges[q].first - 1] - s;
        n += enter > 0.0 && enter < t;
      }
    }
  });
  return n;
}

RangePlan plan_of(const int split, std::vector<CellRange> ranges, const int n_cells) {
  RangePlan plan;
  plan.split = split;
  plan.range_of_cell.resize(static_cast<std::size_t>(n_cells));
  for (std::size_t q = 0; q < ranges.size(); ++q) {
    for (int c = ranges[q].first; c < ranges[q].end; ++c) {
      plan.range_of_cell[static_cast<std::size_t>(c)] = static_cast<int>(q);
    }
  }
  plan.ranges = std::move(ranges);
  return plan;
}

// The ranges the threads take: on the scale, among those with a few cells
// for every thread, whose ranges the sample crosses least (the ranges
// hold about as many pieces each on every scale, so it is the listing and
// the walks' starts that differ); else on the scale with most cells.
RangePlan plan_ranges(const State& st, const SubjectColumns& cols, const int wanted) {
  const std::size_t n_scales = st.shape.breaks.size();
  int most = 0;
  for (std::size_t k = 0; k < n_scales; ++k) {
    if (st.tracks[k].m > st.tracks[static_cast<std::size_t>(most)].m) most = static_cast<int>(k);
  }
  const auto cells_of = [&](const std::size_t k) { return st.tracks[k].cells; };
  const int most_cells = cells_of(static_cast<std::size_t>(most));
  if (wanted <= 1) return plan_of(most, {CellRange{most, 0, most_cells}}, most_cells);
  std::vector<std::vector<std::int64_t>> counts(n_scales);
  for (std::size_t k = 0; k < n_scales; ++k) counts[k].assign(static_cast<std::size_t>(cells_of(k)), 0);
  SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
  PieceCounter counter(st, counts);
  PersonTimeReport ignored;
  for_sample(cols, [&](const pt_index lo, const pt_index hi) {
    walk_whole(walker, st, cols, lo, hi, 0, counter, ignored);
  });
  int best = -1;
  std::int64_t fewest = 0;
  std::vector<CellRange> chosen;
  for (std::size_t k = 0; k < n_scales; ++k) {
    if (cells_of(k) < 2 * wanted) continue;
    std::vector<CellRange> ranges = cut_ranges(counts[k], static_cast<int>(k), wanted);
    const std::int64_t n = crossings(st, cols, ranges);
    if (best < 0 || n < fewest) {
      best = static_cast<int>(k);
      fewest = n;
      chosen = std::move(ranges);
    }
  }
  if (best < 0) {
    best = most;
    const auto k = static_cast<std::size_t>(most);
    chosen = cut_ranges(counts[k], most, std::min(wanted, cells_of(k)));
  }
  return plan_of(best, std::move(chosen), cells_of(static_cast<std::size_t>(best)));
}

// The exact outside sums of one group: time, and with weights the
// weighted time and the weighted events of every type.
std::size_t outside_sums_per_group(const PersonTimeShape& shape) {
  return shape.weights ? 2 + static_cast<std::size_t>(shape.n_event_types) : 1;
}

// Adds the follow-up outside the window that `records` hold (subjects
// counted from `base`), in their order, which is subject order: by one
// thread, so that the ordered outside sums are the same on every thread
// count.
void add_outside(State& st, const SubjectColumns& cols, const std::vector<OutsideRecord>& records,
                 const pt_index base) {
  const PersonTimeShape& shape = st.shape;
  const pt_index groups = shape.n_groups;
  const PersonTimeSums::Outputs& out = st.out;
  std::vector<int> slots[3];
  std::vector<double> values[3];
  std::int32_t counted = -1;
  for (const OutsideRecord& rec : records) {
    const pt_index i = base + rec.index;
    const int g = cols.group == nullptr ? 0 : cols.group[i] - 1;
    const double w = cols.weight == nullptr ? 1.0 : cols.weight[i];
    const auto gs = static_cast<std::size_t>(g);
    if (rec.length > 0.0) {
      if (rec.index != counted) ++st.outside_subjects[gs];
      counted = rec.index;
      const double len = rec.length * shape.per_time_unit;  // exact for 1
      if (!shape.exact) {
        out.outside_time[g] += len;
        if (shape.weights) out.outside_weighted_time[g] += w * len;
      } else {
        slots[0].push_back(g);
        values[0].push_back(len);
        if (shape.weights) {
          slots[1].push_back(static_cast<int>(groups) + g);
          values[1].push_back(w * len);
        }
      }
    }
    if (rec.type > 0) {
      const pt_index e = g + groups * (rec.type - 1);
      ++st.outside_events[static_cast<std::size_t>(e)];
      if (!shape.weights) continue;
      if (!shape.exact) {
        out.outside_weighted_events[e] += w;
      } else {
        slots[2].push_back(static_cast<int>(2 * groups + e));
        values[2].push_back(w);
      }
    }
  }
  if (!shape.exact) return;
  for (int q = 0; q < 3; ++q) {
    const auto n = static_cast<index_t>(slots[q].size());
    if (n == 0) continue;
    const std::size_t first = 0;
    const double* v = values[q].data();
    st.outside_table->add(&first, 1, slots[q].data(), n, &v);
    st.outside_table->note_rows(n);
  }
}

void merge_report(PersonTimeReport& into, const PersonTimeReport& from) {
  into.missing_subjects += from.missing_subjects;
  for (int c = 0; c < n_columns; ++c) {
    into.missing[c] += from.missing[c];
    if (from.first_bad[c] >= 0 && (into.first_bad[c] < 0 || from.first_bad[c] < into.first_bad[c])) {
      into.first_bad[c] = from.first_bad[c];
      if (c == col_start) into.bad_scale = from.bad_scale;
    }
  }
  into.zero_time_events += from.zero_time_events;
  into.uncovered_subjects += from.uncovered_subjects;
  if (from.uncovered_first >= 0 && (into.uncovered_first < 0 || from.uncovered_first < into.uncovered_first)) {
    into.uncovered_first = from.uncovered_first;
    into.uncovered_scale = from.uncovered_scale;
    into.uncovered_above = from.uncovered_above;
    into.uncovered_from = from.uncovered_from;
    into.uncovered_to = from.uncovered_to;
  }
  into.rate_missing_subjects += from.rate_missing_subjects;
  if (from.rate_first_subject >= 0 &&
      (into.rate_first_subject < 0 || from.rate_first_subject < into.rate_first_subject)) {
    into.rate_first_subject = from.rate_first_subject;
    into.rate_first_cell = from.rate_first_cell;
    into.rate_first_group = from.rate_first_group;
  }
  into.stopped = into.stopped || from.stopped;
}

}  // namespace

PersonTimeSums::PersonTimeSums(const PersonTimeShape& shape, const Outputs& out, const int threads)
    : state_(new State) {
  State& st = *state_;
  st.shape = shape;
  st.out = out;
  st.threads = std::max(threads, 1);
  const std::size_t n_scales = shape.breaks.size();
  st.locators.reserve(n_scales + shape.rate_breaks.size());
  for (const Breaks& b : shape.breaks) st.locators.emplace_back(b.points, b.n);
  for (const Breaks& b : shape.rate_breaks) st.locators.emplace_back(b.points, b.n);
  for (std::size_t k = 0; k < n_scales; ++k) {
    const Breaks& b = shape.breaks[k];
    const int cells = shape.window ? b.n - 1 : b.n;
    st.tracks.push_back(Track{&st.locators[k], b.points + 1, b.n - 1, cells, static_cast<int>(k), false, st.n_cells, 0});
    st.n_cells *= cells;
  }
  for (std::size_t j = 0; j < shape.rate_breaks.size(); ++j) {
    const Breaks& b = shape.rate_breaks[j];
    // A rate scale cut where its scale of the result is cut has the same
    // cells: the result's track moves its rate cell along. So has one cut
    // at the first of the result's points and ending at the next: the
    // follow-up that is walked stays below where the table ends.
    Track& own = st.tracks[static_cast<std::size_t>(shape.rate_scale[j])];
    const bool same = own.m == b.n - 1 && std::equal(b.points + 1, b.points + b.n, own.up);
    const bool ends_on_own = own.m >= b.n && std::equal(b.points + 1, b.points + b.n, own.up) &&
                             own.up[b.n - 1] == shape.rate_upper[j];
    if (same || ends_on_own) {
      own.rate_stride = st.n_rate_cells;
    } else {
      st.tracks.push_back(Track{&st.locators[n_scales + j], b.points + 1, b.n - 1, b.n, shape.rate_scale[j], true,
                                st.n_rate_cells, 0});
    }
    st.n_rate_cells *= b.n;
  }
  st.n_slots = st.n_cells * shape.n_groups;
  st.n_terms = 1 + shape.weights + shape.rates + (shape.weights && shape.rates);
  st.events.assign(static_cast<std::size_t>(st.n_slots * shape.n_event_types), 0);
  st.subjects.assign(static_cast<std::size_t>(st.n_slots), 0);
  if (shape.window) {
    const auto groups = static_cast<std::size_t>(shape.n_groups);
    st.outside_events.assign(groups * static_cast<std::size_t>(shape.n_event_types), 0);
    st.outside_subjects.assign(groups, 0);
    if (shape.exact) st.outside_table.reset(new ExactCellTable(groups * outside_sums_per_group(shape)));
  }
  if (shape.exact) {
    // Each thread has its own accumulators: at most as many threads as
    // their memory allows.
    const auto per_slot = static_cast<std::size_t>(st.n_terms + (shape.weights ? shape.n_event_types : 0));
    const auto per_table =
        static_cast<double>(ExactCellTable::window_bytes(static_cast<std::size_t>(st.n_slots) * per_slot));
    st.threads = static_cast<int>(std::max(1.0, std::min<double>(st.threads, max_table_bytes / per_table)));
  }
}

PersonTimeSums::~PersonTimeSums() = default;

pt_index PersonTimeSums::n_slots() const { return state_->n_slots; }
const std::vector<std::int64_t>& PersonTimeSums::events() const { return state_->events; }
const std::vector<std::int64_t>& PersonTimeSums::subjects() const { return state_->subjects; }
const std::vector<std::int64_t>& PersonTimeSums::outside_events() const { return state_->outside_events; }
const std::vector<std::int64_t>& PersonTimeSums::outside_subjects() const { return state_->outside_subjects; }

ExactSum PersonTimeSums::exact_outside_total(const int which, const pt_index i) const {
  const State& st = *state_;
  const pt_index groups = st.shape.n_groups;
  const pt_index at = which == 0 ? i : which == 1 ? groups + i : 2 * groups + i;
  return st.outside_table->total(static_cast<std::size_t>(at));
}

ExactSum PersonTimeSums::exact_total(const int which, const pt_index i) const {
  const State& st = *state_;
  const bool w = st.shape.weights;
  // The place of the sum among the terms kept (see ExactSink).
  const int term = which == 0 ? 0 : which == 1 ? 1 : which == 2 ? 1 + w : 3;
  const pt_index at = which == 4 ? st.n_terms * st.n_slots + i : term * st.n_slots + i;
  ExactSum sum;
  for (const ExactCellTable& table : st.tables) sum.add(table.total(static_cast<std::size_t>(at)));
  return sum;
}

namespace {

// The lists of one chunk of subjects: per block of subjects (one block per
// thread that checked them), one list per range, and what the checks found.
struct ChunkLists {
  std::vector<std::vector<RangeList>> lists;
  std::vector<std::vector<OutsideRecord>> outside;
  std::vector<PersonTimeReport> reports;
  int blocks = 0;
};

// Runs work(t, n) on up to `wanted` threads and rethrows what a thread
// threw.
void run_parts(const int wanted, const std::function<void(int, int)>& work, StopFlag& stop,
               const RunOptions& run) {
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(wanted));
  const auto guarded = [&](const int t, const int n) {
    try {
      work(t, n);
    } catch (...) {
      failures[static_cast<std::size_t>(t)] = std::current_exception();
      stop.request();
    }
  };
  run_on_threads(wanted, guarded, stop, run.keep_going);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Thread t of n checks block t of subjects lo .. hi - 1 and lists them by
// range. The calling thread asks now and then whether to go on.
void sort_block(const State& st, const SubjectColumns& cols, const pt_index lo, const pt_index hi,
                const pt_index offset, const int t, const int n, const RunOptions& run, StopFlag& stop,
                ChunkLists& chunk) {
  SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
  std::vector<RangeList>& lists = chunk.lists[static_cast<std::size_t>(t)];
  for (RangeList& list : lists) list.entries.clear();
  std::vector<OutsideRecord>& outside = chunk.outside[static_cast<std::size_t>(t)];
  outside.clear();
  walker.note_outside_in(&outside, lo);
  if (t == 0) chunk.blocks = n;
  PersonTimeReport mine;
  const pt_index from = lo + (hi - lo) * t / n;
  const pt_index to = lo + (hi - lo) * (t + 1) / n;
  for (pt_index b = from; b < to && !stop.requested(); b += subjects_per_step) {
    walker.sort(cols, b, std::min(to, b + subjects_per_step), lo, offset, st.plan, lists, mine);
    if (t == 0 && run.keep_going && !run.keep_going()) stop.request();
  }
  chunk.reports[static_cast<std::size_t>(t)] = mine;
}

// A range's own copy of its ordered sums and counts, laid out as if the
// split track had only the range's cells, so that the thread walking the
// range writes no cache line another thread writes. Copied from the sums
// before the walks and back after them: the bits are those of adding in
// place.
class RangeSums {
 public:
  RangeSums(const State& st, const CellRange& range) : tracks_(st.tracks) {
    const Track& split = st.tracks[static_cast<std::size_t>(range.track)];
    inner_ = split.stride;
    n_split_ = split.cells;
    first_ = range.first;
    width_ = range.end - range.first;
    runs_ = st.n_cells / (inner_ * n_split_) * st.shape.n_groups;
    n_slots_ = runs_ * inner_ * width_;
    // The result's scales after the split one step over the range's cells
    // only; the rate table's tracks step over its own cells as before.
    for (Track& tr : tracks_) {
      if (!tr.rate && tr.stride > inner_) tr.stride = tr.stride / n_split_ * width_;
    }
    const pt_index types = st.shape.n_event_types;
    own_time_ = take(st.out.time, 1);
    own_weighted_time_ = take(st.out.weighted_time, 1);
    own_expected_ = take(st.out.expected, 1);
    own_weighted_expected_ = take(st.out.weighted_expected, 1);
    own_weighted_events_ = take(st.out.weighted_events, types);
    own_subjects_ = take(st.subjects.data(), 1);
    own_events_ = take(st.events.data(), types);
  }

  SubjectWalker walker(const State& st) const {
    return SubjectWalker(st.shape, tracks_, n_slots_ / st.shape.n_groups, st.n_rate_cells, -first_ * inner_);
  }

  OrderedSink sink() {
    PersonTimeSums::Outputs out;
    out.time = data(own_time_);
    out.weighted_time = data(own_weighted_time_);
    out.expected = data(own_expected_);
    out.weighted_expected = data(own_weighted_expected_);
    out.weighted_events = data(own_weighted_events_);
    return OrderedSink(out, own_subjects_.data(), own_events_.data(), n_slots_);
  }

  void give_back(State& st) const {
    give(own_time_, st.out.time);
    give(own_weighted_time_, st.out.weighted_time);
    give(own_expected_, st.out.expected);
    give(own_weighted_expected_, st.out.weighted_expected);
    give(own_weighted_events_, st.out.weighted_events);
    give(own_subjects_, st.subjects.data());
    give(own_events_, st.events.data());
  }

 private:
  template <class T>
  static T* data(LineVector<T>& v) {
    return v.empty() ? nullptr : v.data();
  }

  // The range's slots, in runs of inner_ * width_: each run is one group
  // (and event type) and one cell of every scale after the split one.
  template <class T>
  LineVector<T> take(const T* sums, const pt_index blocks) const {
    LineVector<T> own;
    if (sums == nullptr) return own;
    own.resize(static_cast<std::size_t>(n_slots_ * blocks));
    const pt_index run = inner_ * width_;
    for (pt_index b = 0; b < runs_ * blocks; ++b) {
      const T* from = sums + b * inner_ * n_split_ + first_ * inner_;
      std::copy(from, from + run, own.begin() + b * run);
    }
    return own;
  }

  template <class T>
  void give(const LineVector<T>& own, T* sums) const {
    if (own.empty()) return;
    const pt_index run = inner_ * width_;
    const auto runs = static_cast<pt_index>(own.size()) / run;
    for (pt_index b = 0; b < runs; ++b) {
      std::copy(own.begin() + b * run, own.begin() + (b + 1) * run, sums + b * inner_ * n_split_ + first_ * inner_);
    }
  }

  std::vector<Track> tracks_;
  pt_index inner_ = 1;
  pt_index n_split_ = 1;
  pt_index first_ = 0;
  pt_index width_ = 1;
  pt_index runs_ = 1;
  pt_index n_slots_ = 0;
  LineVector<double> own_time_;
  LineVector<double> own_weighted_time_;
  LineVector<double> own_expected_;
  LineVector<double> own_weighted_expected_;
  LineVector<double> own_weighted_events_;
  LineVector<std::int64_t> own_subjects_;
  LineVector<std::int64_t> own_events_;
};

using OwnSums = std::vector<std::unique_ptr<RangeSums>>;

// Thread t of n walks the lists of its ranges (with fewer threads than
// ranges, when the system refused some, a thread takes several; each
// range's slots stay with one thread), block after block.
void walk_lists(State& st, const SubjectColumns& cols, const pt_index lo, const pt_index offset, const int t,
                const int n, const ChunkLists& chunk, OwnSums& own, const RunOptions& run, StopFlag& stop,
                PersonTimeReport& report) {
  PersonTimeReport mine;
  const std::vector<CellRange>& ranges = st.plan.ranges;
  const auto each_list = [&](SubjectWalker& walker, const std::size_t q, auto& sink) {
    for (int b = 0; b < chunk.blocks && !stop.requested(); ++b) {
      const LineVector<int>& entries = chunk.lists[static_cast<std::size_t>(b)][q].entries;
      walk_listed(walker, st, cols, lo, offset, ranges[q], entries, sink, mine);
      if (t == 0 && run.keep_going && !run.keep_going()) stop.request();
    }
  };
  for (std::size_t q = static_cast<std::size_t>(t); q < ranges.size(); q += static_cast<std::size_t>(n)) {
    if (st.shape.exact) {
      // Each range has its own exact accumulators already.
      SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
      ExactSink exact(st, st.tables[q]);
      each_list(walker, q, exact);
      if (!stop.requested()) exact.flush();
    } else {
      if (!own[q]) own[q].reset(new RangeSums(st, ranges[q]));
      SubjectWalker walker = own[q]->walker(st);
      OrderedSink ordered = own[q]->sink();
      each_list(walker, q, ordered);
    }
  }
  report = mine;
}

// One thread: the whole walk of every subject, step by step.
void walk_alone(State& st, const SubjectColumns& cols, const pt_index offset, const RunOptions& run, StopFlag& stop,
                PersonTimeReport& report) {
  SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
  OrderedSink ordered(st);
  std::unique_ptr<ExactSink> exact;
  if (st.shape.exact) exact.reset(new ExactSink(st, st.tables[0]));
  std::vector<OutsideRecord> outside;
  for (pt_index lo = 0; lo < cols.n && !stop.requested(); lo += subjects_per_step) {
    const pt_index hi = std::min(cols.n, lo + subjects_per_step);
    outside.clear();
    walker.note_outside_in(&outside, lo);
    if (exact) {
      walk_whole(walker, st, cols, lo, hi, offset, *exact, report);
    } else {
      walk_whole(walker, st, cols, lo, hi, offset, ordered, report);
    }
    add_outside(st, cols, outside, lo);
    if (run.keep_going && !run.keep_going()) stop.request();
  }
  if (exact && !stop.requested()) exact->flush();
}

// The threads, chunk after chunk: all check and list a chunk, then all
// walk it.
void walk_threaded(State& st, const SubjectColumns& cols, const pt_index offset, const RunOptions& run,
                   StopFlag& stop, PersonTimeReport& report) {
  const int parts = static_cast<int>(st.plan.ranges.size());
  ChunkLists chunk;
  chunk.lists.resize(static_cast<std::size_t>(parts), std::vector<RangeList>(static_cast<std::size_t>(parts)));
  chunk.outside.resize(static_cast<std::size_t>(parts));
  chunk.reports.resize(static_cast<std::size_t>(parts));
  std::vector<PersonTimeReport> walked(static_cast<std::size_t>(parts));
  OwnSums own(static_cast<std::size_t>(parts));
  for (pt_index lo = 0; lo < cols.n && !stop.requested(); lo += subjects_per_chunk) {
    const pt_index hi = std::min(cols.n, lo + subjects_per_chunk);
    run_parts(parts, [&](const int t, const int n) { sort_block(st, cols, lo, hi, offset, t, n, run, stop, chunk); },
              stop, run);
    for (int b = 0; b < chunk.blocks; ++b) merge_report(report, chunk.reports[static_cast<std::size_t>(b)]);
    if (stop.requested()) break;
    for (int b = 0; b < chunk.blocks; ++b) add_outside(st, cols, chunk.outside[static_cast<std::size_t>(b)], lo);
    run_parts(parts, [&](const int t, const int n) {
      walk_lists(st, cols, lo, offset, t, n, chunk, own, run, stop, walked[static_cast<std::size_t>(t)]);
    }, stop, run);
    for (const PersonTimeReport& r : walked) merge_report(report, r);
  }
  for (const std::unique_ptr<RangeSums>& sums : own) {
    if (sums) sums->give_back(st);
  }
}

}  // namespace

void PersonTimeSums::add(const SubjectColumns& cols, const RunOptions& run, PersonTimeReport& report) {
  State& st = *state_;
  const pt_index offset = st.subjects_seen;
  st.subjects_seen += cols.n;
  if (cols.n == 0) return;
  st.plan = plan_ranges(st, cols, useful_threads(st.threads, cols.n * 16, cols.n));
  const int per_slot = st.n_terms + (st.shape.weights ? st.shape.n_event_types : 0);
  while (st.shape.exact && st.tables.size() < st.plan.ranges.size()) {
    st.tables.emplace_back(static_cast<std::size_t>(st.n_slots * per_slot));
  }
  PersonTimeReport call;
  StopFlag stop;
  if (st.plan.ranges.size() == 1) {
    walk_alone(st, cols, offset, run, stop, call);
  } else {
    walk_threaded(st, cols, offset, run, stop, call);
  }
  call.stopped = stop.requested();
  if (call.rate_missing_subjects > 0 && st.plan.ranges.size() > 1 && !call.stopped) {
    // A subject may meet cells without a rate in several ranges: the
    // figures of a whole walk count it once.
    PersonTimeReport whole;
    SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
    NoSink none;
    walk_whole(walker, st, cols, 0, cols.n, offset, none, whole);
    call.rate_missing_subjects = whole.rate_missing_subjects;
    call.rate_first_subject = whole.rate_first_subject;
    call.rate_first_cell = whole.rate_first_cell;
    call.rate_first_group = whole.rate_first_group;
  }
  merge_report(report, call);
}

}  // namespace kelvo
