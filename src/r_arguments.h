// The checks that several .Call entry points behind the R functions share.
// A refused argument is a user_error (r_errors.h), and so is an input R
// cannot read: refusing_entry() runs a body that may meet one.
//
// The checks test the storage itself (typeof and the real length), never
// what a method or metadata said about it.
#ifndef KELVO_R_ARGUMENTS_H
#define KELVO_R_ARGUMENTS_H

#include <string>
#include <utility>
#include <vector>

#include "r_errors.h"
#include "r_input_reading.h"

namespace kelvo {
namespace r {

// The text for an argument R could not read.
std::string unreadable_text(const unreadable_input& e);

// Runs an entry point's body through guarded(); an input that R cannot
// read is refused as the argument's.
template <class Body>
SEXP refusing_entry(Body&& body) {
  return guarded([&]() -> SEXP {
    try {
      return std::forward<Body>(body)();
    } catch (const unreadable_input& e) {
      throw user_error{unreadable_text(e)};
    }
  });
}

// A count as the messages write it.
std::string count_text(R_xlen_t n);

// The number of threads from an integer of at least 1, or a refusal of
// `threads`.
int threads_argument(SEXP threads);

// TRUE or FALSE, or a refusal of `argument`.
bool flag_argument(SEXP x, const char* argument);

// x stored as `type` or `other` (the same type twice for one), or the
// refusal "`argument` must be stored as double or integer, not list.".
void verify_storage(SEXP x, const char* argument, SEXPTYPE type, SEXPTYPE other);

// The same, and exactly n elements.
void verify_vector(SEXP x, const char* argument, SEXPTYPE type, SEXPTYPE other, R_xlen_t n);

// The length of a double vector of `least` to 2^31 - 1 elements, or a
// refusal of `argument` that calls its elements `elements`.
int double_vector_length(SEXP x, const char* argument, int least, const char* elements);

// The grid of the summing functions and cell_index(): its number of
// points (a double vector of at least 2), and then, in a second step that
// reads the data, the points themselves (where R has them, else in
// `buffer`) once they are known to be in non-decreasing order without NaN.
int grid_length(SEXP grid);
const double* sorted_grid_points(SEXP grid, int n_grid, std::vector<double>& buffer);

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_ARGUMENTS_H
