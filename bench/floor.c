/* The one-read floor: one plain loop that reads every element of covar,
 * mark and count once and does as little as possible with them. Four
 * independent accumulators keep the loop bound by memory traffic rather
 * than by the latency of a single chain of additions, so no summing kernel
 * can beat it. */
#include <R.h>
#include <Rinternals.h>

SEXP floor_read(SEXP covar, SEXP mark, SEXP count) {
  const R_xlen_t n_covar = XLENGTH(covar);
  const R_xlen_t n = XLENGTH(mark);
  const double *x = REAL(covar);
  const double *m = REAL(mark);
  const int *k = INTEGER(count);
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  long long t = 0;
  R_xlen_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s[0] += m[i];
    s[1] += m[i + 1];
    s[2] += m[i + 2];
    s[3] += m[i + 3];
    t += (long long) k[i] + k[i + 1] + k[i + 2] + k[i + 3];
    if (i < n_covar) s[0] += x[i];
    if (i + 1 < n_covar) s[1] += x[i + 1];
    if (i + 2 < n_covar) s[2] += x[i + 2];
    if (i + 3 < n_covar) s[3] += x[i + 3];
  }
  for (; i < n; ++i) {
    s[0] += m[i];
    t += k[i];
    if (i < n_covar) s[0] += x[i];
  }
  return Rf_ScalarReal(s[0] + s[1] + s[2] + s[3] + (double) t);
}
