#include "r_binding.h"

#include <Rversion.h>
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace kelvo {
namespace r {
namespace {

// Functions are taken from the base namespace as objects, so that nothing a
// user binds in the global environment under the same name is called.
SEXP base_function(const char* name) {
  return Rf_findFun(Rf_install(name), R_BaseNamespace);
}

// Copies at most size - 1 characters and always terminates.
void copy_text(char* to, const std::size_t size, const char* from) {
  std::snprintf(to, size, "%s", from == nullptr ? "" : from);
}

// The call of the innermost R function that is running, that is the
// function from which .Call was made; NULL when .Call came from top level.
// sys.calls() is evaluated through evalq(, .GlobalEnv) so that it sees the
// whole stack; the two frames of that evaluation are dropped again.
SEXP calling_function_call() {
  SEXP sys_calls = PROTECT(Rf_lang1(base_function("sys.calls")));
  SEXP expr = PROTECT(Rf_lang3(base_function("evalq"), sys_calls, R_GlobalEnv));
  SEXP calls = PROTECT(Rf_eval(expr, R_GlobalEnv));
  const R_len_t n = Rf_length(calls);
  SEXP call = R_NilValue;
  constexpr R_len_t own_frames = 2;
  if (n > own_frames) call = CAR(Rf_nthcdr(calls, n - own_frames - 1));
  UNPROTECT(3);
  return call;
}

SEXP make_condition(const char* message, const char* type_name) {
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
  SET_VECTOR_ELT(condition, 1, calling_function_call());
  SET_VECTOR_ELT(condition, 2, R_NilValue);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar(type_name));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  UNPROTECT(3);
  return condition;
}

[[noreturn]] void stop_with(SEXP condition) {
  PROTECT(condition);
  SEXP expr = PROTECT(Rf_lang2(base_function("stop"), condition));
  Rf_eval(expr, R_GlobalEnv);
  UNPROTECT(2);
  Rf_error("unreachable");  // stop() never returns
}

// Whether an R error ended as.list().
struct ListOutcome {
  SEXP call;
  bool failed = false;
};

SEXP eval_as_list(void* data) {
  auto* outcome = static_cast<ListOutcome*>(data);
  return Rf_eval(outcome->call, R_GlobalEnv);
}

SEXP as_list_failed(SEXP, void* data) {
  static_cast<ListOutcome*>(data)->failed = true;
  return R_NilValue;
}

// R's as.list() for an environment forces its promises and calls its
// active bindings, which runs whatever code they hold. An environment whose
// class has an as.list() method of its own is left to that method.
SEXP lookup_method_body(void* data) {
  return Rf_eval(static_cast<SEXP>(data), R_GlobalEnv);
}

SEXP lookup_method_failed(SEXP, void*) { return R_NilValue; }

bool has_own_as_list_method(SEXP env) {
  if (!Rf_isObject(env)) return false;
  SEXP classes = Rf_getAttrib(env, R_ClassSymbol);
  SEXP utils = unwind_protected([] { return R_FindNamespace(Rf_mkString("utils")); });
  SEXP get_method = Rf_findFun(Rf_install("getS3method"), utils);
  for (R_xlen_t i = 0; i < XLENGTH(classes); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(classes, i)), "environment") == 0) continue;
    SEXP call = PROTECT(Rf_lang4(get_method, Rf_mkString("as.list"), Rf_ScalarString(STRING_ELT(classes, i)),
                                 Rf_ScalarLogical(TRUE)));
    SET_TAG(CDR(CDR(CDR(call))), Rf_install("optional"));
    SEXP method = unwind_protected([call] {
      return R_tryCatchError(lookup_method_body, call, lookup_method_failed, nullptr);
    });
    UNPROTECT(1);
    if (!Rf_isNull(method)) return true;
  }
  return false;
}

// A binding that as.list() would have to evaluate: a promise not yet
// forced, or an active binding. R before 4.6 has no way to tell a promise
// from a value without forcing it: there every binding that substitute()
// shows as a call or a symbol (an expression that may be a promise's) counts.
#if R_VERSION >= R_Version(4, 6, 0)
bool unevaluated_binding(SEXP sym, SEXP env) {
  const R_BindingType type = R_GetBindingType(sym, env);
  return type == R_BindingTypeDelayed || type == R_BindingTypeActive;
}
#else
bool unevaluated_binding(SEXP sym, SEXP env) {
  if (R_BindingIsActive(sym, env)) return true;
  SEXP expr = PROTECT(Rf_lang2(base_function("substitute"), sym));
  SEXP shown = unwind_protected([&] { return Rf_eval(expr, env); });
  UNPROTECT(1);
  return TYPEOF(shown) == LANGSXP || TYPEOF(shown) == SYMSXP;
}
#endif

bool holds_unevaluated(SEXP env) {
  SEXP names = PROTECT(unwind_protected([env] { return R_lsInternal3(env, FALSE, FALSE); }));
  bool found = false;
  for (R_xlen_t i = 0; i < XLENGTH(names) && !found; ++i) {
    found = unevaluated_binding(Rf_installChar(STRING_ELT(names, i)), env);
  }
  UNPROTECT(1);
  return found;
}

}  // namespace

[[noreturn]] void throw_index_out_of_bounds() {
  throw Rcpp::index_out_of_bounds("index out of bounds");
}

[[noreturn]] void throw_not_compatible() {
  throw Rcpp::not_compatible("not compatible with requested type");
}

SEXP as_double_vector(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP:
      return x;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return unwind_protected([x] { return Rf_coerceVector(x, REALSXP); });
    default:
      throw_not_compatible();
  }
}

SEXP as_list(SEXP x) {
  if (TYPEOF(x) == VECSXP) return x;
  if (TYPEOF(x) == ENVSXP && !has_own_as_list_method(x) && holds_unevaluated(x)) {
    throw Rcpp::not_compatible("could not convert using R function : as.list");
  }
  // as.list(quote(<value>)): the value is passed as data, so that a call or
  // a symbol is converted, never evaluated.
  ListOutcome outcome;
  SEXP quoted = PROTECT(Rf_lang2(base_function("quote"), x));
  outcome.call = PROTECT(Rf_lang2(base_function("as.list"), quoted));
  // Errors come back through the handler; any other way out of the method
  // (an interrupt, a warning handler or a restart of the caller's) unwinds
  // the C++ frames as an exception, so that everything is released, and
  // then goes on to R.
  SEXP result = unwind_protected([&] {
    return R_tryCatchError(eval_as_list, &outcome, as_list_failed, &outcome);
  });
  UNPROTECT(2);
  // A method of as.list() that returns something other than a list fails the
  // conversion too: the result is indexed as a list later.
  if (outcome.failed || TYPEOF(result) != VECSXP) {
    throw Rcpp::not_compatible("could not convert using R function : as.list");
  }
  return result;
}

int as_int(SEXP x) {
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible("expecting a single value");
  switch (TYPEOF(x)) {
    case INTSXP:
      return INTEGER_ELT(x, 0);
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP: {
      SEXP converted = unwind_protected([x] { return Rf_coerceVector(x, INTSXP); });
      return INTEGER_ELT(converted, 0);
    }
    default:
      throw_not_compatible();
  }
}

void record_standard(Failure& failure, const std::exception& e) {
  failure.kind = Failure::Kind::standard;
  copy_text(failure.message, sizeof failure.message, e.what());
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  copy_text(failure.type_name, sizeof failure.type_name,
            status == 0 && demangled != nullptr ? demangled : typeid(e).name());
  std::free(demangled);
}

SEXP raise_failure(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::unwound:
      R_ContinueUnwind(failure.token);
      return R_NilValue;
    case Failure::Kind::longjump:
      Rcpp::internal::resumeJump(failure.token);
      return R_NilValue;  // not reached: the jump goes on to R
    case Failure::Kind::negative_length:
      // R's allocator raises its own error, with its own text and call.
      return Rf_allocVector(REALSXP, failure.length);
    case Failure::Kind::standard:
      stop_with(make_condition(failure.message, failure.type_name));
    case Failure::Kind::unknown:
    case Failure::Kind::none:
      break;
  }
  Rf_error("%s", "c++ exception (unknown reason)");
}

}  // namespace r
}  // namespace kelvo
