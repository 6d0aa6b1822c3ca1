#include "r_errors.h"

#include "r_interrupt.h"

#include <cstdio>

namespace kelvo {
namespace r {
namespace {

char pending_warning[1024] = {0};

SEXP base_function(const char* name) { return Rf_findFun(Rf_install(name), R_BaseNamespace); }

// The call of the innermost R function running, the one that made the
// .Call; NULL from top level. sys.calls() is evaluated through evalq(,
// .GlobalEnv) to see the whole stack; its two frames are dropped again.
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

// list(message, call) of class c(<kind>, <base>, "condition"), signalled by
// stop() or warning().
void signal(const char* function, const char* message, const char* kind, const char* base) {
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
  SET_VECTOR_ELT(condition, 1, calling_function_call());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(classes, 0, Rf_mkChar(kind));
  SET_STRING_ELT(classes, 1, Rf_mkChar(base));
  SET_STRING_ELT(classes, 2, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  SEXP expr = PROTECT(Rf_lang2(base_function(function), condition));
  Rf_eval(expr, R_GlobalEnv);
  UNPROTECT(4);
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

void note_warning(const char* message) { std::snprintf(pending_warning, sizeof pending_warning, "%s", message); }

void record(Failure& failure, const Failure::Kind kind, const char* message) {
  failure.kind = kind;
  std::snprintf(failure.message, sizeof failure.message, "%s", message == nullptr ? "" : message);
}

SEXP finish(SEXP result) {
  if (pending_warning[0] == '\0') return result;
  char message[sizeof pending_warning];
  std::snprintf(message, sizeof message, "%s", pending_warning);
  pending_warning[0] = '\0';
  PROTECT(result);
  // A warning turned into an error (options(warn = 2)) leaves by a jump.
  unwind_protect([&] { signal("warning", message, "kelvo_warning", "warning"); });
  UNPROTECT(1);
  return result;
}

void raise(const Failure& failure) {
  pending_warning[0] = '\0';
  switch (failure.kind) {
    case Failure::Kind::user:
      signal("stop", failure.message, "kelvo_error", "error");
      break;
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
