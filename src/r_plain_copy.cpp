// Plain copies of the vectors a result keeps. R's copy-on-modify protects
// a result from what the caller does with an ordinary vector, but not from
// a vector whose memory changes under it (a memory-mapped file rewritten
// after the call): a result keeps values of its own, read once, and
// everything it shows is made from them.
#include <string>

#include "r_arguments.h"
#include "r_input_reading.h"

// x: a double vector; argument: its name, for the refusals. Returns a new
// plain double vector with the elements of x and no attributes, or a
// refusal when x is not one or R cannot read it.
extern "C" SEXP kelvo_plain_copy(SEXP x, SEXP argument) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    const std::string name = TYPEOF(argument) == STRSXP && XLENGTH(argument) == 1 &&
                                     STRING_ELT(argument, 0) != NA_STRING
                                 ? CHAR(STRING_ELT(argument, 0))
                                 : "x";
    if (TYPEOF(x) != REALSXP) kelvo::r::refuse(name.c_str(), "must be a double vector.");
    const R_xlen_t n = XLENGTH(x);
    const Rcpp::RObject copy(kelvo::r::unwind_protected([n] { return Rf_allocVector(REALSXP, n); }));
    kelvo::r::naming_argument(name.c_str(), [&] { kelvo::r::read_doubles(x, 0, n, REAL(copy)); });
    return copy;
  });
}
