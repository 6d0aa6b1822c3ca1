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
// pieces are the same, bit for bit. The subjects' values are checked on
// every walk; they are reported only by the walk whose range holds the
// subject's start, so that each subject is reported once.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_PERSON_TIME_WALK_H
#define KELVO_PERSON_TIME_WALK_H

#include <cmath>
#include <limits>
#include <vector>

#include "cell_rule.h"
#include "na_int.h"
#include "person_time.h"

namespace kelvo {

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
  int scale;
  bool rate;         // a track of the rate table
  pt_index stride;   // of its cell in the slot (or in the rate cell)
  // Of its cell in the rate cell too, for a result's track whose grid is
  // the rate table's for that scale; 0 otherwise.
  pt_index rate_stride = 0;
};

class SubjectWalker {
 public:
  SubjectWalker(const PersonTimeShape& shape, const std::vector<Track>& tracks, pt_index n_cells,
                pt_index n_rate_cells)
      : shape_(shape), tracks_(tracks), n_cells_(n_cells), n_rate_cells_(n_rate_cells),
        cells_(tracks.size()), next_(tracks.size()), cell_(tracks.size()), start_(tracks.size()) {}

  // Subjects lo .. hi - 1 of `cols`; `offset` turns their index into the
  // subject's number over all calls.
  template <bool Weights, bool Rates, class Sink>
  void walk(const SubjectColumns& cols, const pt_index lo, const pt_index hi, const pt_index offset,
            const CellRange& range, Sink& sink, PersonTimeReport& report) {
    constexpr pt_index batch = 1024;
    const Track& split = tracks_[static_cast<std::size_t>(range.track)];
    const auto k = static_cast<std::size_t>(split.scale);
    const bool whole = range.first == 0 && range.end == split.m + 1;
    for (pt_index b0 = lo; b0 < hi; b0 += batch) {
      const pt_index n = std::min(batch, hi - b0);
      // A walk over all cells needs every start cell: found in one go.
      if (whole) locate_starts(cols, b0, n);
      for (pt_index r = 0; r < n; ++r) {
        const pt_index i = b0 + r;
        // The crossings into and out of the range, in follow-up time (a
        // difference of doubles is <= 0 exactly when the break is).
        const double s = cols.start[k][cols.constant[k] ? 0 : i];
        const double enter = range.first > 0 ? split.up[range.first - 1] - s : -never;
        const double leave = range.end <= split.m ? split.up[range.end - 1] - s : never;
        // Subjects with no valid start belong to the first range.
        const bool starts_here = std::isnan(s) ? range.first == 0 : enter <= 0.0 && leave > 0.0;
        const double t = cols.time[i];
        // Most subjects of a narrow range never reach it: they are left
        // before anything else is read.
        if (!starts_here && !(t > 0.0 && enter < t && leave > 0.0)) continue;
        walk_one<Weights, Rates>(cols, i, r, offset, enter, leave, starts_here, whole, sink, report);
      }
    }
  }

 private:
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

  void locate_starts(const SubjectColumns& cols, const pt_index b0, const pt_index n) {
    for (std::size_t j = 0; j < tracks_.size(); ++j) {
      const Track& tr = tracks_[j];
      std::vector<int>& cells = cells_[j];
      if (cells.size() < static_cast<std::size_t>(n)) cells.resize(static_cast<std::size_t>(n));
      const auto k = static_cast<std::size_t>(tr.scale);
      if (cols.constant[k]) {
        int c = 0;
        tr.locator->locate_many(cols.start[k], 1, &c);
        std::fill(cells.begin(), cells.begin() + n, c);
      } else {
        tr.locator->locate_many(cols.start[k] + b0, n, cells.data());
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

  static constexpr double never = std::numeric_limits<double>::infinity();

  // Every track's cell and next crossing where the whole walk stands at
  // `from` (the start when it is 0), added to the slot and rate cell.
  void place(const SubjectColumns& cols, const pt_index i, const pt_index r, const double from, const bool whole,
             pt_index& slot, pt_index& rate_cell) {
    for (std::size_t j = 0; j < tracks_.size(); ++j) {
      const Track& tr = tracks_[j];
      const auto k = static_cast<std::size_t>(tr.scale);
      const double s = cols.start[k][cols.constant[k] ? 0 : i];
      const int c = whole ? cells_[j][static_cast<std::size_t>(r)] : cell_at(tr, s, from);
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

  template <bool Weights, bool Rates, class Sink>
  void walk_one(const SubjectColumns& cols, const pt_index i, const pt_index r, const pt_index offset,
                const double enter, const double leave, const bool starts_here, const bool whole, Sink& sink,
                PersonTimeReport& report) {
    double w = 1.0;
    const int type = check_subject(cols, i, offset + i, w, starts_here ? report : ignored_);
    if (type < 0) return;
    const double t = cols.time[i];
    // Follow-up that never reaches the range, or leaves it before it
    // starts; a subject without follow-up belongs where it starts.
    if (t > 0.0 ? !(enter < t) || !(leave > 0.0) : !starts_here) return;
    const double from = enter > 0.0 ? enter : 0.0;
    const double until = leave < t ? leave : t;
    const std::size_t n_tracks = tracks_.size();
    const int g = cols.group == nullptr ? 0 : cols.group[i] - 1;
    pt_index slot = static_cast<pt_index>(g) * n_cells_;
    pt_index rate_cell = 0;
    pt_index rate_base = -1;
    if (Rates) {
      const int rg = shape_.rate_group_of[static_cast<std::size_t>(g)];
      rate_base = rg < 0 ? -1 : static_cast<pt_index>(rg) * n_rate_cells_;
    }
    place(cols, i, r, from, whole, slot, rate_cell);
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
      sink.template piece<Weights, Rates>(slot, entered, len, w, rate);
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
  std::vector<std::vector<int>> cells_;
  std::vector<double> next_;
  std::vector<int> cell_;
  std::vector<double> start_;
  PersonTimeReport ignored_;
};

}  // namespace kelvo

#endif  // KELVO_PERSON_TIME_WALK_H
