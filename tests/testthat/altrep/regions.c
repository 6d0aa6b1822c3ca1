/* Two ALTREP double and integer classes for the tests, standing in for
 * memory-mapped vectors:
 * - "regions": the data live in a private vector and are handed out only by
 *   element and region reads; asking for a data pointer is an R error, so
 *   any attempt to materialise the object fails the call that made it.
 * - "gone": like a mapped file that has disappeared: every read of the
 *   data, by pointer, element or region, is an R error.
 * Each counts the region reads it served, so tests can see they were used. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>

static R_altrep_class_t regions_real, regions_int, gone_real, gone_int;
static int region_reads = 0;

static R_xlen_t length_of(SEXP x) { return XLENGTH(R_altrep_data1(x)); }

static void *no_dataptr(SEXP x, Rboolean writable) {
  Rf_error("regions: no data pointer");
  return NULL;
}
static const void *no_pointer(SEXP x) { return NULL; }
static void *gone_dataptr(SEXP x, Rboolean writable) {
  Rf_error("gone: the file behind this vector was removed");
  return NULL;
}

static double real_elt(SEXP x, R_xlen_t i) { return REAL(R_altrep_data1(x))[i]; }
static int int_elt(SEXP x, R_xlen_t i) { return INTEGER(R_altrep_data1(x))[i]; }
static R_xlen_t clip(SEXP x, R_xlen_t i, R_xlen_t n) {
  R_xlen_t len = length_of(x);
  return i + n > len ? len - i : n;
}
static R_xlen_t real_region(SEXP x, R_xlen_t i, R_xlen_t n, double *buf) {
  region_reads++;
  n = clip(x, i, n);
  for (R_xlen_t k = 0; k < n; k++) buf[k] = REAL(R_altrep_data1(x))[i + k];
  return n;
}
static R_xlen_t int_region(SEXP x, R_xlen_t i, R_xlen_t n, int *buf) {
  region_reads++;
  n = clip(x, i, n);
  for (R_xlen_t k = 0; k < n; k++) buf[k] = INTEGER(R_altrep_data1(x))[i + k];
  return n;
}
static double gone_real_elt(SEXP x, R_xlen_t i) { Rf_error("gone: element read"); return 0; }
static int gone_int_elt(SEXP x, R_xlen_t i) { Rf_error("gone: element read"); return 0; }
static R_xlen_t gone_real_region(SEXP x, R_xlen_t i, R_xlen_t n, double *buf) {
  Rf_error("gone: region read");
  return 0;
}
static R_xlen_t gone_int_region(SEXP x, R_xlen_t i, R_xlen_t n, int *buf) {
  Rf_error("gone: region read");
  return 0;
}
static Rboolean inspect(SEXP x, int pre, int deep, int pvec, void (*f)(SEXP, int, int, int)) {
  Rprintf(" test ALTREP vector\n");
  return TRUE;
}

static void common(R_altrep_class_t c, int gone) {
  R_set_altrep_Length_method(c, length_of);
  R_set_altrep_Inspect_method(c, inspect);
  R_set_altvec_Dataptr_method(c, gone ? gone_dataptr : no_dataptr);
  R_set_altvec_Dataptr_or_null_method(c, no_pointer);
}

void R_init_regions(DllInfo *dll) {
  regions_real = R_make_altreal_class("regions_real", "regions", dll);
  regions_int = R_make_altinteger_class("regions_int", "regions", dll);
  gone_real = R_make_altreal_class("gone_real", "regions", dll);
  gone_int = R_make_altinteger_class("gone_int", "regions", dll);
  common(regions_real, 0);
  common(regions_int, 0);
  common(gone_real, 1);
  common(gone_int, 1);
  R_set_altreal_Elt_method(regions_real, real_elt);
  R_set_altreal_Get_region_method(regions_real, real_region);
  R_set_altinteger_Elt_method(regions_int, int_elt);
  R_set_altinteger_Get_region_method(regions_int, int_region);
  R_set_altreal_Elt_method(gone_real, gone_real_elt);
  R_set_altreal_Get_region_method(gone_real, gone_real_region);
  R_set_altinteger_Elt_method(gone_int, gone_int_elt);
  R_set_altinteger_Get_region_method(gone_int, gone_int_region);
}

/* data: a double or integer vector (copied); gone: TRUE for the class whose
 * reads all fail. */
SEXP regions_new(SEXP data, SEXP gone) {
  int lost = LOGICAL(gone)[0];
  SEXP copy = PROTECT(Rf_duplicate(data));
  R_altrep_class_t c = TYPEOF(data) == REALSXP ? (lost ? gone_real : regions_real)
                                              : (lost ? gone_int : regions_int);
  SEXP x = R_new_altrep(c, copy, R_NilValue);
  UNPROTECT(1);
  return x;
}

SEXP regions_reads(void) {
  SEXP n = Rf_ScalarInteger(region_reads);
  region_reads = 0;
  return n;
}
