// What R needs to know about threads to choose its default count.
#include <Rinternals.h>

#include <thread>

// The number of logical cores, at least 1.
extern "C" SEXP kelvo_hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return Rf_ScalarInteger(n == 0 ? 1 : static_cast<int>(n));
}
