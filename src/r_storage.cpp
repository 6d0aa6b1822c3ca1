// What an R object really is, for R code that must not ask an object's own
// methods: length() and dim() dispatch on the class, and a method may lie.
#include "r_binding.h"

// The number of elements a vector (or list) really holds, as a double; NA
// for objects that are not vectors.
extern "C" SEXP kelvo_storage_length(SEXP x) {
  return kelvo::r::call_guarded([x]() -> SEXP {
    const double n = Rf_isVector(x) ? static_cast<double>(XLENGTH(x)) : NA_REAL;
    return kelvo::r::unwind_protected([n] { return Rf_ScalarReal(n); });
  });
}
