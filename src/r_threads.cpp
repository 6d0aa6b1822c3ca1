// What R needs to know about threads to choose its default count, and the
// default itself for the calls that do not want to pay for R code to find
// it.
#include "r_threads.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Asked once: the C library reads a file of the system's for it, which
// would cost a small call more than its sums.
int hardware_threads() {
  static const int n = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
  }();
  return n;
}

// The value of an environment variable; "" when it is not set.
const char* environment_text(const char* name) {
  const char* const text = std::getenv(name);
  return text == nullptr ? "" : text;
}

// A text of 1 to 9 decimal digits and nothing else, read in `value`. R
// reads more texts as numbers (blanks, signs, exponents, hexadecimal):
// those are left to it.
bool digits_value(const char* text, int& value) {
  const std::size_t n = std::strlen(text);
  if (n == 0 || n > 9) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Whether an ASCII text reads "false" in any case; `ascii` false when the
// text holds other bytes, whose case R's tolower() decides by the locale.
bool reads_false(const char* text, bool& ascii) {
  const char* const word = "false";
  bool same = std::strlen(text) == std::strlen(word);
  ascii = true;
  for (std::size_t i = 0; text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) ascii = false;
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (same && lower != word[i]) same = false;
  }
  return same;
}

}  // namespace

namespace kelvo {
namespace r {

bool thread_count(SEXP x, double& count) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || Rf_isObject(x) || XLENGTH(x) != 1) return false;
  if (TYPEOF(x) == INTSXP) {
    count = INTEGER_ELT(x, 0);  // NA is below 1
  } else {
    count = REAL_ELT(x, 0);
    if (std::isnan(count) || std::trunc(count) != count) return false;
  }
  return count >= 1 && count <= INT_MAX;
}

bool limited_threads(const double wanted, int& threads) {
  double limit = INT_MAX;
  const char* const omp = environment_text("OMP_THREAD_LIMIT");
  if (*omp != '\0') {
    int value = 0;
    if (!digits_value(omp, value)) return false;
    if (value >= 1) limit = value;  // 0 is no count, and no cap
  }
  const char* const check = environment_text("_R_CHECK_LIMIT_CORES_");
  if (*check != '\0') {
    bool ascii = true;
    const bool off = reads_false(check, ascii);
    if (!ascii) return false;
    if (!off) limit = std::fmin(limit, 2);
  }
  threads = static_cast<int>(std::fmin(wanted, limit));
  return true;
}

bool default_threads(int& threads) {
  double wanted = 0;
  SEXP option = Rf_GetOption1(Rf_install("kelvo.threads"));
  if (option != R_NilValue) {
    if (!thread_count(option, wanted)) return false;
  } else {
    const char* const env = environment_text("KELVO_NUM_THREADS");
    int value = 0;
    if (*env != '\0') {
      if (!digits_value(env, value) || value < 1) return false;
      wanted = value;
    } else {
      wanted = hardware_threads() / 2 > 1 ? hardware_threads() / 2 : 1;
    }
  }
  return limited_threads(wanted, threads);
}

}  // namespace r
}  // namespace kelvo

// The number of logical cores, at least 1.
extern "C" SEXP kelvo_hardware_threads() { return Rf_ScalarInteger(hardware_threads()); }

// The default thread count as kelvo_threads() finds it, an integer, or
// NULL where its R code is to decide (a setting it refuses, or one that it
// might read otherwise).
extern "C" SEXP kelvo_default_threads() {
  int threads = 0;
  return kelvo::r::default_threads(threads) ? Rf_ScalarInteger(threads) : R_NilValue;
}
