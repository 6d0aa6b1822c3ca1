#include "person_time.h"

#include <algorithm>
#include <exception>
#include <numeric>

#include "exact_cells.h"
#include "person_time_walk.h"

namespace kelvo {

// Threads split the cells of one scale of the result (the one with most
// cells) into ranges, one range per thread: each thread walks every subject
// but makes only the pieces in its range (see person_time_walk.h), in
// subject order, and adds them where they belong. So every slot is added by
// one thread, in subject order, whatever the number of threads, and no
// piece is stored. The ranges are chosen to hold about as many pieces
// each, from a sample of the subjects.
struct PersonTimeSums::State {
  PersonTimeShape shape;
  Outputs out;
  int threads;
  pt_index n_cells = 1;
  pt_index n_rate_cells = 1;
  pt_index n_slots = 0;
  int n_terms = 1;
  int split_track = 0;
  std::vector<CellLocator> locators;
  std::vector<Track> tracks;
  std::vector<std::int64_t> events;
  std::vector<std::int64_t> subjects;
  pt_index subjects_seen = 0;
  // With exact sums, one table of accumulators per thread: the terms of
  // the pieces (slot + q * n_slots for term q), then the weighted events.
  std::vector<ExactCellTable> tables;
};

namespace {

using State = PersonTimeSums::State;

// Subjects between two looks at the stop request.
constexpr pt_index subjects_per_step = 16384;
// Subjects in the sample that places the ranges: blocks spread over all.
constexpr pt_index sample_blocks = 64;
constexpr pt_index sample_block_size = 128;
// Exact accumulators of all threads together stay below this.
constexpr double max_table_bytes = 512.0 * 1024 * 1024;

// Adds a piece or an event where it belongs, at once: the ordered sums.
class OrderedSink {
 public:
  explicit OrderedSink(State& st) : st_(st) {}

  template <bool Weights, bool Rates>
  void piece(const pt_index slot, const bool entered, const double len, const double w, const double rate) {
    st_.subjects[static_cast<std::size_t>(slot)] += entered;
    st_.out.time[slot] += len;
    double wl = 0.0;
    if (Weights) st_.out.weighted_time[slot] += wl = w * len;
    if (Rates) st_.out.expected[slot] += len * rate;
    if (Weights && Rates) st_.out.weighted_expected[slot] += wl * rate;
  }

  template <bool Weights>
  void event(const pt_index slot, const int type, const double w) {
    const pt_index e = slot + st_.n_slots * (type - 1);
    ++st_.events[static_cast<std::size_t>(e)];
    if (Weights) st_.out.weighted_events[e] += w;
  }

 private:
  State& st_;
};

// Keeps the terms of the pieces and events for a while and adds them to
// one thread's exact accumulators in batches.
class ExactSink {
 public:
  ExactSink(State& st, ExactCellTable& table) : st_(st), table_(table) {
    slots_.reserve(batch);
    for (std::vector<double>& v : values_) v.reserve(batch);
  }

  template <bool Weights, bool Rates>
  void piece(const pt_index slot, const bool entered, const double len, const double w, const double rate) {
    st_.subjects[static_cast<std::size_t>(slot)] += entered;
    slots_.push_back(static_cast<int>(slot));
    values_[0].push_back(len);
    double wl = 0.0;
    int q = 1;
    if (Weights) values_[q++].push_back(wl = w * len);
    if (Rates) values_[q++].push_back(len * rate);
    if (Weights && Rates) values_[q].push_back(wl * rate);
    if (slots_.size() == batch) flush_pieces();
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
    const auto n = static_cast<pt_index>(slots_.size());
    if (n == 0) return;
    std::size_t first[4];
    const double* values[4];
    for (int q = 0; q < st_.n_terms; ++q) {
      first[q] = static_cast<std::size_t>(q * st_.n_slots);
      values[q] = values_[q].data();
    }
    table_.add(first, st_.n_terms, slots_.data(), n, values);
    table_.note_rows(n);
    slots_.clear();
    for (std::vector<double>& v : values_) v.clear();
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
  std::vector<int> event_slots_;
  std::vector<double> event_weights_;
};

// Counts the pieces per cell of the split track, for placing the ranges.
class PieceCounter {
 public:
  PieceCounter(const State& st, std::vector<std::int64_t>& counts) : counts_(counts) {
    const Track& split = st.tracks[static_cast<std::size_t>(st.split_track)];
    stride_ = split.stride;
    n_ = split.m + 1;
  }

  template <bool Weights, bool Rates>
  void piece(const pt_index slot, bool, double, double, double) {
    ++counts_[static_cast<std::size_t>((slot / stride_) % n_)];
  }
  template <bool Weights>
  void event(pt_index, int, double) {}

 private:
  std::vector<std::int64_t>& counts_;
  pt_index stride_;
  pt_index n_;
};

// Makes nothing of the pieces: a walk for its report alone.
struct NoSink {
  template <bool Weights, bool Rates>
  void piece(pt_index, bool, double, double, double) {}
  template <bool Weights>
  void event(pt_index, int, double) {}
};

template <class Sink>
void walk_with(SubjectWalker& walker, const State& st, const SubjectColumns& cols, const pt_index lo,
               const pt_index hi, const pt_index offset, const CellRange& range, Sink& sink,
               PersonTimeReport& report) {
  const bool w = st.shape.weights;
  const bool r = st.shape.rates;
  if (w && r) {
    walker.walk<true, true>(cols, lo, hi, offset, range, sink, report);
  } else if (w) {
    walker.walk<true, false>(cols, lo, hi, offset, range, sink, report);
  } else if (r) {
    walker.walk<false, true>(cols, lo, hi, offset, range, sink, report);
  } else {
    walker.walk<false, false>(cols, lo, hi, offset, range, sink, report);
  }
}

CellRange whole_range(const State& st) {
  return CellRange{st.split_track, 0, st.tracks[static_cast<std::size_t>(st.split_track)].m + 1};
}

// n ranges of the split track's cells with about as many pieces each, as
// a sample of the subjects has them.
std::vector<CellRange> place_ranges(const State& st, const SubjectColumns& cols, const int n) {
  const CellRange whole = whole_range(st);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(whole.end), 0);
  SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
  PieceCounter counter(st, counts);
  PersonTimeReport ignored;
  for (pt_index b = 0; b < sample_blocks; ++b) {
    const pt_index lo = cols.n * b / sample_blocks;
    walk_with(walker, st, cols, lo, std::min(cols.n, lo + sample_block_size), 0, whole, counter, ignored);
  }
  // Every cell counts a little, so that cells the sample missed spread too.
  const std::int64_t total = std::accumulate(counts.begin(), counts.end(), std::int64_t{0}) + whole.end;
  std::vector<CellRange> ranges;
  std::int64_t seen = 0;
  int first = 0;
  for (int c = 0; c < whole.end; ++c) {
    seen += counts[static_cast<std::size_t>(c)] + 1;
    const auto k = static_cast<std::int64_t>(ranges.size()) + 1;
    const bool cut = c + 1 < whole.end && seen * n >= total * k;
    if (cut && static_cast<int>(ranges.size()) + 1 < n) {
      ranges.push_back(CellRange{st.split_track, first, c + 1});
      first = c + 1;
    }
  }
  ranges.push_back(CellRange{st.split_track, first, whole.end});
  return ranges;
}

// The scale whose cells the threads split: the last one (its slots lie
// furthest apart, so that threads share no cache lines of the sums) with
// some cells for every thread, else the one with most cells.
void choose_split(State& st, const int wanted) {
  const std::size_t n_scales = st.shape.breaks.size();
  int most = 0;
  for (std::size_t k = 0; k < n_scales; ++k) {
    if (st.tracks[k].m > st.tracks[static_cast<std::size_t>(most)].m) most = static_cast<int>(k);
  }
  st.split_track = most;
  for (std::size_t k = n_scales; k-- > 0;) {
    if (st.tracks[k].m + 1 >= 2 * wanted) {
      st.split_track = static_cast<int>(k);
      return;
    }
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
    st.tracks.push_back(Track{&st.locators[k], b.points + 1, b.n - 1, static_cast<int>(k), false, st.n_cells});
    st.n_cells *= b.n;
  }
  for (std::size_t j = 0; j < shape.rate_breaks.size(); ++j) {
    const Breaks& b = shape.rate_breaks[j];
    st.tracks.push_back(
        Track{&st.locators[n_scales + j], b.points + 1, b.n - 1, shape.rate_scale[j], true, st.n_rate_cells});
    st.n_rate_cells *= b.n;
  }
  st.n_slots = st.n_cells * shape.n_groups;
  st.n_terms = 1 + shape.weights + shape.rates + (shape.weights && shape.rates);
  st.events.assign(static_cast<std::size_t>(st.n_slots * shape.n_event_types), 0);
  st.subjects.assign(static_cast<std::size_t>(st.n_slots), 0);
  if (shape.exact) {
    // Each thread has its own accumulators: at most as many threads as
    // their memory allows.
    const double per_table = static_cast<double>(st.n_slots) *
                             (st.n_terms + (shape.weights ? shape.n_event_types : 0)) * 64.0;
    st.threads = static_cast<int>(std::max(1.0, std::min<double>(st.threads, max_table_bytes / per_table)));
  }
}

PersonTimeSums::~PersonTimeSums() = default;

pt_index PersonTimeSums::n_slots() const { return state_->n_slots; }
const std::vector<std::int64_t>& PersonTimeSums::events() const { return state_->events; }
const std::vector<std::int64_t>& PersonTimeSums::subjects() const { return state_->subjects; }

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

void PersonTimeSums::add(const SubjectColumns& cols, const RunOptions& run, PersonTimeReport& report) {
  State& st = *state_;
  const pt_index offset = st.subjects_seen;
  st.subjects_seen += cols.n;
  if (cols.n == 0) return;
  int wanted = useful_threads(st.threads, cols.n * 16, cols.n);
  choose_split(st, wanted);
  wanted = std::min(wanted, st.tracks[static_cast<std::size_t>(st.split_track)].m + 1);
  const std::vector<CellRange> ranges =
      wanted > 1 ? place_ranges(st, cols, wanted) : std::vector<CellRange>{whole_range(st)};
  const int per_slot = st.n_terms + (st.shape.weights ? st.shape.n_event_types : 0);
  while (st.shape.exact && st.tables.size() < ranges.size()) {
    st.tables.emplace_back(static_cast<std::size_t>(st.n_slots * per_slot));
  }
  std::vector<PersonTimeReport> seen(ranges.size());
  std::vector<std::exception_ptr> failures(ranges.size());
  StopFlag stop;
  const auto work = [&](const int t, const int n) {
    PersonTimeReport& mine = seen[static_cast<std::size_t>(t)];
    bool failed = false;
    SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
    std::vector<OrderedSink> ordered;
    std::vector<ExactSink> exact;
    // With fewer threads than ranges (the system refused some), a thread
    // takes several; each range's slots stay with one thread.
    std::vector<std::size_t> mine_ranges;
    for (std::size_t q = static_cast<std::size_t>(t); q < ranges.size(); q += static_cast<std::size_t>(n)) {
      mine_ranges.push_back(q);
      if (st.shape.exact) {
        exact.emplace_back(st, st.tables[q]);
      } else {
        ordered.emplace_back(st);
      }
    }
    // The calling thread asks now and then whether to go on; the others
    // look at the stop request between steps.
    bool stopped = false;
    for (pt_index lo = 0; lo < cols.n && !stopped; lo += subjects_per_step) {
      const pt_index hi = std::min(cols.n, lo + subjects_per_step);
      for (std::size_t i = 0; i < mine_ranges.size() && !failed; ++i) {
        try {
          const CellRange& range = ranges[mine_ranges[i]];
          if (st.shape.exact) {
            walk_with(walker, st, cols, lo, hi, offset, range, exact[i], mine);
          } else {
            walk_with(walker, st, cols, lo, hi, offset, range, ordered[i], mine);
          }
        } catch (...) {
          failures[static_cast<std::size_t>(t)] = std::current_exception();
          failed = true;
        }
      }
      if (failed || (t == 0 && run.keep_going && !run.keep_going())) stop.request();
      stopped = stop.requested();
    }
    for (ExactSink& sink : exact) {
      try {
        if (!stopped) sink.flush();
      } catch (...) {
        failures[static_cast<std::size_t>(t)] = std::current_exception();
      }
    }
    if (stopped) stop.request();
  };
  run_on_threads(static_cast<int>(ranges.size()), work, stop, run.keep_going);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  PersonTimeReport call;
  for (const PersonTimeReport& r : seen) merge_report(call, r);
  call.stopped = stop.requested();
  if (call.rate_missing_subjects > 0 && ranges.size() > 1 && !call.stopped) {
    // A subject may meet cells without a rate in several ranges: the
    // figures of a whole walk count it once.
    PersonTimeReport whole;
    SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
    NoSink none;
    walk_with(walker, st, cols, 0, cols.n, offset, whole_range(st), none, whole);
    call.rate_missing_subjects = whole.rate_missing_subjects;
    call.rate_first_subject = whole.rate_first_subject;
    call.rate_first_cell = whole.rate_first_cell;
    call.rate_first_group = whole.rate_first_group;
  }
  merge_report(report, call);
}

}  // namespace kelvo
