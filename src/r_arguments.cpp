#include "r_arguments.h"

namespace kelvo {
namespace r {

void refuse(const char* argument, const std::string& what) {
  throw refused{std::string("`") + argument + "` " + what};
}

SEXP refusal_value(const std::string& message) {
  return unwind_protected([&] {
    SEXP value = PROTECT(Rf_mkString(message.c_str()));
    Rf_setAttrib(value, R_ClassSymbol, Rf_mkString("kelvo_refusal"));
    UNPROTECT(1);
    return value;
  });
}

std::string unreadable_text(const unreadable_input& e) {
  return "`" + e.argument + "` cannot be read: " + e.message;
}

int threads_argument(SEXP threads) {
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER_ELT(threads, 0) < 1) {
    refuse("threads", "must be a whole number of at least 1.");
  }
  return INTEGER_ELT(threads, 0);
}

}  // namespace r
}  // namespace kelvo
