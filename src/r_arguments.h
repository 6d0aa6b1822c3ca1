// The one way a .Call entry point behind the R functions refuses an
// argument, and the checks several of them share.
//
// A body throws `refused` (through refuse()) for an argument that is not
// what the R function's checks saw; refusing_entry() turns it, and an
// input R cannot read, into a refusal value: a character string of class
// "kelvo_refusal" that the R side raises with stop_if_refused() as a
// "kelvo_error" of the calling function. Everything else (interrupts, R
// errors, allocation failures) goes through call_guarded() as before.
//
// The checks test the storage itself (typeof and the real length), never
// what a method or metadata said about it.
#ifndef KELVO_R_ARGUMENTS_H
#define KELVO_R_ARGUMENTS_H

#include <Rcpp.h>

#include <string>
#include <utility>
#include <vector>

#include "r_binding.h"
#include "r_input_reading.h"

namespace kelvo {
namespace r {

// An argument refused; `message` is the whole text the user sees.
struct refused {
  std::string message;
};

// Throws the refusal "`argument` what".
[[noreturn]] void refuse(const char* argument, const std::string& what);

// The value an entry point returns in place of its result for a refusal.
SEXP refusal_value(const std::string& message);

// The text for an argument R could not read.
std::string unreadable_text(const unreadable_input& e);

// Runs an entry point's body: its result, or the refusal value.
template <class Body>
SEXP refusing_entry(Body&& body) {
  return call_guarded([&]() -> SEXP {
    try {
      return std::forward<Body>(body)();
    } catch (const refused& e) {
      return refusal_value(e.message);
    } catch (const unreadable_input& e) {
      return refusal_value(unreadable_text(e));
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
