#include "r_interrupt.h"

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

namespace kelvo {
namespace r {
namespace {

// How often R is asked, at most: well below what a user notices.
constexpr auto poll_interval = std::chrono::milliseconds(20);

void check_interrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

bool InterruptPoll::operator()() {
  if (interrupted_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return true;
  next_ = now + poll_interval;
  interrupted_ = R_ToplevelExec(check_interrupt, nullptr) == FALSE;
  return !interrupted_;
}

}  // namespace r
}  // namespace kelvo
