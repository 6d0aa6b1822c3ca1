// The sums of person_time() as R objects: allocated once, at their final
// size, with their dim and dimnames; ordered sums start from `init`'s
// values, exact sums are rounded from the kernel's accumulators (and
// init's exact state) at the end, and counts are added to init's as R adds
// integers. In a study window, the sums outside it per group are kept the
// same way, in a list of their own.
#ifndef KELVO_R_PERSON_TIME_SUMS_H
#define KELVO_R_PERSON_TIME_SUMS_H

#include "r_protect.h"

#include "person_time.h"

namespace kelvo {
namespace r {

// The parts of a result, in the order of the list the entry point returns.
enum Part {
  part_time,
  part_weighted_time,
  part_expected,
  part_weighted_expected,
  part_weighted_events,
  part_events,
  part_subjects,
  n_parts
};

// The outside sums, in the order of their list (then their exact states).
enum OutsidePart {
  outside_time,
  outside_weighted_time,
  outside_weighted_events,
  outside_events,
  outside_subjects,
  n_outside_parts
};

class PersonTimeOutputs {
 public:
  // layout and init as kelvo_person_time() takes them; n_slots the cells
  // of all scales times the groups.
  PersonTimeOutputs(const PersonTimeShape& shape, R_xlen_t n_slots, SEXP layout, SEXP init);

  PersonTimeSums::Outputs kernel_outputs() const;

  // The list handed back to R: the parts, the exact states, the report.
  SEXP finish(const PersonTimeSums& sums, const PersonTimeReport& report);

 private:
  bool kept(int part) const;
  bool outside_kept(int part) const;
  void start_outside();
  void finish_outside(const PersonTimeSums& sums, bool& overflow);
  SEXP finish_exact(const PersonTimeSums& sums);
  SEXP init_part(int part) const;
  SEXP init_outside(int part) const;

  PersonTimeShape shape_;
  R_xlen_t n_slots_;
  SEXP init_;
  kelvo::r::held parts_;
};

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_PERSON_TIME_SUMS_H
