#include "net_survival.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "na_int.h"
#include "thread_split.h"

namespace kelvo {

void NetSurvivalReport::merge(const NetSurvivalReport& later) {
  missing_subjects += later.missing_subjects;
  for (int c = 0; c < n_net_columns; ++c) {
    missing[c] += later.missing[c];
    if (first_bad[c] < 0 && later.first_bad[c] >= 0) {
      first_bad[c] = later.first_bad[c];
      if (c == nsc_start) bad_scale = later.bad_scale;
    }
  }
  zero_time += later.zero_time;
  outside += later.outside;
  if (rate_first_subject < 0 && later.rate_first_subject >= 0) {
    rate_first_subject = later.rate_first_subject;
    rate_first_cell = later.rate_first_cell;
    rate_first_group = later.rate_first_group;
  }
  rate_missing_subjects += later.rate_missing_subjects;
  stopped = stopped || later.stopped;
}

namespace {

constexpr double never = std::numeric_limits<double>::infinity();

// What a checked subject brings to the walk.
struct Subject {
  double time;
  double entry;
  bool event;
  int group;    // 0-based result group
  int crossed;  // 0-based index into rate_group_of
};

class SubjectCheck {
 public:
  explicit SubjectCheck(const NetSurvivalInput& in) : in_(in) {}

  // False when subject i is left out (missing or not allowed).
  bool read(const ns_index i, Subject& s, NetSurvivalReport& report) const {
    bool missing = false;
    bool bad = false;
    const auto note_missing = [&](const NetColumn c) {
      missing = true;
      ++report.missing[c];
    };
    const auto note_bad = [&](const NetColumn c) {
      bad = true;
      if (report.first_bad[c] < 0) report.first_bad[c] = i;
    };
    s.time = in_.time[i];
    if (std::isnan(s.time)) {
      note_missing(nsc_time);
    } else if (!(s.time >= 0.0) || std::isinf(s.time)) {
      note_bad(nsc_time);
    }
    s.entry = in_.entry == nullptr ? 0.0 : in_.entry[i];
    if (std::isnan(s.entry)) {
      note_missing(nsc_entry);
    } else if (!(s.entry >= 0.0) || std::isinf(s.entry)) {
      note_bad(nsc_entry);
    }
    for (std::size_t k = 0; k < in_.scales.size(); ++k) {
      const RateScale& sc = in_.scales[k];
      const double v = sc.start[sc.constant ? 0 : i];
      if (std::isnan(v)) {
        note_missing(nsc_start);
      } else if (std::isinf(v)) {
        if (report.first_bad[nsc_start] < 0) report.bad_scale = static_cast<int>(k);
        note_bad(nsc_start);
      }
    }
    s.event = read_event(i, note_missing, note_bad);
    s.group = 0;
    if (in_.by != nullptr) {
      const int g = in_.by[i];
      if (g == na_int || g < 1 || g > in_.n_groups) {
        note_missing(nsc_by);
      } else {
        s.group = g - 1;
      }
    }
    int r = 0;
    if (in_.rate_by != nullptr) {
      const int v = in_.rate_by[i];
      if (v == na_int || v < 1 || v > in_.n_rate_by) {
        note_missing(nsc_rate_by);
      } else {
        r = v - 1;
      }
    }
    s.crossed = s.group + in_.n_groups * r;
    if (missing && !bad) ++report.missing_subjects;
    return !missing && !bad;
  }

 private:
  template <class Missing, class Bad>
  bool read_event(const ns_index i, const Missing& note_missing, const Bad& note_bad) const {
    switch (in_.coding) {
      case EventCoding::zero_one_int: {
        const int v = in_.status_int[i];
        if (v == na_int) {
          note_missing(nsc_status);
        } else if (v != 0 && v != 1) {
          note_bad(nsc_status);
        }
        return v == 1;
      }
      case EventCoding::zero_one_double: {
        const double v = in_.status_double[i];
        if (std::isnan(v)) {
          note_missing(nsc_status);
        } else if (v != 0.0 && v != 1.0) {
          note_bad(nsc_status);
        }
        return v == 1.0;
      }
      case EventCoding::factor: {
        const int v = in_.status_int[i];
        if (v == na_int) {
          note_missing(nsc_status);
        } else if (v < 1 || v > in_.n_levels) {
          note_bad(nsc_status);
        }
        return v > 1 && v <= in_.n_levels;
      }
    }
    return false;
  }

  const NetSurvivalInput& in_;
};

// The cumulative population hazard of one subject along its life, from
// diagnosis on, through the cells of the rate table. Positions are in
// follow-up time v (0 at entry); a scale that stands at s at entry reaches
// its bound b at v = b - s, as the person-time walk takes its crossings.
class HazardWalk {
 public:
  explicit HazardWalk(const NetSurvivalInput& in)
      : in_(in), cell_(in.scales.size()), next_(in.scales.size()), start_(in.scales.size()),
        stride_(in.scales.size()) {
    ns_index stride = 1;
    for (std::size_t j = 0; j < in.scales.size(); ++j) {
      stride_[j] = stride;
      stride *= in.scales[j].n_bounds;
    }
  }

  // Places the walk at diagnosis (v = -entry) of subject i.
  void begin(const ns_index i, const Subject& s, NetSurvivalReport& report) {
    subject_ = i;
    crossed_ = s.crossed;
    noted_ = false;
    const int rg = in_.rate_group_of[static_cast<std::size_t>(s.crossed)];
    base_ = rg < 0 ? -1 : static_cast<ns_index>(rg) * in_.n_rate_cells;
    u_ = -s.entry;
    hazard_ = 0.0;
    cell_index_ = 0;
    for (std::size_t j = 0; j < in_.scales.size(); ++j) {
      const RateScale& sc = in_.scales[j];
      const double st = sc.start[sc.constant ? 0 : i];
      start_[j] = st;
      const int c = cell_at(sc, st, u_);
      cell_[j] = c;
      next_[j] = c + 1 < sc.n_bounds ? sc.bounds[c + 1] - st : never;
      cell_index_ += c * stride_[j];
    }
    look_up_rate(report);
  }

  // Moves on to `to` (no move when it is not beyond the walk) and returns
  // the hazard added on the way, the sum of the pieces' length * rate.
  double advance(const double to, NetSurvivalReport& report) {
    double added = 0.0;
    if (!(to > u_)) return added;
    const std::size_t n = next_.size();
    for (;;) {
      double next = never;
      for (std::size_t j = 0; j < n; ++j) next = next_[j] < next ? next_[j] : next;
      if (!(next < to)) break;
      added += (next - u_) * rate_;
      u_ = next;
      for (std::size_t j = 0; j < n; ++j) {
        if (!(next_[j] <= u_)) continue;
        const RateScale& sc = in_.scales[j];
        int c = cell_[j];
        do {
          ++c;
        } while (c + 1 < sc.n_bounds && sc.bounds[c + 1] - start_[j] <= u_);
        cell_index_ += (c - cell_[j]) * stride_[j];
        cell_[j] = c;
        next_[j] = c + 1 < sc.n_bounds ? sc.bounds[c + 1] - start_[j] : never;
      }
      look_up_rate(report);
    }
    added += (to - u_) * rate_;
    u_ = to;
    hazard_ += added;
    return added;
  }

  double hazard() const { return hazard_; }

 private:
  // The band of scale sc at follow-up u: the number of its bounds after
  // the first that the scale has reached by then.
  static int cell_at(const RateScale& sc, const double st, const double u) {
    int lo = 0;
    int hi = sc.n_bounds - 1;
    while (lo < hi) {
      const int mid = (lo + hi + 1) / 2;
      if (sc.bounds[mid] - st <= u) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  }

  void look_up_rate(NetSurvivalReport& report) {
    rate_ = base_ >= 0 ? in_.rate[base_ + cell_index_] : std::nan("");
    if (std::isnan(rate_)) {
      if (!noted_) {
        noted_ = true;
        ++report.rate_missing_subjects;
        if (report.rate_first_subject < 0) {
          report.rate_first_subject = subject_;
          report.rate_first_cell = base_ >= 0 ? cell_index_ : -1;
          report.rate_first_group = crossed_;
        }
      }
      rate_ = 0.0;
    }
  }

  const NetSurvivalInput& in_;
  std::vector<int> cell_;
  std::vector<double> next_;
  std::vector<double> start_;
  std::vector<ns_index> stride_;
  ns_index cell_index_ = 0;
  ns_index base_ = 0;
  ns_index subject_ = 0;
  int crossed_ = 0;
  bool noted_ = false;
  double u_ = 0.0;
  double hazard_ = 0.0;
  double rate_ = 0.0;
};

// The sums of one block of subjects, added in subject order onto zeros.
class BlockSums {
 public:
  explicit BlockSums(const NetSurvivalInput& in)
      : in_(in), n_intervals_(in.n_breaks - 1), check_(in), walk_(in) {}

  void run(const ns_index lo, const ns_index hi, double* sums, std::int64_t* counts, NetSurvivalReport& report) {
    for (ns_index i = lo; i < hi; ++i) {
      Subject s;
      if (!check_.read(i, s, report)) continue;
      if (s.time == 0.0) {
        ++report.zero_time;
        continue;
      }
      if (!walk_subject(i, s, sums, counts, report)) ++report.outside;
    }
  }

 private:
  // The first interval with follow-up of the subject, or -1.
  int first_interval(const Subject& s) const {
    const double* b = in_.breaks;
    // follow-up [0, time) reaches interval k when b[k + 1] - entry > 0
    // and b[k] - entry < time
    if (!(b[0] - s.entry < s.time)) return -1;
    int k = 0;
    while (k < n_intervals_ && !(b[k + 1] - s.entry > 0.0)) ++k;
    return k < n_intervals_ ? k : -1;
  }

  bool walk_subject(const ns_index i, const Subject& s, double* sums, std::int64_t* counts,
                    NetSurvivalReport& report) {
    const int k0 = first_interval(s);
    if (k0 < 0) return false;
    const double* b = in_.breaks;
    walk_.begin(i, s, report);
    for (int k = k0; k < n_intervals_; ++k) {
      const double lower = b[k] - s.entry;
      const double upper = b[k + 1] - s.entry;
      if (!(lower < s.time)) break;
      const double lo = lower > 0.0 ? lower : 0.0;
      const double hi = upper < s.time ? upper : s.time;
      const double mid = 0.5 * (b[k] + b[k + 1]) - s.entry;
      double expected = 0.0;
      double w_hazard;
      if (mid <= lo) {
        walk_.advance(mid, report);
        w_hazard = walk_.hazard();
        walk_.advance(lo, report);
        expected = walk_.advance(hi, report);
      } else if (mid < hi) {
        walk_.advance(lo, report);
        expected = walk_.advance(mid, report);
        w_hazard = walk_.hazard();
        expected += walk_.advance(hi, report);
      } else {
        walk_.advance(lo, report);
        expected = walk_.advance(hi, report);
        walk_.advance(mid, report);
        w_hazard = walk_.hazard();
      }
      const double w = std::exp(w_hazard);
      const double len = hi - lo;
      const ns_index slot = static_cast<ns_index>(s.group) * n_intervals_ + k;
      double* sum = sums + slot * n_net_sums;
      std::int64_t* count = counts + slot * n_net_counts;
      const bool at_start = lower >= 0.0;
      const bool exits = s.time <= upper;
      ++count[at_start ? nc_start : nc_entered];
      sum[at_start ? ns_w_start : ns_w_entered] += w;
      sum[ns_time] += len;
      sum[ns_expected] += expected;
      sum[ns_w_time] += w * len;
      sum[ns_w_expected] += w * expected;
      if (exits && s.event) {
        ++count[nc_events];
        sum[ns_w_events] += w;
        sum[ns_w2_events] += w * w;
      } else if (exits) {
        ++count[nc_censored];
        sum[ns_w_censored] += w;
      }
      if (exits) break;
    }
    return true;
  }

  const NetSurvivalInput& in_;
  int n_intervals_;
  SubjectCheck check_;
  HazardWalk walk_;
};

// Blocks have a fixed size, whatever the thread count: their sums, and so
// the totals, are the same bits on every count. A table larger than the
// block's subjects makes the blocks larger, so that merging never costs
// more than the walks.
ns_index block_size(const ns_index n_slots) {
  const ns_index entries = n_slots * (n_net_sums + n_net_counts);
  return std::max<ns_index>(ns_index{1} << 13, entries);
}

}  // namespace

void net_survival_sums(const NetSurvivalInput& input, const int threads, const std::function<bool()>& keep_going,
                       NetSurvivalSums& out, NetSurvivalReport& report) {
  const ns_index n_slots = static_cast<ns_index>(input.n_groups) * (input.n_breaks - 1);
  const auto sum_size = static_cast<std::size_t>(n_slots * n_net_sums);
  const auto count_size = static_cast<std::size_t>(n_slots * n_net_counts);
  out.sums.assign(sum_size, 0.0);
  out.counts.assign(count_size, 0);
  const ns_index block = block_size(n_slots);
  const ns_index n_blocks = (input.n + block - 1) / block;
  const int team = static_cast<int>(std::max<ns_index>(1, std::min<ns_index>(threads, n_blocks)));
  // A wave holds 16 blocks per thread: enough for the threads to share them
  // evenly, few enough that the partial sums alive at once stay small.
  const ns_index wave = std::min<ns_index>(n_blocks, 16 * static_cast<ns_index>(team));
  std::vector<double> part_sums;
  std::vector<std::int64_t> part_counts;
  std::vector<NetSurvivalReport> part_reports;
  for (ns_index w0 = 0; w0 < n_blocks && !report.stopped; w0 += wave) {
    const ns_index n_wave = std::min(wave, n_blocks - w0);
    part_sums.assign(sum_size * static_cast<std::size_t>(n_wave), 0.0);
    part_counts.assign(count_size * static_cast<std::size_t>(n_wave), 0);
    part_reports.assign(static_cast<std::size_t>(n_wave), NetSurvivalReport{});
    std::atomic<ns_index> next_block{0};
    StopFlag stop;
    const auto work = [&](const int t, int) {
      BlockSums sums(input);
      for (;;) {
        if (stop.requested()) return;
        if (t == 0 && keep_going && !keep_going()) {
          stop.request();
          return;
        }
        const ns_index q = next_block.fetch_add(1, std::memory_order_relaxed);
        if (q >= n_wave) return;
        const ns_index lo = (w0 + q) * block;
        const ns_index hi = std::min(input.n, lo + block);
        const auto at = static_cast<std::size_t>(q);
        sums.run(lo, hi, &part_sums[at * sum_size], &part_counts[at * count_size], part_reports[at]);
      }
    };
    run_on_threads(team, work, stop, keep_going);
    if (stop.requested()) {
      report.stopped = true;
      break;
    }
    for (ns_index q = 0; q < n_wave; ++q) {
      const auto at = static_cast<std::size_t>(q);
      const double* ps = &part_sums[at * sum_size];
      const std::int64_t* pc = &part_counts[at * count_size];
      for (std::size_t j = 0; j < sum_size; ++j) out.sums[j] += ps[j];
      for (std::size_t j = 0; j < count_size; ++j) out.counts[j] += pc[j];
      report.merge(part_reports[at]);
    }
  }
}

}  // namespace kelvo
