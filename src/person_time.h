// Person-time, events and expected counts per cell from follow-up records,
// without split rows.
//
// Subject i is followed for time[i] >= 0 from its entry, where time scale k
// stands at start[k][i]; every scale advances with follow-up at the same
// rate. The follow-up is cut wherever a scale crosses one of its break
// points (and, with a rate table, one of the table's break points); each
// piece lies in one cell of every scale (the package's cell rule) and one
// group, its slot, and adds its length there. Crossing times are taken as
// break - start, so that a scale with the same break in two grids (the
// result's and the rate table's) crosses both at the same instant.
//
// Rules (those of survival's pyears()): an event counts in the cell of the
// last piece, the exit point approached from below (an exit exactly on a
// break counts below it); a subject without follow-up counts its event in
// the cell of its start point and adds no time; a subject counts once in
// every cell where it has follow-up of positive length. Pieces have
// positive length: all scales that cross at one instant move on together,
// past every repeat of a break point.
//
// The terms of the double sums, the same on every path: the piece length
// `len`; weight * len; the weight (weighted events); len * rate; and
// (weight * len) * rate. Ordered sums add them in subject order (a
// subject's pieces in follow-up order) onto the running value; exact sums
// hold their exact sum. Threads never change a bit: the pieces of a chunk
// of subjects are found in parallel, and each slot is then added by one
// thread, in subject order.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_PERSON_TIME_H
#define KELVO_PERSON_TIME_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "exact_sum.h"
#include "thread_split.h"

namespace kelvo {

using pt_index = std::ptrdiff_t;

struct Breaks {
  const double* points;
  int n;
};

// What is summed, and into which cells. Slots run over the cells of every
// scale (the first fastest) and then the groups; events have one block of
// slots per event type.
struct PersonTimeShape {
  std::vector<Breaks> breaks;  // one grid per scale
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
  bool stopped = false;
};

class PersonTimeSums {
 public:
  // The ordered sums are added onto the arrays given (their earlier
  // values, from an `init`, first); they may be null for sums not kept.
  struct Outputs {
    double* time = nullptr;
    double* weighted_time = nullptr;
    double* expected = nullptr;
    double* weighted_expected = nullptr;
    double* weighted_events = nullptr;
  };

  PersonTimeSums(const PersonTimeShape& shape, const Outputs& out, int threads);
  ~PersonTimeSums();
  PersonTimeSums(const PersonTimeSums&) = delete;
  PersonTimeSums& operator=(const PersonTimeSums&) = delete;

  // Adds the subjects of `columns`, the next ones in subject order.
  void add(const SubjectColumns& columns, const RunOptions& run, PersonTimeReport& report);

  pt_index n_slots() const;
  // Events per event slot and subjects per slot, counted.
  const std::vector<std::int64_t>& events() const;
  const std::vector<std::int64_t>& subjects() const;

  // With exact sums: the exact sum of sum `which` (0 time, 1 weighted
  // time, 2 expected, 3 weighted expected, 4 weighted events) at slot i.
  ExactSum exact_total(int which, pt_index i) const;

  // The kernel's state (person_time.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvo

#endif  // KELVO_PERSON_TIME_H
