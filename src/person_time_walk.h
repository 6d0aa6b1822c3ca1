// The walk over one subject's follow-up, piece by piece (see
// person_time.h for the rules), handing every piece and event to a sink.
//
// A "track" is one grid on one scale: every scale has the result's grid,
// and a scale of the rate table has the table's grid too. A track knows its
// cell and the follow-up time of its next crossing; the next piece ends at
// the earliest crossing of any track or at the exit.
//
// A walk may be held to a range of cells [first, end) of one track (the
// "split" track, a scale of the result): it then makes exactly those
// pieces of the whole walk that lie in the range, and the event only when
// the last piece lies there. The range is entered and left at crossings of
// that track, which are piece boundaries of the whole walk too, so the
// pieces are the same, bit for bit. Such walks start from a list that
// sort() made: it checks every subject once (and reports it), and lists
// it, with the cells where it enters, in each range it reaches, so that a
// range's walk reads only the subjects with follow-up there.
//
// In a study window, a walk makes only the pieces inside the window: it
// starts where the follow-up enters the window (the cells found there)
// and ends where it leaves it; the checks note what lies outside.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_PERSON_TIME_WALK_H
#define KELVO_PERSON_TIME_WALK_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "cell_rule.h"
#include "na_int.h"
#include "person_time_types.h"

namespace kelvo {

// Storage on cache lines of its own: what a thread writes as it walks
// shares no line with what the other threads read (the sums' shape, the
// tracks) or write, wherever the allocator put it.
template <class T>
struct LineAllocator {
  using value_type = T;
  static constexpr std::size_t line = 64;

  LineAllocator() = default;
  template <class U>
  explicit LineAllocator(const LineAllocator<U>&) {}

  T* allocate(const std::size_t n) {
    const std::size_t bytes = (n * sizeof(T) + line - 1) / line * line;
    return static_cast<T*>(::operator new(bytes, std::align_val_t{line}));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{line}); }

  friend bool operator==(const LineAllocator&, const LineAllocator&) { return true; }
  friend bool operator!=(const LineAllocator&, const LineAllocator&) { return false; }
};

template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

// Cells [first, end) of track `track`: every cell when first = 0 and end
// is the track's number of cells.
struct CellRange {
  int track;
  int first;
  int end;
};

struct Track {
  const CellLocator* locator;
  const double* up;  // the grid's points from the second on
  int m;             // their number
  int cells;         // the track's cells: m + 1, or m in a study window
  int scale;
  bool rate;         // a track of the rate table
  pt_index stride;   // of its cell in the slot (or in the rate cell)
  // Of its cell in the rate cell too, for a result's track whose grid is
  // the rate table's for that scale; 0 otherwise.
  pt_index rate_stride = 0;
};

// The threads' plan: the ranges of the split track, one per part of the
// work, and the range of every cell of that track.
struct RangePlan {
  int split = 0;
  std::vector<CellRange> ranges;
  std::vector<int> range_of_cell;
};

// The subjects with follow-up in one range, as sort() lists them: per
// subject its index (from the first subject sorted), its event type and
// every track's cell where the walk enters the range. Aligned so that the
// lists different threads fill share no cache line.
struct alignas(LineAllocator<int>::line) RangeList {
  LineVector<int> entries;
};

class SubjectWalker {
 public:
  // Slots are g * n_cells + slot_base + the tracks' cells times their
  // strides (slot_base is other than 0 for a range's own slots).
  SubjectWalker(const PersonTimeShape& shape, const std::vector<Track>& tracks, pt_index n_cells,
                pt_index n_rate_cells, pt_index slot_base = 0)
      : shape_(shape), tracks_(tracks), n_cells_(n_cells), n_rate_cells_(n_rate_cells), slot_base_(slot_base),
        cells_(tracks.size() * static_cast<std::size_t>(batch)), entry_(tracks.size()), next_(tracks.size()),
        cell_(tracks.size()), start_(tracks.size()) {
    if (shape.window) {
      for (const Breaks& b : shape.breaks) {
        window_.push_back(b.points[0]);
        window_.push_back(b.points[b.n - 1]);
      }
      enters_.resize(static_cast<std::size_t>(batch));
      leaves_.resize(static_cast<std::size_t>(batch));
    }
  }

  std::size_t entry_size() const { return 2 + tracks_.size(); }

  // Where the checks note the follow-up outside the study window: records
  // indexed from subject `base`; null notes nothing.
  void note_outside_in(std::vector<OutsideRecord>* records, const pt_index base) {
    outside_ = records;
    outside_base_ = base;
  }

  // The whole walk of subjects lo .. hi - 1 of `cols`, checking each;
  // `offset` turns their index into the subject's number over all calls.
  template <bool Weights, bool Rates, class Sink>
  void walk(const SubjectColumns& cols, const pt_index lo, const pt_index hi, const pt_index offset, Sink& sink,
            PersonTimeReport& report) {
    for_each_checked(cols, lo, hi, offset, report,
                     [&](const pt_index i, const int* cells, const std::size_t stride, const double w, const Span& span) {
                       walk_one<Weights, Rates>(cols, i, span.type, w, cells, stride, offset, -never, never, span,
                                                sink, report);
                     });
  }

  // Checks subjects lo .. hi - 1 and lists each in every range of `plan`
  // where it has follow-up (a subject without follow-up in the range of
  // its start), indexed from `first`: the ranges' walks then read neither
  // the checks nor the start cells again.
  void sort(const SubjectColumns& cols, const pt_index lo, const pt_index hi, const pt_index first,
            const pt_index offset, const RangePlan& plan, std::vector<RangeList>& lists,
            PersonTimeReport& report) {
    const auto split = static_cast<std::size_t>(plan.split);
    const Track& sp = tracks_[split];
    const auto k = static_cast<std::size_t>(sp.scale);
    for_each_checked(cols, lo, hi, offset, report,
                     [&](const pt_index i, const int* cells, const std::size_t stride, double, const Span& span) {
      const int index = static_cast<int>(i - first);
      const int c = cells[split * stride];
      auto q = static_cast<std::size_t>(plan.range_of_cell[static_cast<std::size_t>(c)]);
      LineVector<int>& own = lists[q].entries;
      own.push_back(index);
      own.push_back(span.type);
      for (std::size_t j = 0; j < tracks_.size(); ++j) own.push_back(cells[j * stride]);
      // The later ranges it reaches: each entered at a crossing of the
      // split track, where every track's cell is found afresh.
      const double s = cols.start[k][cols.constant[k] ? 0 : i];
      for (++q; q < plan.ranges.size(); ++q) {
        const double enter = sp.up[plan.ranges[q].first - 1] - s;
        if (!(enter < span.until)) break;
        LineVector<int>& later = lists[q].entries;
        later.push_back(index);
        later.push_back(span.type);
        for (const Track& tr : tracks_) later.push_back(cell_at(tr, start_of(cols, tr, i), enter));
      }
    });
  }

  // The walks of range `range` of the subjects `entries` lists, whose
  // indices count from subject `first` of `cols`.
  template <bool Weights, bool Rates, class Sink>
  void walk_entries(const SubjectColumns& cols, const pt_index first, const pt_index offset, const CellRange& range,
                    const int* entries, const std::size_t n_entries, Sink& sink, PersonTimeReport& report) {
    const Track& split = tracks_[static_cast<std::size_t>(range.track)];
    const auto k = static_cast<std::size_t>(split.scale);
    const std::size_t size = entry_size();
    for (std::size_t e = 0; e < n_entries; ++e) {
      const int* entry = entries + e * size;
      const pt_index i = first + entry[0];
      const double s = cols.start[k][cols.constant[k] ? 0 : i];
      // The crossings into and out of the range, in follow-up time (a
      // difference of doubles is <= 0 exactly when the break is).
      const double enter = range.first > 0 ? split.up[range.first - 1] - s : -never;
      const double leave = range.end <= split.m ? split.up[range.end - 1] - s : never;
      const double w = cols.weight == nullptr ? 1.0 : cols.weight[i];
      const double t = cols.time[i];
      Span span{0.0, t, entry[1]};
      double top = never;
      if (shape_.window) window_of(cols, i, t, span.from, span.until, top);
      walk_one<Weights, Rates>(cols, i, entry[1], w, entry + 2, 1, offset, enter, leave, span, sink, report);
    }
  }

 private:
  static constexpr pt_index batch = 1024;
  static constexpr double never = std::numeric_limits<double>::infinity();

  // The follow-up of a checked subject that is walked, [from, until), and
  // the type of its event there (0: none, or an event outside).
  struct Span {
    double from;
    double until;
    int type;
  };

  // Calls f(i, cells, stride, weight, span) for every valid subject i of
  // lo .. hi - 1 with follow-up to walk, batch by batch, with every
  // track's cell where the walk starts (track j's at cells[j * stride]).
  template <class F>
  void for_each_checked(const SubjectColumns& cols, const pt_index lo, const pt_index hi, const pt_index offset,
                        PersonTimeReport& report, F&& f) {
    const auto stride = static_cast<std::size_t>(batch);
    for (pt_index b0 = lo; b0 < hi; b0 += batch) {
      const pt_index n = std::min(batch, hi - b0);
      locate_starts(cols, b0, n);
      if (!window_.empty()) locate_window(cols, b0, n);
      for (pt_index r = 0; r < n; ++r) {
        const pt_index i = b0 + r;
        double w = 1.0;
        const int type = check_subject(cols, i, offset + i, w, report);
        Span span;
        if (type < 0 || !span_of(cols, i, r, offset + i, type, span, report)) continue;
        if (span.from > 0.0) {
          // It enters the window later than the study: its cells there.
          for (std::size_t j = 0; j < tracks_.size(); ++j) {
            entry_[j] = cell_at(tracks_[j], start_of(cols, tracks_[j], i), span.from);
          }
          f(i, entry_.data(), std::size_t{1}, w, span);
        } else {
          f(i, &cells_[static_cast<std::size_t>(r)], stride, w, span);
        }
      }
    }
  }

  // The part [lo, hi) of subject i's follow-up [0, t) in the study window
  // (none when lo >= hi), and `top`, where the follow-up would leave the
  // window: the crossings of the first and last breaks, taken as break -
  // start as every crossing is.
  void window_of(const SubjectColumns& cols, const pt_index i, const double t, double& lo, double& hi,
                 double& top) const {
    lo = 0.0;
    top = never;
    const double* w = window_.data();
    for (std::size_t k = 0; k < cols.start.size(); ++k) {
      const double s = cols.start[k][cols.constant[k] ? 0 : i];
      const double below = w[2 * k] - s;
      const double above = w[2 * k + 1] - s;
      lo = below > lo ? below : lo;
      top = above < top ? above : top;
    }
    hi = top < t ? top : t;
  }

  // window_of() for subjects b0 .. b0 + n - 1 in one go, scale by scale:
  // where each enters the window (0 at the latest) at enters_[r], and
  // where it would leave it at leaves_[r].
  void locate_window(const SubjectColumns& cols, const pt_index b0, const pt_index n) {
    double* const lo = enters_.data();
    double* const top = leaves_.data();
    std::fill(lo, lo + n, 0.0);
    std::fill(top, top + n, never);
    for (std::size_t k = 0; k < cols.start.size(); ++k) {
      const double low = window_[2 * k];
      const double high = window_[2 * k + 1];
      const bool constant = cols.constant[k] != 0;
      const double* const s = cols.start[k] + (constant ? 0 : b0);
      for (pt_index r = 0; r < n; ++r) {
        const double v = s[constant ? 0 : r];
        const double below = low - v;
        const double above = high - v;
        lo[r] = below > lo[r] ? below : lo[r];
        top[r] = above < top[r] ? above : top[r];
      }
    }
  }

  // What of checked subject i (row r of its batch) is walked (false:
  // nothing), noting what lies outside the window or the rate table, and
  // zero follow-up. Most subjects have follow-up of positive length wholly
  // in the window.
  [[gnu::always_inline]] inline bool span_of(const SubjectColumns& cols, const pt_index i, const pt_index r,
                                             const pt_index subject,
               const int type, Span& span, PersonTimeReport& report) {
    const double t = cols.time[i];
    double top = never;
    span.from = 0.0;
    span.until = t;
    span.type = type;
    if (!window_.empty()) {
      const auto at = static_cast<std::size_t>(r);
      span.from = enters_[at];
      top = leaves_[at];
      span.until = top < t ? top : t;
    }
    if (t > 0.0 && span.from == 0.0 && t <= top) return !shape_.rates || covered(cols, i, subject, span, report);
    return span_apart(cols, i, subject, type, t, top, span, report);
  }

  // span_of() for follow-up that starts or ends outside the window, or
  // has no length: kept out of line, so that span_of() is inlined.
  [[gnu::noinline]] bool span_apart(const SubjectColumns& cols, const pt_index i, const pt_index subject, const int type,
                  const double t, const double top, Span& span, PersonTimeReport& report) {
    // Without follow-up, a subject counts in its start cell, if that is in
    // the window; with follow-up, its event counts where its last piece is.
    const bool inside = t > 0.0 ? span.from < span.until : span.from == 0.0 && top > 0.0;
    const bool event_inside = inside && t <= top;
    span.type = event_inside ? type : 0;
    if (!window_.empty() && outside_ != nullptr) note_outside(i, t, span, inside, event_inside ? 0 : type);
    if (!inside) return false;
    if (t == 0.0) {
      report.zero_time_events += type > 0;
      return true;
    }
    return !shape_.rates || covered(cols, i, subject, span, report);
  }

  // The follow-up of subject i outside the window: before it enters, and
  // after it leaves (or all of it), with the event type it ends with there.
  void note_outside(const pt_index i, const double t, const Span& span, const bool inside, const int type) {
    const auto index = static_cast<std::int32_t>(i - outside_base_);
    if (!inside) {
      if (t > 0.0 || type > 0) outside_->push_back(OutsideRecord{index, type, t});
      return;
    }
    if (span.from > 0.0) outside_->push_back(OutsideRecord{index, 0, span.from});
    if (span.until < t) outside_->push_back(OutsideRecord{index, type, t - span.until});
  }

  // Whether the rate table covers the walked follow-up of subject i on all
  // its scales; notes the first scale where it does not.
  [[gnu::noinline]] bool covered(const SubjectColumns& cols, const pt_index i, const pt_index subject, const Span& span,
               PersonTimeReport& report) const {
    for (std::size_t j = 0; j < shape_.rate_scale.size(); ++j) {
      const auto k = static_cast<std::size_t>(shape_.rate_scale[j]);
      const double s = cols.start[k][cols.constant[k] ? 0 : i];
      const bool below = shape_.rate_lower[j] - s > span.from;
      const bool above = shape_.rate_upper[j] - s < span.until;
      if (!below && !above) continue;
      ++report.uncovered_subjects;
      if (report.uncovered_first < 0) {
        report.uncovered_first = subject;
        report.uncovered_scale = static_cast<int>(j);
        report.uncovered_above = !below;
        report.uncovered_from = s + span.from;
        report.uncovered_to = s + span.until;
      }
      return false;
    }
    return true;
  }

  // The cell of track `tr` at follow-up u: the number of its crossings
  // up[c] - s at or before u (they rise with c, so they are bisected,
  // without branches).
  static int cell_at(const Track& tr, const double s, const double u) {
    int first = 0;
    int size = tr.m;
    while (size > 1) {
      const int half = size / 2;
      first = tr.up[first + half - 1] - s <= u ? first + half : first;
      size -= half;
    }
    if (size == 1) first += tr.up[first] - s <= u;
    return first;
  }

  static double start_of(const SubjectColumns& cols, const Track& tr, const pt_index i) {
    const auto k = static_cast<std::size_t>(tr.scale);
    return cols.start[k][cols.constant[k] ? 0 : i];
  }

  // The start cells of subjects b0 .. b0 + n - 1 on every track, found in
  // one go: track j's at cells_[j * batch + r].
  void locate_starts(const SubjectColumns& cols, const pt_index b0, const pt_index n) {
    for (std::size_t j = 0; j < tracks_.size(); ++j) {
      const Track& tr = tracks_[j];
      int* cells = &cells_[j * static_cast<std::size_t>(batch)];
      const auto k = static_cast<std::size_t>(tr.scale);
      if (cols.constant[k]) {
        int c = 0;
        tr.locator->locate_many(cols.start[k], 1, &c);
        std::fill(cells, cells + n, c);
      } else {
        tr.locator->locate_many(cols.start[k] + b0, n, cells);
      }
    }
  }

  // The event type of subject i (0: none), or -1 when it is left out.
  int check_subject(const SubjectColumns& cols, const pt_index i, const pt_index subject, double& weight,
                    PersonTimeReport& report) const {
    bool missing = false;
    bool bad = false;
    const auto note_bad = [&](const Column c) {
      bad = true;
      if (report.first_bad[c] < 0) report.first_bad[c] = subject;
    };
    const auto note_missing = [&](const Column c) {
      missing = true;
      ++report.missing[c];
    };
    const double t = cols.time[i];
    if (std::isnan(t)) {
      note_missing(col_time);
    } else if (!(t >= 0.0) || std::isinf(t)) {
      note_bad(col_time);
    }
    for (std::size_t k = 0; k < cols.start.size(); ++k) {
      const double s = cols.start[k][cols.constant[k] ? 0 : i];
      if (std::isnan(s)) {
        note_missing(col_start);
      } else if (std::isinf(s)) {
        if (report.first_bad[col_start] < 0) report.bad_scale = static_cast<int>(k);
        note_bad(col_start);
      }
    }
    const int type = event_type(cols, i, note_missing, note_bad);
    if (cols.group != nullptr &&
        static_cast<unsigned>(cols.group[i]) - 1u >= static_cast<unsigned>(shape_.n_groups)) {
      note_missing(col_by);
    }
    weight = 1.0;
    if (cols.weight != nullptr) {
      weight = cols.weight[i];
      if (std::isnan(weight)) {
        note_missing(col_weights);
      } else if (std::isinf(weight)) {
        note_bad(col_weights);
      }
    }
    if (missing && !bad) ++report.missing_subjects;
    return missing || bad ? -1 : type;
  }

  template <class Missing, class Bad>
  static int event_type(const SubjectColumns& cols, const pt_index i, const Missing& note_missing,
                        const Bad& note_bad) {
    switch (cols.status_coding) {
      case StatusCoding::none:
        return 0;
      case StatusCoding::zero_one_int: {
        const int s = cols.status_int[i];
        if (s == na_int) note_missing(col_status);
        if (s == 0 || s == 1) return s;
        if (s != na_int) note_bad(col_status);
        return 0;
      }
      case StatusCoding::zero_one_double: {
        const double s = cols.status_double[i];
        if (std::isnan(s)) note_missing(col_status);
        if (s == 0.0 || s == 1.0) return static_cast<int>(s);
        if (!std::isnan(s)) note_bad(col_status);
        return 0;
      }
      case StatusCoding::factor: {
        const int s = cols.status_int[i];
        if (s == na_int) {
          note_missing(col_status);
        } else if (s < 1 || s > cols.n_levels) {
          note_bad(col_status);
        }
        return s >= 1 && s <= cols.n_levels ? s - 1 : 0;
      }
    }
    return 0;
  }

  // Every track's cell (track j's at cells[j * stride]) and next crossing
  // where the walk starts, added to the slot and rate cell.
  void place(const SubjectColumns& cols, const pt_index i, const int* cells, const std::size_t stride,
             pt_index& slot, pt_index& rate_cell) {
    for (std::size_t j = 0; j < tracks_.size(); ++j) {
      const Track& tr = tracks_[j];
      const double s = start_of(cols, tr, i);
      const int c = cells[j * stride];
      cell_[j] = c;
      start_[j] = s;
      next_[j] = c < tr.m ? tr.up[c] - s : never;
      (tr.rate ? rate_cell : slot) += c * tr.stride;
      rate_cell += c * tr.rate_stride;
    }
  }

  static void note_missing_rate(const pt_index subject, const pt_index rate_cell, const int group,
                                PersonTimeReport& report) {
    ++report.rate_missing_subjects;
    if (report.rate_first_subject < 0) {
      report.rate_first_subject = subject;
      report.rate_first_cell = rate_cell;
      report.rate_first_group = group;
    }
  }

  // The walk of subject i (checked: event type `type`, weight w) through
  // the range entered at follow-up `enter` and left at `leave`, from the
  // cells where it enters it, within its walked follow-up `span`.
  template <bool Weights, bool Rates, class Sink>
  void walk_one(const SubjectColumns& cols, const pt_index i, const int type, const double w, const int* cells,
                const std::size_t stride, const pt_index offset, const double enter, const double leave,
                const Span& span, Sink& sink, PersonTimeReport& report) {
    const double t = cols.time[i];
    const double from = enter > span.from ? enter : span.from;
    const double until = leave < span.until ? leave : span.until;
    const std::size_t n_tracks = tracks_.size();
    const int g = cols.group == nullptr ? 0 : cols.group[i] - 1;
    pt_index slot = static_cast<pt_index>(g) * n_cells_ + slot_base_;
    pt_index rate_cell = 0;
    pt_index rate_base = -1;
    if (Rates) {
      const int rg = shape_.rate_group_of[static_cast<std::size_t>(g)];
      rate_base = rg < 0 ? -1 : static_cast<pt_index>(rg) * n_rate_cells_;
    }
    place(cols, i, cells, stride, slot, rate_cell);
    bool short_of_rate = false;
    const auto emit = [&](const double len, const bool entered) {
      double rate = 0.0;
      if (Rates) {
        rate = rate_base >= 0 ? shape_.rate[rate_base + rate_cell] : std::nan("");
        if (std::isnan(rate) && !short_of_rate) {
          short_of_rate = true;
          note_missing_rate(offset + i, rate_cell, g, report);
        }
      }
      const double in_unit = len * shape_.per_time_unit;  // exact for 1
      sink.template piece<Weights, Rates>(slot, entered, in_unit, w, rate);
    };
    double u = from;
    pt_index last = -1;
    for (;;) {
      double next = next_[0];
      for (std::size_t j = 1; j < n_tracks; ++j) next = next_[j] < next ? next_[j] : next;
      if (!(next < until)) break;
      emit(next - u, slot != last);
      last = slot;
      u = next;
      for (std::size_t j = 0; j < n_tracks; ++j) {
        if (!(next_[j] <= u)) continue;
        const Track& tr = tracks_[j];
        int c = cell_[j];
        do {
          ++c;
          (tr.rate ? rate_cell : slot) += tr.stride;
          rate_cell += tr.rate_stride;
        } while (c < tr.m && tr.up[c] - start_[j] <= u);
        cell_[j] = c;
        next_[j] = c < tr.m ? tr.up[c] - start_[j] : never;
      }
    }
    if (until > u) emit(until - u, slot != last);
    if (type > 0 && t <= leave) sink.template event<Weights>(slot, type, w);
  }

  const PersonTimeShape& shape_;
  const std::vector<Track>& tracks_;
  pt_index n_cells_;
  pt_index n_rate_cells_;
  pt_index slot_base_;
  LineVector<int> cells_;
  LineVector<int> entry_;
  LineVector<double> next_;
  LineVector<int> cell_;
  LineVector<double> start_;
  LineVector<double> window_;  // per scale its first and last break, in a study window
  LineVector<double> enters_;
  LineVector<double> leaves_;
  std::vector<OutsideRecord>* outside_ = nullptr;
  pt_index outside_base_ = 0;
};

}  // namespace kelvo

#endif  // KELVO_PERSON_TIME_WALK_H
