// What a summing kernel is told about its inputs (the sizes of the
// matrices and grid, the rows' `by =` groups) and what it reports back.
//
// Matrices are column-major; sizes and flat indices are std::ptrdiff_t, so
// no index computation can overflow.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_SUM_SHAPE_H
#define KELVO_SUM_SHAPE_H

#include <cstddef>

namespace kelvo {

using index_t = std::ptrdiff_t;

struct SumShape {
  index_t n_rows;
  index_t n_cols;
  int n_grid;
};

// What a summing pass saw, for callers that report it.
struct SumReport {
  // Entries that would have taken part but whose covariate was NaN; they
  // land in no cell and add nothing.
  index_t nan_covariates = 0;
  // Entries that would have taken part but for which the scan over an
  // out-of-order grid found no cell.
  index_t unplaced = 0;
  // True when some count sum left the 32-bit range and became NA.
  bool count_overflow = false;
  // True when the caller's keep_going hook asked to stop: the outputs then
  // hold partial sums, or none, and are to be thrown away.
  bool stopped = false;
};

// Adds what one part of the work saw into the report of the whole; counts
// and flags only, so the order in which parts are merged does not matter.
inline void merge_report(SumReport& into, const SumReport& from) {
  into.nan_covariates += from.nan_covariates;
  into.unplaced += from.unplaced;
  into.count_overflow = into.count_overflow || from.count_overflow;
  into.stopped = into.stopped || from.stopped;
}

// One thread's report, on a cache line of its own: threads count what
// they see as they go.
struct alignas(64) ThreadReport {
  SumReport report;
};

// Rows split into groups, each summed into its own block of outputs: with
// groups, the outputs are n_grid x n_cols x n_groups arrays, and row i goes
// to block code[i] - 1. A code outside 1 .. n_groups (0, R's NA) leaves the
// row out. Codes are 1-based as R's factor codes are, so that a factor's
// own codes can be read where they lie. Without groups (code null), there
// is one block.
struct RowGroups {
  const int* code = nullptr;
  int n_groups = 1;
};

// The number of groups a kernel sums: one without codes, and none (nothing
// to do) when the codes have no group to go to.
inline int groups_of(const RowGroups& by) { return by.code == nullptr ? 1 : by.n_groups; }

// True when a call has nothing to add: no rows, columns or cells, or no
// group for the rows to go to.
inline bool nothing_to_sum(const SumShape& shape, const RowGroups& by) {
  return shape.n_rows <= 0 || shape.n_cols <= 0 || shape.n_grid <= 0 || groups_of(by) <= 0;
}

}  // namespace kelvo

#endif  // KELVO_SUM_SHAPE_H
