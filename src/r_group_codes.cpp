// The codes of a factor given as groups. R never verifies them: a factor is
// an integer vector with two attributes that anyone can set, and a code
// outside the levels would put its row in another group, or in none.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "r_arguments.h"
#include "r_input_reading.h"

namespace {

// 1-based position of the first code that is neither NA nor 1 .. n_levels
// among n codes, the first of which is number `start`; 0 if none is.
R_xlen_t first_bad_code(const int* codes, const R_xlen_t n, const int n_levels, const R_xlen_t start) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const int code = codes[i];
    if (code != NA_INTEGER && (code < 1 || code > n_levels)) return start + i + 1;
  }
  return 0;
}

}  // namespace

// codes: an integer vector; n_levels: the number of levels, a number;
// argument: the name of the factor, for the refusals. Returns the 1-based
// position of the first code outside 1 .. n_levels that is not NA (a
// double), 0 when there is none.
extern "C" SEXP kelvo_first_bad_code(SEXP codes, SEXP n_levels, SEXP argument) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    const std::string name = TYPEOF(argument) == STRSXP && XLENGTH(argument) == 1 &&
                                     STRING_ELT(argument, 0) != NA_STRING
                                 ? CHAR(STRING_ELT(argument, 0))
                                 : "by";
    if (TYPEOF(codes) != INTSXP) kelvo::r::refuse(name.c_str(), "must have integer codes.");
    if (!Rf_isNumeric(n_levels) || XLENGTH(n_levels) != 1) kelvo::r::refuse("n_levels", "must be a number.");
    const double levels = Rf_asReal(n_levels);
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
    return kelvo::r::unwind_protected([bad] { return Rf_ScalarReal(static_cast<double>(bad)); });
  });
}
