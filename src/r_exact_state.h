// The exact state of a result in plain R storage, so that it can be saved,
// sent to other processes and read back: a list of two integer vectors,
//   header: one integer per sum (in the order of the mark sums): the index
//           of the lowest digit kept (bits 0-7), the number of digits kept
//           (bits 8-15) and the special values seen (bits 16-19: NA, NaN,
//           +Inf, -Inf);
//   digits: the kept base-2^32 digits of every sum, one after the other,
//           lowest first, the last one of each read as signed.
// Digit d weighs 2^(32 d - 1074). The integers are bit patterns: a digit may
// well read as NA in R.
#ifndef KELVO_R_EXACT_STATE_H
#define KELVO_R_EXACT_STATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "exact_cells.h"
#include "exact_sum.h"
#include "r_errors.h"

namespace kelvo {
namespace r {

// A state read out of R storage (without a writable pointer).
struct ExactState {
  std::vector<int> header;
  std::vector<int> digits;
};

// Reads `state` when it is a well-formed state of n sums; returns false
// (leaving `out` in some state) when it is not. Raises unreadable_input
// when R cannot hand out its data.
bool read_exact_state(SEXP state, R_xlen_t n, ExactState& out);

// Adds sum i of `s`, whose digits start at `offset` (moved past them), to
// `sum`: states are read sum by sum, in order.
void add_state(const ExactState& s, R_xlen_t i, std::size_t& offset, ExactSum& sum);

// Builds states in C++ memory and hands them to R at the end, in one
// allocation of the size actually needed.
class StateWriter {
 public:
  explicit StateWriter(R_xlen_t n);

  // Rounds `sum` into `value` and keeps its compact form as sum i; false
  // when it has none, being beyond what a state holds.
  bool put(R_xlen_t i, ExactSum& sum, double& value);

  // The state of every sum put, unprotected.
  SEXP to_r() const;

 private:
  std::vector<int> header_;
  std::vector<std::uint32_t> digits_;
};

// The refusals of sums that add up beyond what a state holds (72 words of
// two's complement): only states that were crafted, or added to themselves
// some hundreds of times, get there.
constexpr char parts_overflow_text[] =
    "`...` add up to an exact sum outside the range that an exact state holds, [-2^1229, 2^1229).";
constexpr char init_overflow_text[] =
    "`init` and the rows add up to an exact sum outside the range that an exact state holds, [-2^1229, 2^1229).";

// The sums of a call, rounded into `out` (n_grid x n_cols x n_groups, in
// R's order), and their state, unprotected. Sum i is that of `table` when
// given (accumulator j * (n_grid * n_groups + 1) + g * n_grid + c for cell
// c, column j, group g), plus out[i] itself when `add_out` (a count of
// entries, exact as a double), plus the earlier sums: `init_state` when
// given, else `init_values` when not null. NULL when a sum is beyond what a
// state holds (see init_overflow_text).
SEXP finish_exact(const ExactRowTables* table, bool add_out, int n_grid, index_t n_cols, int n_groups,
                  double* out, const ExactState* init_state, const double* init_values);

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_EXACT_STATE_H
