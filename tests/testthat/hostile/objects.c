/* Objects that R's own functions refuse to build, for the tests:
 * - a factor with whatever codes and levels (R's class<- insists on integer
 *   codes; a package's C code or a damaged file need not);
 * - a "mapped" ALTREP double vector standing in for a memory-mapped file:
 *   its data live in a private vector, handed out by pointer (as a real
 *   mapping does) or only by element and region reads, and can be
 *   rewritten in place behind R's back, as a file rewritten by another
 *   process would be. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>

SEXP raw_factor(SEXP codes, SEXP levels) {
  SEXP x = PROTECT(Rf_duplicate(codes));
  SEXP klass = PROTECT(Rf_mkString("factor"));
  SEXP attrs = PROTECT(Rf_list2(levels, klass));
  SET_TAG(attrs, Rf_install("levels"));
  SET_TAG(CDR(attrs), R_ClassSymbol);
  SET_ATTRIB(x, attrs);
  SET_OBJECT(x, 1);
  UNPROTECT(3);
  return x;
}

static R_altrep_class_t mapped_pointer, mapped_regions;

static R_xlen_t mapped_length(SEXP x) { return XLENGTH(R_altrep_data1(x)); }
static void *mapped_dataptr(SEXP x, Rboolean writable) { return REAL(R_altrep_data1(x)); }
static const void *mapped_dataptr_or_null(SEXP x) { return REAL(R_altrep_data1(x)); }
static void *no_dataptr(SEXP x, Rboolean writable) {
  Rf_error("mapped: no data pointer");
  return NULL;
}
static const void *no_pointer(SEXP x) { return NULL; }
static double mapped_elt(SEXP x, R_xlen_t i) { return REAL(R_altrep_data1(x))[i]; }
static R_xlen_t mapped_region(SEXP x, R_xlen_t i, R_xlen_t n, double *buf) {
  R_xlen_t len = mapped_length(x);
  if (i + n > len) n = len - i;
  for (R_xlen_t k = 0; k < n; k++) buf[k] = REAL(R_altrep_data1(x))[i + k];
  return n;
}
static Rboolean mapped_inspect(SEXP x, int pre, int deep, int pvec, void (*f)(SEXP, int, int, int)) {
  Rprintf(" test mapped vector\n");
  return TRUE;
}

void R_init_objects(DllInfo *dll) {
  mapped_pointer = R_make_altreal_class("mapped_pointer", "objects", dll);
  mapped_regions = R_make_altreal_class("mapped_regions", "objects", dll);
  R_altrep_class_t classes[2] = {mapped_pointer, mapped_regions};
  for (int k = 0; k < 2; k++) {
    R_set_altrep_Length_method(classes[k], mapped_length);
    R_set_altrep_Inspect_method(classes[k], mapped_inspect);
    R_set_altreal_Elt_method(classes[k], mapped_elt);
    R_set_altreal_Get_region_method(classes[k], mapped_region);
  }
  R_set_altvec_Dataptr_method(mapped_pointer, mapped_dataptr);
  R_set_altvec_Dataptr_or_null_method(mapped_pointer, mapped_dataptr_or_null);
  R_set_altvec_Dataptr_method(mapped_regions, no_dataptr);
  R_set_altvec_Dataptr_or_null_method(mapped_regions, no_pointer);
}

/* data: a double vector (copied); pointer: TRUE for the class with a data
 * pointer. */
SEXP mapped_new(SEXP data, SEXP pointer) {
  SEXP copy = PROTECT(Rf_duplicate(data));
  SEXP x = R_new_altrep(LOGICAL(pointer)[0] ? mapped_pointer : mapped_regions, copy, R_NilValue);
  UNPROTECT(1);
  return x;
}

/* Writes `values` over the data of a mapped vector of the same length. */
SEXP mapped_rewrite(SEXP x, SEXP values) {
  SEXP data = R_altrep_data1(x);
  for (R_xlen_t i = 0; i < XLENGTH(data); i++) REAL(data)[i] = REAL(values)[i];
  return R_NilValue;
}
