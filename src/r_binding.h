// The R side of the .Call entry points: argument conversion with Rcpp's
// rules and texts, and the path by which a failure becomes an R error.
//
// Every entry point runs its body through call_guarded(): the body works with
// Rcpp handles and throws; call_guarded() lets every C++ object go out of
// scope first (so every protected object is released and the random-number
// scope is closed), and only then raises the R condition, which leaves the
// call by a longjmp.
#ifndef KELVO_R_BINDING_H
#define KELVO_R_BINDING_H

#include <Rcpp.h>

#include <exception>
#include <utility>

#include "r_protect.h"

namespace kelvo {
namespace r {

// Thrown where R's allocator would be asked for a negative length; the entry
// point then lets R raise its own error for that length, after cleanup.
struct negative_length {
  R_xlen_t length;
};

[[noreturn]] void throw_index_out_of_bounds();
[[noreturn]] void throw_not_compatible();

// Runs an R API call that may raise an R error (allocation, coercion with a
// warning turned into an error) so that the error unwinds C++ frames as an
// exception instead of jumping over them.
template <class Fun>
SEXP unwind_protected(Fun&& fun) {
  return Rcpp::unwindProtect([&fun]() -> SEXP { return fun(); });
}

// Conversions with the bridge library's rules. They return either the
// argument itself or a new unprotected object; wrap the result in an Rcpp
// handle at once.
SEXP as_double_vector(SEXP x);  // double used as is; lgl/int/cplx/raw coerced
SEXP as_list(SEXP x);           // list used as is; else R's as.list() on the value
int as_int(SEXP x);             // exactly one element; coerced by R's rules

// What a body that failed left behind, kept in plain storage so that nothing
// needs a destructor once the R error is raised.
struct Failure {
  enum class Kind { none, longjump, unwound, negative_length, standard, unknown };
  Kind kind = Kind::none;
  SEXP token = nullptr;
  R_xlen_t length = 0;
  char message[1024] = {0};
  char type_name[256] = {0};
};

void record_standard(Failure& failure, const std::exception& e);

// Raises the R error that a failure stands for, or resumes a jump.
SEXP raise_failure(const Failure& failure);

template <class Body>
SEXP call_guarded(Body&& body) {
  Failure failure;
  try {
    return std::forward<Body>(body)();
  } catch (const unwound& e) {
    failure.kind = Failure::Kind::unwound;
    failure.token = e.token;
  } catch (const Rcpp::LongjumpException& e) {
    failure.kind = Failure::Kind::longjump;
    failure.token = e.token;
  } catch (const negative_length& e) {
    failure.kind = Failure::Kind::negative_length;
    failure.length = e.length;
  } catch (const std::exception& e) {
    record_standard(failure, e);
  } catch (...) {
    failure.kind = Failure::Kind::unknown;
  }
  return raise_failure(failure);
}

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_BINDING_H
