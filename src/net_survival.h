// The sums behind relative and net survival, per interval of time since
// diagnosis and group, from one record per subject, without split rows.
//
// Subject i enters follow-up at time since diagnosis entry[i] (0 without
// late entry) and is followed for time[i]; every time scale of the rate
// table (attained age, calendar time) advances with it. Interval k is
// [breaks[k], breaks[k + 1]); follow-up outside the first and last break
// is in no interval. A subject's exit counts (as an event or a censoring)
// in the interval holding the exit approached from below.
//
// The subject's cumulative population hazard H*(t) runs from diagnosis
// (t = 0) through the rate table's cells, piece by piece, exactly: each
// piece of constant rate adds length * rate. Its weight in interval k is
// w = exp(H*(midpoint of k)), continued through the table past the exit
// when the subject leaves before the midpoint.
//
// Threads never change a bit: the subjects are cut into blocks of a fixed
// size whatever the thread count, each block's sums are added in subject
// order onto zeros, and the blocks' sums are added onto the totals in block
// order.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_NET_SURVIVAL_H
#define KELVO_NET_SURVIVAL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelvo {

using ns_index = std::ptrdiff_t;

// The double sums kept per interval and group, in this order.
enum NetSum {
  ns_time,         // person-time Y
  ns_expected,     // expected deaths E: the integral of the rate
  ns_w_start,      // sum of w over the subjects at risk at the start
  ns_w_entered,    // sum of w over the subjects entering within
  ns_w_events,     // sum of w * event
  ns_w2_events,    // sum of w^2 * event
  ns_w_censored,   // sum of w * censored
  ns_w_time,       // sum of w * length
  ns_w_expected,   // sum of w * expected
  n_net_sums
};

// The counts kept per interval and group, in this order.
enum NetCount { nc_start, nc_entered, nc_events, nc_censored, n_net_counts };

// One time scale of the rate table: the subjects' values at entry (one
// for all when `constant`) and the table's lower bounds, the first band
// open below, the last open above.
struct RateScale {
  const double* start = nullptr;
  bool constant = false;
  const double* bounds = nullptr;
  int n_bounds = 0;
};

enum class EventCoding { zero_one_int, zero_one_double, factor };

struct NetSurvivalInput {
  ns_index n = 0;
  const double* time = nullptr;
  const double* entry = nullptr;  // null: every subject enters at diagnosis
  EventCoding coding = EventCoding::zero_one_int;
  const int* status_int = nullptr;
  const double* status_double = nullptr;
  int n_levels = 0;               // factor codes 1 .. n_levels; 1 is censoring
  const double* breaks = nullptr; // n_breaks >= 2, increasing
  int n_breaks = 0;
  const int* by = nullptr;        // 1-based codes, null for one group
  int n_groups = 1;
  const int* rate_by = nullptr;   // 1-based codes, null for none
  int n_rate_by = 1;
  std::vector<RateScale> scales;
  // Dense rates: table scales' cells (first fastest), then the rate group.
  // NaN for no rate.
  const double* rate = nullptr;
  ns_index n_rate_cells = 1;
  // The rate group of each crossing of a result group and a rate_by group
  // (result group fastest), -1 where the table has none.
  std::vector<int> rate_group_of;
};

// The columns in which a subject's value is missing or not allowed.
enum NetColumn { nsc_time, nsc_start, nsc_entry, nsc_status, nsc_by, nsc_rate_by, n_net_columns };

struct NetSurvivalReport {
  ns_index missing_subjects = 0;
  ns_index missing[n_net_columns] = {0, 0, 0, 0, 0, 0};
  ns_index first_bad[n_net_columns] = {-1, -1, -1, -1, -1, -1};
  int bad_scale = -1;
  ns_index zero_time = 0;       // subjects with time 0, left out
  ns_index outside = 0;         // subjects without follow-up in the window
  ns_index rate_missing_subjects = 0;
  ns_index rate_first_subject = -1;
  ns_index rate_first_cell = -1;  // among the table's scale cells; -1: no rows for the group
  int rate_first_group = -1;      // the crossed group, as rate_group_of is indexed
  bool stopped = false;

  void merge(const NetSurvivalReport& later);
};

struct NetSurvivalSums {
  // sums[slot * n_net_sums + s] and counts[slot * n_net_counts + c],
  // slot = group * n_intervals + interval.
  std::vector<double> sums;
  std::vector<std::int64_t> counts;
};

// The sums of all subjects of `input` on at most `threads` threads. The
// calling thread asks `keep_going` between blocks; when told to stop, the
// report says so and the sums are to be thrown away.
void net_survival_sums(const NetSurvivalInput& input, int threads, const std::function<bool()>& keep_going,
                       NetSurvivalSums& out, NetSurvivalReport& report);

}  // namespace kelvo

#endif  // KELVO_NET_SURVIVAL_H
