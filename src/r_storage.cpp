// What an R object really is, for R code that must not ask an object's own
// methods: length() and dim() dispatch on the class, and a method may lie.
// Also what it holds, read once: a plain copy of a vector's values, which
// a later change to the object's memory (a memory-mapped file rewritten)
// does not reach, and the codes of a factor, which R never verifies (a
// factor is an integer vector with two attributes that anyone can set).
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "r_arguments.h"
#include "r_errors.h"
#include "r_input_reading.h"

// The number of elements a vector (or list) really holds, as a double; NA
// for objects that are not vectors.
extern "C" SEXP kelvo_storage_length(SEXP x) {
  return kelvo::r::guarded([x]() -> SEXP {
    const double n = Rf_isVector(x) ? static_cast<double>(XLENGTH(x)) : NA_REAL;
    return kelvo::r::unwind_protect([n] { return Rf_ScalarReal(n); });
  });
}

namespace {

// The name an R caller gives for an argument, for the refusals.
std::string argument_name(SEXP argument, const char* otherwise) {
  return TYPEOF(argument) == STRSXP && XLENGTH(argument) == 1 && STRING_ELT(argument, 0) != NA_STRING
             ? CHAR(STRING_ELT(argument, 0))
             : otherwise;
}

// 1-based position of the first code that is neither NA nor 1 .. n_levels
// among n codes, the first of which is number `start` + 1; 0 if none is.
R_xlen_t first_bad_code(const int* codes, const R_xlen_t n, const int n_levels, const R_xlen_t start) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const int code = codes[i];
    if (code != NA_INTEGER && (code < 1 || code > n_levels)) return start + i + 1;
  }
  return 0;
}

}  // namespace

// x: a double vector; argument: its name, for the refusals. Returns a new
// plain double vector with the elements of x and no attributes, or a
// refusal when x is not one or R cannot read it.
extern "C" SEXP kelvo_plain_copy(SEXP x, SEXP argument) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    const std::string name = argument_name(argument, "x");
    if (TYPEOF(x) != REALSXP) kelvo::r::refuse(name.c_str(), "must be a double vector.");
    const R_xlen_t n = XLENGTH(x);
    const kelvo::r::held copy(kelvo::r::unwind_protect([n] { return Rf_allocVector(REALSXP, n); }));
    kelvo::r::naming_argument(name.c_str(), [&] { kelvo::r::read_doubles(x, 0, n, REAL(copy)); });
    return copy;
  });
}

// codes: an integer vector; n_levels: the number of levels, a number;
// argument: the name of the factor, for the refusals. Returns the 1-based
// position of the first code outside 1 .. n_levels that is not NA (a
// double), 0 when there is none.
extern "C" SEXP kelvo_first_bad_code(SEXP codes, SEXP n_levels, SEXP argument) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    const std::string name = argument_name(argument, "by");
    if (TYPEOF(codes) != INTSXP) kelvo::r::refuse(name.c_str(), "must have integer codes.");
    const double levels = Rf_isNumeric(n_levels) && XLENGTH(n_levels) == 1 ? Rf_asReal(n_levels) : -1;
    if (!(levels >= 0 && levels <= INT_MAX)) kelvo::r::refuse("n_levels", "must be a number of levels.");
    const int n_max = static_cast<int>(levels);
    const R_xlen_t n = XLENGTH(codes);
    R_xlen_t bad = 0;
    kelvo::r::naming_argument(name.c_str(), [&] {
      if (const void* p = kelvo::r::read_only_data(codes)) {
        bad = first_bad_code(static_cast<const int*>(p), n, n_max, 0);
        return;
      }
      constexpr R_xlen_t step = 1 << 16;
      std::vector<int> buffer(static_cast<std::size_t>(std::min(step, n)));
      for (R_xlen_t at = 0; at < n && bad == 0; at += step) {
        const R_xlen_t len = std::min(step, n - at);
        kelvo::r::read_ints(codes, at, len, buffer.data());
        bad = first_bad_code(buffer.data(), len, n_max, at);
      }
    });
    return kelvo::r::unwind_protect([bad] { return Rf_ScalarReal(static_cast<double>(bad)); });
  });
}
