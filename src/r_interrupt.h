// The interrupt hook that long kernels call between chunks of work.
//
// A kernel runs a `bool keep_going()` hook on the thread that called it, that
// is R's thread; this is that hook. It asks R whether the user pressed
// Ctrl-C, at most every few milliseconds (a clock read costs far less than
// R's check). R's check runs under unwind_protect(), so a pending interrupt
// ends only that check instead of jumping over the kernel's frames: the
// kernel then stops, joins its threads and frees its memory, and the caller
// throws `interrupted`, which resumes the interrupt once the frames are gone.
#ifndef KELVO_R_INTERRUPT_H
#define KELVO_R_INTERRUPT_H

#include <Rinternals.h>

#include <chrono>

namespace kelvo {
namespace r {

// The token that holds the interrupt caught last, until it is resumed.
SEXP interrupt_token();

class InterruptPoll {
 public:
  // True while no interrupt is pending; false from the first one on.
  bool operator()();

 private:
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
  bool interrupted_ = false;
};

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_INTERRUPT_H
