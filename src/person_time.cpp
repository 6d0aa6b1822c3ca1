#include "person_time.h"

#include <algorithm>
#include <exception>
#include <numeric>

#include "exact_cells.h"
#include "person_time_walk.h"

namespace kelvo {

namespace {

// Subjects per thread and phase: their pieces (some 15 each on yearly
// grids) fit the caches well enough, and phases stay short for the
// interrupt.
constexpr pt_index subjects_per_phase = 8192;

// The pieces and events of one thread's subjects that fall into one block of
// slots, in subject order. A piece's slot carries, in its lowest bit,
// whether the subject enters the cell with it.
struct Bucket {
  std::vector<int> slots;
  std::vector<double> values[4];
  std::vector<int> events;  // event slots
  std::vector<double> event_weights;

  void clear() {
    slots.clear();
    for (std::vector<double>& v : values) v.clear();
    events.clear();
    event_weights.clear();
  }
};

// The terms a piece adds: length; weight x length; length x rate;
// (weight x length) x rate, in that order among those kept.
template <bool Weights, bool Rates>
inline int piece_terms(const double len, const double w, const double rate, double* v) {
  int k = 0;
  v[k++] = len;
  double wl = 0.0;
  if (Weights) v[k++] = wl = w * len;
  if (Rates) v[k++] = len * rate;
  if (Weights && Rates) v[k++] = wl * rate;
  return k;
}

}  // namespace

struct PersonTimeSums::State {
  PersonTimeShape shape;
  Outputs out;
  int threads;
  pt_index n_cells = 1;
  pt_index n_rate_cells = 1;
  pt_index n_slots = 0;
  int n_terms = 1;
  std::vector<CellLocator> locators;
  std::vector<Track> tracks;
  std::vector<std::int64_t> events;
  std::vector<std::int64_t> subjects;
  pt_index subjects_seen = 0;

  // Blocks of slots, each added by one thread in a phase: with exact sums
  // a fixed split with one table of accumulators per block (terms of the
  // pieces, then the weighted events); ordered sums are split anew for
  // every call, by where the pieces fell so far.
  std::vector<pt_index> block_start;  // n_blocks + 1 bounds
  std::vector<int> block_of;          // per slot
  std::vector<ExactCellTable> tables;
  std::vector<std::int64_t> pieces_seen;

  pt_index block_size(const std::size_t b) const { return block_start[b + 1] - block_start[b]; }

  void set_blocks(const std::vector<pt_index>& bounds) {
    block_start = bounds;
    block_of.resize(static_cast<std::size_t>(n_slots));
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
      std::fill(block_of.begin() + bounds[b], block_of.begin() + bounds[b + 1], static_cast<int>(b));
    }
  }

  // n blocks with about as many pieces each as came so far.
  void balance_blocks(const int n) {
    std::vector<pt_index> bounds(static_cast<std::size_t>(n) + 1, n_slots);
    bounds[0] = 0;
    const std::int64_t total = std::accumulate(pieces_seen.begin(), pieces_seen.end(), std::int64_t{0});
    std::int64_t seen = 0;
    int b = 1;
    for (pt_index s = 0; s < n_slots && b < n; ++s) {
      seen += pieces_seen[static_cast<std::size_t>(s)] + (total == 0 ? 1 : 0);
      const std::int64_t whole = total == 0 ? n_slots : total;
      while (b < n && seen * n >= whole * b) bounds[static_cast<std::size_t>(b++)] = s + 1;
    }
    set_blocks(bounds);
  }
};

namespace {

using State = PersonTimeSums::State;

// Adds a piece or an event where it belongs, at once: the ordered sums of
// a single thread.
class DirectSink {
 public:
  explicit DirectSink(State& st) : st_(st) {}

  template <bool Weights, bool Rates>
  void piece(const pt_index slot, const bool entered, const double len, const double w, const double rate) {
    const auto s = static_cast<std::size_t>(slot);
    st_.subjects[s] += entered;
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

// Keeps the pieces and events of one thread's subjects per block.
class BucketSink {
 public:
  BucketSink(const State& st, std::vector<Bucket>& buckets) : st_(st), buckets_(buckets) {}

  template <bool Weights, bool Rates>
  void piece(const pt_index slot, const bool entered, const double len, const double w, const double rate) {
    Bucket& b = buckets_[static_cast<std::size_t>(st_.block_of[static_cast<std::size_t>(slot)])];
    b.slots.push_back(static_cast<int>(slot << 1) | static_cast<int>(entered));
    double v[4];
    const int k = piece_terms<Weights, Rates>(len, w, rate, v);
    for (int q = 0; q < k; ++q) b.values[q].push_back(v[q]);
  }

  template <bool Weights>
  void event(const pt_index slot, const int type, const double w) {
    Bucket& b = buckets_[static_cast<std::size_t>(st_.block_of[static_cast<std::size_t>(slot)])];
    b.events.push_back(static_cast<int>(slot + st_.n_slots * (type - 1)));
    if (Weights) b.event_weights.push_back(w);
  }

 private:
  const State& st_;
  std::vector<Bucket>& buckets_;
};

// Adds one bucket into the ordered sums.
void add_ordered(State& st, const Bucket& b) {
  const PersonTimeSums::Outputs& o = st.out;
  double* const sums[4] = {o.time, st.shape.weights ? o.weighted_time : o.expected,
                           st.shape.weights ? o.expected : nullptr, o.weighted_expected};
  const std::size_t n = b.slots.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto slot = static_cast<std::size_t>(b.slots[i] >> 1);
    st.subjects[slot] += b.slots[i] & 1;
    ++st.pieces_seen[slot];
    for (int q = 0; q < st.n_terms; ++q) sums[q][slot] += b.values[q][i];
  }
  for (std::size_t i = 0; i < b.events.size(); ++i) {
    const auto e = static_cast<std::size_t>(b.events[i]);
    ++st.events[e];
    if (st.shape.weights) o.weighted_events[e] += b.event_weights[i];
  }
}

// Adds one bucket of block `block` into its exact accumulators; `local`
// is scratch.
void add_exact(State& st, const Bucket& b, const std::size_t block, std::vector<int>& local) {
  ExactCellTable& table = st.tables[block];
  const pt_index lo = st.block_start[block];
  const pt_index size = st.block_size(block);
  const auto n = static_cast<pt_index>(b.slots.size());
  local.resize(std::max(b.slots.size(), b.events.size()));
  for (pt_index i = 0; i < n; ++i) {
    const int s = b.slots[static_cast<std::size_t>(i)];
    st.subjects[static_cast<std::size_t>(s >> 1)] += s & 1;
    local[static_cast<std::size_t>(i)] = static_cast<int>((s >> 1) - lo);
  }
  std::size_t first[4];
  const double* values[4];
  for (int q = 0; q < st.n_terms; ++q) {
    first[q] = static_cast<std::size_t>(q * size);
    values[q] = b.values[q].data();
  }
  if (n > 0) {
    table.add(first, st.n_terms, local.data(), n, values);
    table.note_rows(n);
  }
  const auto m = static_cast<pt_index>(b.events.size());
  for (pt_index i = 0; i < m; ++i) {
    const pt_index e = b.events[static_cast<std::size_t>(i)];
    ++st.events[static_cast<std::size_t>(e)];
    const pt_index type = e / st.n_slots;
    local[static_cast<std::size_t>(i)] = static_cast<int>(type * size + e % st.n_slots - lo);
  }
  if (st.shape.weights && m > 0) {
    const std::size_t at = static_cast<std::size_t>(st.n_terms * size);
    const double* w = b.event_weights.data();
    table.add(&at, 1, local.data(), m, &w);
    table.note_rows(m);
  }
}

template <class Sink>
void walk_with(SubjectWalker& walker, const State& st, const SubjectColumns& cols, const pt_index lo,
               const pt_index hi, const pt_index offset, Sink& sink, PersonTimeReport& report) {
  const bool w = st.shape.weights;
  const bool r = st.shape.rates;
  if (w && r) {
    walker.walk<true, true>(cols, lo, hi, offset, sink, report);
  } else if (w) {
    walker.walk<true, false>(cols, lo, hi, offset, sink, report);
  } else if (r) {
    walker.walk<false, true>(cols, lo, hi, offset, sink, report);
  } else {
    walker.walk<false, false>(cols, lo, hi, offset, sink, report);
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
  st.pieces_seen.assign(static_cast<std::size_t>(st.n_slots), 0);
  if (shape.exact) {
    const pt_index n_blocks = std::max<pt_index>(1, std::min<pt_index>(st.threads, st.n_slots));
    std::vector<pt_index> bounds(static_cast<std::size_t>(n_blocks) + 1);
    for (pt_index b = 0; b <= n_blocks; ++b) bounds[static_cast<std::size_t>(b)] = st.n_slots * b / n_blocks;
    st.set_blocks(bounds);
    const int per_slot = st.n_terms + (shape.weights ? shape.n_event_types : 0);
    for (pt_index b = 0; b < n_blocks; ++b) {
      st.tables.emplace_back(static_cast<std::size_t>(st.block_size(static_cast<std::size_t>(b)) * per_slot));
    }
  }
}

PersonTimeSums::~PersonTimeSums() = default;

pt_index PersonTimeSums::n_slots() const { return state_->n_slots; }
const std::vector<std::int64_t>& PersonTimeSums::events() const { return state_->events; }
const std::vector<std::int64_t>& PersonTimeSums::subjects() const { return state_->subjects; }

ExactSum PersonTimeSums::exact_total(const int which, const pt_index i) const {
  const State& st = *state_;
  const bool w = st.shape.weights;
  const pt_index slot = i % st.n_slots;
  const std::size_t block = static_cast<std::size_t>(st.block_of[static_cast<std::size_t>(slot)]);
  const pt_index size = st.block_size(block);
  const pt_index local = slot - st.block_start[block];
  // The place of the sum among the terms kept (see piece_terms()).
  const int term = which == 0 ? 0 : which == 1 ? 1 : which == 2 ? 1 + w : 3;
  const pt_index at = which == 4 ? (st.n_terms + i / st.n_slots) * size + local : term * size + local;
  return st.tables[block].total(static_cast<std::size_t>(at));
}

void PersonTimeSums::add(const SubjectColumns& cols, const RunOptions& run, PersonTimeReport& report) {
  State& st = *state_;
  const pt_index offset = st.subjects_seen;
  st.subjects_seen += cols.n;
  if (cols.n == 0) return;
  const int wanted = useful_threads(st.threads, cols.n * 16, cols.n);
  if (!st.shape.exact && wanted == 1) {
    SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
    DirectSink sink(st);
    for (pt_index lo = 0; lo < cols.n && !report.stopped; lo += subjects_per_phase) {
      const pt_index hi = std::min(cols.n, lo + subjects_per_phase);
      walk_with(walker, st, cols, lo, hi, offset, sink, report);
      if (run.keep_going && !run.keep_going()) report.stopped = true;
    }
    return;
  }
  std::vector<PersonTimeReport> seen(static_cast<std::size_t>(wanted));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(wanted));
  std::vector<std::vector<Bucket>> buckets(static_cast<std::size_t>(wanted));
  PhaseBarrier barrier;
  StopFlag stop;
  struct Setup {
    State* st;
    int n;
  } setup{&st, 0};
  const auto set_up = [](void* data) {
    auto* s = static_cast<Setup*>(data);
    if (!s->st->shape.exact) s->st->balance_blocks(s->n);
  };
  const auto work = [&](const int t, const int n) {
    PersonTimeReport& mine = seen[static_cast<std::size_t>(t)];
    bool failed = false;
    const auto guarded = [&](const auto& body) {
      if (failed) return;
      try {
        body();
      } catch (...) {
        failures[static_cast<std::size_t>(t)] = std::current_exception();
        failed = true;
      }
    };
    if (t == 0) setup.n = n;
    // Every thread starts once the blocks are set for the team.
    if (n > 1) {
      barrier.arrive_and_wait(n, false, set_up, &setup);
    } else {
      set_up(&setup);
    }
    const std::size_t n_blocks = st.block_start.size() - 1;
    // Thread t adds blocks [first_block, end_block).
    const std::size_t first_block = n_blocks * static_cast<std::size_t>(t) / static_cast<std::size_t>(n);
    const std::size_t end_block = n_blocks * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(n);
    std::vector<Bucket>& own = buckets[static_cast<std::size_t>(t)];
    own.resize(n_blocks);
    SubjectWalker walker(st.shape, st.tracks, st.n_cells, st.n_rate_cells);
    BucketSink sink(st, own);
    std::vector<int> local;
    const pt_index phase_subjects = subjects_per_phase * n;
    bool stopped = false;
    for (pt_index c0 = 0; c0 < cols.n && !stopped; c0 += phase_subjects) {
      const pt_index len = std::min(phase_subjects, cols.n - c0);
      const pt_index lo = c0 + len * t / n;
      const pt_index hi = c0 + len * (t + 1) / n;
      guarded([&] { walk_with(walker, st, cols, lo, hi, offset, sink, mine); });
      if (n > 1) barrier.arrive_and_wait(n, failed);
      for (std::size_t b = first_block; b < end_block; ++b) {
        for (int s = 0; s < n; ++s) {
          Bucket& bucket = buckets[static_cast<std::size_t>(s)][b];
          guarded([&] { st.shape.exact ? add_exact(st, bucket, b, local) : add_ordered(st, bucket); });
          bucket.clear();
        }
      }
      const bool stop_here = failed || (t == 0 && run.keep_going && !run.keep_going());
      stopped = n > 1 ? barrier.arrive_and_wait(n, stop_here) : stop_here;
    }
    mine.stopped = stopped;
  };
  const int used = run_on_threads(wanted, work, stop, nullptr);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (int t = 0; t < used; ++t) merge_report(report, seen[static_cast<std::size_t>(t)]);
}

}  // namespace kelvo
