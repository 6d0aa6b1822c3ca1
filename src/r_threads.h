// The default thread count and its caps, as kelvo_threads() and the R
// checks of `threads` find them, without calling into R code.
#ifndef KELVO_R_THREADS_H
#define KELVO_R_THREADS_H

#include <Rinternals.h>

namespace kelvo {
namespace r {

// Whether x is a thread count as the R functions accept one (a plain
// number, whole, 1 to 2^31 - 1), and then its value in `count`.
bool thread_count(SEXP x, double& count);

// `wanted` (a thread count) capped by OMP_THREAD_LIMIT and
// _R_CHECK_LIMIT_CORES_. False when one of them holds anything the R code
// might read otherwise than this code does: the R code decides then.
bool limited_threads(double wanted, int& threads);

// The default of kelvo_threads(), capped; false where its R code would
// raise an error or read a setting otherwise (then it is to decide).
// Reads the environment: R's main thread only.
bool default_threads(int& threads);

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_THREADS_H
