// What an R object really is, for R code that must not ask an object's own
// methods: length() and dim() dispatch on the class, and a method may lie.
// Also whether the codes of a factor are what its levels say: R never
// verifies them (a factor is an integer vector with two attributes that
// anyone can set).
#include <algorithm>

#include "r_arguments.h"
#include "r_input_reading.h"

// The number of elements a vector (or list) really holds, as a double; NA
// for objects that are not vectors.
extern "C" SEXP kelvo_storage_length(SEXP x) {
  return kelvo::r::call_guarded([x]() -> SEXP {
    const double n = Rf_isVector(x) ? static_cast<double>(XLENGTH(x)) : NA_REAL;
    return kelvo::r::unwind_protected([n] { return Rf_ScalarReal(n); });
  });
}

namespace {

// 1-based position of the first code that is neither NA nor 1 .. n_levels
// among n codes, the first of which is number `start` + 1; 0 if none is.
R_xlen_t first_bad_code(const int* codes, const R_xlen_t n, const int n_levels, const R_xlen_t start) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const int code = codes[i];
    if (code != NA_INTEGER && (code < 1 || code > n_levels)) return start + i + 1;
  }
  return 0;
}

// The same for an integer vector, read where it lies or region by region
// (a compact sequence stays compact).
R_xlen_t first_bad_code(SEXP codes, const int n_levels) {
  const R_xlen_t n = XLENGTH(codes);
  if (const void* p = kelvo::r::read_only_data(codes)) {
    return first_bad_code(static_cast<const int*>(p), n, n_levels, 0);
  }
  constexpr R_xlen_t step = 4096;
  int buffer[step];
  for (R_xlen_t at = 0; at < n; at += step) {
    const R_xlen_t len = std::min(step, n - at);
    kelvo::r::read_ints(codes, at, len, buffer);
    const R_xlen_t bad = first_bad_code(buffer, len, n_levels, at);
    if (bad > 0) return bad;
  }
  return 0;
}

}  // namespace

// codes: an integer vector; n_levels: the number of levels, an integer.
// Returns the 1-based position of the first code outside 1 .. n_levels that
// is not NA (a double), 0 when there is none, NA when codes cannot be read
// (R code that reads them again raises R's error); a refusal for arguments
// that are not these.
extern "C" SEXP kelvo_first_bad_code(SEXP codes, SEXP n_levels) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    kelvo::r::verify_storage(codes, "by", INTSXP, INTSXP);
    if (TYPEOF(n_levels) != INTSXP || XLENGTH(n_levels) != 1 || INTEGER_ELT(n_levels, 0) < 0) {
      kelvo::r::refuse("n_levels", "must be a number of levels.");
    }
    double bad = NA_REAL;
    try {
      bad = static_cast<double>(first_bad_code(codes, INTEGER_ELT(n_levels, 0)));
    } catch (const kelvo::r::unreadable_input&) {
      bad = NA_REAL;
    }
    return kelvo::r::unwind_protected([bad] { return Rf_ScalarReal(bad); });
  });
}
