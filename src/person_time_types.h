// The types that the person-time kernel and its walk share: the grids,
// the shape of the sums, the subjects' columns and the report of what the
// kernel found in them (see person_time.h for the rules).
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_PERSON_TIME_TYPES_H
#define KELVO_PERSON_TIME_TYPES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo {

using pt_index = std::ptrdiff_t;

struct Breaks {
  const double* points;
  int n;
};

// What is summed, and into which cells. Slots run over the cells of every
// scale (the first fastest) and then the groups; events have one block of
// slots per event type.
//
// With `window`, the breaks of every scale are the study window: a grid
// of n points has the n - 1 cells [points[k], points[k + 1]), and the
// follow-up below its first point or at or above its last one is outside,
// in no cell (its sums go to the outside sums of its group). Without, a
// grid has the n cells of the package's cell rule, the first and the last
// open.
struct PersonTimeShape {
  std::vector<Breaks> breaks;  // one grid per scale
  bool window = false;
  int n_groups = 1;
  int n_event_types = 1;
  bool weights = false;
  bool exact = false;
  // The unit of the sums in units of the walk (person-years from follow-up
  // walked in days): a piece of follow-up adds len * per_time_unit, with
  // per_time_unit = 1 / time_unit.
  double time_unit = 1.0;
  double per_time_unit = 1.0;
  // The rate table: its scales (positions among the result's), their
  // grids, and the dense rates over (cells of its scales, first fastest;
  // rate group); NaN where there is no rate. rate_group_of maps every
  // result group to its rate group, or -1 when the table has none.
  bool rates = false;
  std::vector<int> rate_scale;
  std::vector<Breaks> rate_breaks;
  const double* rate = nullptr;
  std::vector<int> rate_group_of;
  // What the table covers on each of its scales, [rate_lower, rate_upper)
  // (rate_upper infinite for a last band open above): follow-up of
  // positive length outside it has no rate.
  std::vector<double> rate_lower;
  std::vector<double> rate_upper;
};

enum class StatusCoding { none, zero_one_int, zero_one_double, factor };

// The subjects of one call of add(): n of them, column by column. A
// scale with `constant[k]` has one value, start[k][0], for all.
struct SubjectColumns {
  pt_index n = 0;
  const double* time = nullptr;
  std::vector<const double*> start;
  std::vector<char> constant;
  const int* group = nullptr;  // 1-based codes; null for one group
  StatusCoding status_coding = StatusCoding::none;
  const int* status_int = nullptr;     // zero_one_int, factor
  const double* status_double = nullptr;
  int n_levels = 0;                    // factor: codes 1 .. n_levels
  const double* weight = nullptr;
};

// Where the columns hold what cannot be summed, by subject (0-based,
// counted over every call); -1 for none.
enum Column { col_time, col_start, col_status, col_weights, col_by, n_columns };

struct PersonTimeReport {
  // Subjects left out for a missing value, and per column the subjects
  // with a missing value there.
  pt_index missing_subjects = 0;
  pt_index missing[n_columns] = {0, 0, 0, 0, 0};
  // The first subject whose value is not allowed (a negative or infinite
  // time, an infinite start or weight, a status code out of range), per
  // column, and the scale of the first bad start.
  pt_index first_bad[n_columns] = {-1, -1, -1, -1, -1};
  int bad_scale = -1;
  // Follow-up of positive length through a rate cell without a rate: the
  // subjects affected, the first of them, and where it met the cell (the
  // cell among the rate table's scales, and the result's group).
  pt_index rate_missing_subjects = 0;
  pt_index rate_first_subject = -1;
  pt_index rate_first_cell = -1;
  int rate_first_group = -1;
  // Follow-up of positive length (in the window) outside what the rate
  // table covers: the subjects affected, the first of them, the table's
  // scale (among its scales) where it leaves it, whether above, and the
  // first subject's follow-up on that scale.
  pt_index uncovered_subjects = 0;
  pt_index uncovered_first = -1;
  int uncovered_scale = -1;
  bool uncovered_above = false;
  double uncovered_from = 0.0;
  double uncovered_to = 0.0;
  // Events of subjects without follow-up, counted in their start cell.
  pt_index zero_time_events = 0;
  bool stopped = false;
};

// Follow-up outside the study window, as the checks find it: a length of
// one subject's follow-up outside (before the window or after it), and
// the event type it ends with outside (0: none). A subject's records
// follow one another; `index` counts from the first subject of the step
// or chunk that made them.
struct OutsideRecord {
  std::int32_t index;
  std::int32_t type;
  double length;
};

}  // namespace kelvo

#endif  // KELVO_PERSON_TIME_TYPES_H
