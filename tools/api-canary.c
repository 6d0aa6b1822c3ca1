/* A library for tools/api-check.sh's self-check: built as it stands it
 * calls only R's API; built with -DCALL_NON_API it also looks a variable up
 * the way R's API does not allow (Rf_findVarInFrame, R_UnboundValue), which
 * the check must report. */
#include <R.h>
#include <Rinternals.h>

SEXP canary_api_only(SEXP x) {
  return Rf_ScalarInteger(Rf_length(x));
}

#ifdef CALL_NON_API
SEXP canary_non_api(SEXP env, SEXP name) {
  SEXP value = Rf_findVarInFrame(env, Rf_installChar(STRING_ELT(name, 0)));
  return Rf_ScalarLogical(value != R_UnboundValue);
}
#endif
