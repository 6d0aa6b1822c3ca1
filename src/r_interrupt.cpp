#include "r_interrupt.h"

#include <R_ext/Utils.h>

#include "r_protect.h"

namespace kelvo {
namespace r {
namespace {

// How often R is asked, at most: well below what a user notices.
constexpr auto poll_interval = std::chrono::milliseconds(20);

}  // namespace

SEXP interrupt_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

bool InterruptPoll::operator()() {
  if (interrupted_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return true;
  next_ = now + poll_interval;
  try {
    unwind_protect([] { R_CheckUserInterrupt(); }, interrupt_token());
  } catch (const unwound&) {
    interrupted_ = true;
  }
  return !interrupted_;
}

}  // namespace r
}  // namespace kelvo
