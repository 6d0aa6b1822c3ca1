// What the .Call entry points that sum rows share: the report vector they
// hand back to R, the check of double counts, and the sums they allocate.
#ifndef KELVO_R_SUM_OUTPUTS_H
#define KELVO_R_SUM_OUTPUTS_H

#include "r_binding.h"

namespace kelvo {
namespace r {

namespace report {
// Positions of the report vector handed back to R.
enum Report {
  report_nan_covariates,
  report_unplaced,
  report_count_overflow,
  report_bad_count,  // 1-based position of the first bad count, 0 if none
  report_size
};
}  // namespace report

// 1-based position of the first count that is neither NA/NaN nor a whole
// number in R's integer range; 0 when every count can be read as an R
// integer.
double first_bad_count(const double* count, R_xlen_t n);

// An n_grid x n_cols matrix of `type` (double or integer), zero-filled or
// holding a copy of `init`, with the given dimnames.
SEXP new_sums(SEXPTYPE type, int n_grid, int n_cols, SEXP init, SEXP dimnames);

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_SUM_OUTPUTS_H
