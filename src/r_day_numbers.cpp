// The day numbers of person_time() with dates: x * mx / dx - y * my / dy
// for every subject, in one pass and one new double vector, reading dates
// (double or integer storage, any class) where they lie. A Date minus a
// Date goes through R's difftime() otherwise, several copies of the
// subjects' column.
#include <R.h>
#include <Rinternals.h>

namespace {

double value_at(SEXP x, const R_xlen_t i) {
  if (TYPEOF(x) == INTSXP) {
    const int v = INTEGER_ELT(x, i);
    return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }
  return REAL_ELT(x, i);
}

bool is_number_vector(SEXP x) { return TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP; }

}  // namespace

// x: dates or numbers; scale_x: c(mx, dx); y: NULL, or dates or numbers of
// the length of x or of length one; scale_y: c(my, dy). The caller (R code
// of person_time()) has checked the storage; anything else is an error.
extern "C" SEXP kelvo_day_numbers(SEXP x, SEXP scale_x, SEXP y, SEXP scale_y) {
  const bool has_y = y != R_NilValue;
  if (!is_number_vector(x) || (has_y && !is_number_vector(y)) || TYPEOF(scale_x) != REALSXP ||
      XLENGTH(scale_x) != 2 || TYPEOF(scale_y) != REALSXP || XLENGTH(scale_y) != 2) {
    Rf_error("kelvo_day_numbers: arguments of the wrong type");
  }
  const R_xlen_t n = XLENGTH(x);
  const R_xlen_t n_y = has_y ? XLENGTH(y) : 0;
  if (has_y && n_y != n && n_y != 1) Rf_error("kelvo_day_numbers: arguments of different lengths");
  const double mx = REAL_ELT(scale_x, 0);
  const double dx = REAL_ELT(scale_x, 1);
  const double my = REAL_ELT(scale_y, 0);
  const double dy = REAL_ELT(scale_y, 1);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double* const o = REAL(out);
  const bool plain_x = TYPEOF(x) == REALSXP && !ALTREP(x);
  const double* const px = plain_x ? REAL_RO(x) : nullptr;
  const bool plain_y = has_y && TYPEOF(y) == REALSXP && !ALTREP(y) && n_y == n;
  const double* const py = plain_y ? REAL_RO(y) : nullptr;
  const double y1 = has_y && n_y == 1 ? value_at(y, 0) * my / dy : 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double a = (plain_x ? px[i] : value_at(x, i)) * mx / dx;
    const double b = !has_y ? 0.0 : n_y == 1 ? y1 : (plain_y ? py[i] : value_at(y, i)) * my / dy;
    o[i] = a - b;
  }
  UNPROTECT(1);
  return out;
}
