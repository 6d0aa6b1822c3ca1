#include "r_errors.h"

#include "r_interrupt.h"

#include <cstdio>

namespace kelvo {
namespace r {
namespace {

SEXP base_function(const char* name) { return Rf_findFun(Rf_install(name), R_BaseNamespace); }

}  // namespace

// sys.calls() is evaluated through evalq(, .GlobalEnv) to see the whole
// stack; its two frames are dropped again.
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

namespace {

// stop() of list(message, call) of class "kelvo_error".
[[noreturn]] void stop_kelvo(const char* message) {
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
  SET_VECTOR_ELT(condition, 1, calling_function_call());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(classes, 0, Rf_mkChar("kelvo_error"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  SEXP expr = PROTECT(Rf_lang2(base_function("stop"), condition));
  Rf_eval(expr, R_GlobalEnv);
  UNPROTECT(4);
  Rf_error("unreachable");  // stop() never returns
}

}  // namespace

SEXP unwind_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

void refuse(const char* argument, const std::string& what) {
  throw user_error{std::string("`") + argument + "` " + what};
}

void record(Failure& failure, const Failure::Kind kind, const char* message) {
  failure.kind = kind;
  std::snprintf(failure.message, sizeof failure.message, "%s", message == nullptr ? "" : message);
}

void raise(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::user:
      stop_kelvo(failure.message);
    case Failure::Kind::jump:
      R_ContinueUnwind(failure.token);
      break;
    case Failure::Kind::interrupt:
      R_ContinueUnwind(interrupt_token());
      break;
    case Failure::Kind::negative_length:
      // R's allocator raises its own error, with its own text.
      Rf_allocVector(REALSXP, failure.length);
      break;
    case Failure::Kind::standard:
      Rf_error("%s", failure.message);
    case Failure::Kind::unknown:
    case Failure::Kind::none:
      break;
  }
  Rf_error("%s", "c++ exception (unknown reason)");
}

}  // namespace r
}  // namespace kelvo
