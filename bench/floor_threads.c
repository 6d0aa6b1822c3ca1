/* The threaded one-read floor: the data of floor.c read once by n threads,
 * each thread one contiguous share of covar, of mark and of count, so that
 * every element is read by exactly one thread. A summing kernel on n
 * threads reads at least as much, so it cannot beat this. */
#include <pthread.h>
#include <stdlib.h>

#include <R.h>
#include <Rinternals.h>

typedef struct {
  const double *x, *m;
  const int *k;
  R_xlen_t x_lo, x_hi, lo, hi;
  double sum;
} share;

static void *read_share(void *data) {
  share *s = data;
  double a[4] = {0.0, 0.0, 0.0, 0.0};
  long long t = 0;
  R_xlen_t i = s->lo;
  for (; i + 4 <= s->hi; i += 4) {
    a[0] += s->m[i];
    a[1] += s->m[i + 1];
    a[2] += s->m[i + 2];
    a[3] += s->m[i + 3];
    t += (long long) s->k[i] + s->k[i + 1] + s->k[i + 2] + s->k[i + 3];
  }
  for (; i < s->hi; ++i) {
    a[0] += s->m[i];
    t += s->k[i];
  }
  for (i = s->x_lo; i < s->x_hi; ++i) a[1] += s->x[i];
  s->sum = a[0] + a[1] + a[2] + a[3] + (double) t;
  return NULL;
}

SEXP floor_read_threads(SEXP covar, SEXP mark, SEXP count, SEXP threads) {
  const int n_threads = Rf_asInteger(threads);
  if (n_threads < 1 || n_threads > 1024) Rf_error("threads must be in 1..1024");
  const R_xlen_t n_covar = XLENGTH(covar);
  const R_xlen_t n = XLENGTH(mark);
  share *shares = (share *) R_alloc((size_t) n_threads, sizeof(share));
  pthread_t *ids = (pthread_t *) R_alloc((size_t) n_threads, sizeof(pthread_t));
  for (int t = 0; t < n_threads; ++t) {
    share s = {REAL(covar), REAL(mark), INTEGER(count), n_covar * t / n_threads,
               n_covar * (t + 1) / n_threads, n * t / n_threads, n * (t + 1) / n_threads, 0.0};
    shares[t] = s;
  }
  int started = 1;
  for (; started < n_threads; ++started) {
    if (pthread_create(&ids[started], NULL, read_share, &shares[started]) != 0) break;
  }
  read_share(&shares[0]);
  for (int t = started; t < n_threads; ++t) read_share(&shares[t]);
  double total = shares[0].sum;
  for (int t = 1; t < n_threads; ++t) {
    if (t < started) pthread_join(ids[t], NULL);
    total += shares[t].sum;
  }
  return Rf_ScalarReal(total);
}
