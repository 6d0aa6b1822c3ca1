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

#include <cstdint>
#include <memory>
#include <vector>

#include "exact_sum.h"
#include "person_time_types.h"
#include "thread_split.h"

namespace kelvo {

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
    // In a study window: the sums of the follow-up outside it, per group
    // (weighted events per group and event type).
    double* outside_time = nullptr;
    double* outside_weighted_time = nullptr;
    double* outside_weighted_events = nullptr;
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
  // In a study window: events outside per group and event type, and the
  // subjects with follow-up outside per group.
  const std::vector<std::int64_t>& outside_events() const;
  const std::vector<std::int64_t>& outside_subjects() const;

  // With exact sums: the exact sum of sum `which` (0 time, 1 weighted
  // time, 2 expected, 3 weighted expected, 4 weighted events) at slot i.
  ExactSum exact_total(int which, pt_index i) const;
  // The same of the outside sums (0 time, 1 weighted time, 4 weighted
  // events) of group, or group and event type, i.
  ExactSum exact_outside_total(int which, pt_index i) const;

  // The kernel's state (person_time.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvo

#endif  // KELVO_PERSON_TIME_H
