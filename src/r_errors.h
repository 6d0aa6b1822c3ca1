// The one way a mistake found in the glue reaches the user.
//
// A check throws `user_error` with the whole message, written where the
// check is. Every entry point runs its body through guarded(): once every
// C++ frame of the body has unwound, the message is raised as an R error of
// class "kelvo_error" with the call of the R function that made the .Call.
// R jumps caught by unwind_protect() resume, and an interrupt seen by a
// kernel's poll is raised.
#ifndef KELVO_R_ERRORS_H
#define KELVO_R_ERRORS_H

#include <exception>
#include <string>
#include <utility>

#include "r_protect.h"

namespace kelvo {
namespace r {

struct user_error {
  std::string message;
};

// Throws the user_error "`argument` what".
[[noreturn]] void refuse(const char* argument, const std::string& what);

// R's allocator is to be asked for a negative length: it raises its own
// error for that length once the frames are gone.
struct negative_length {
  R_xlen_t length;
};

// An interrupt that a kernel's poll caught (see r_interrupt.h).
struct interrupted {};

// The call of the innermost R function running, the one that made the
// .Call; NULL from top level.
SEXP calling_function_call();

// What a body left behind, in plain storage: nothing needs a destructor
// once R has been asked to jump.
struct Failure {
  enum class Kind { none, user, jump, interrupt, negative_length, standard, unknown };
  Kind kind = Kind::none;
  SEXP token = nullptr;
  R_xlen_t length = 0;
  char message[4096] = {0};
};

void record(Failure& failure, Failure::Kind kind, const char* message);

// Raises what `failure` stands for; never returns.
[[noreturn]] void raise(const Failure& failure);

template <class Body>
SEXP guarded(Body&& body) {
  Failure failure;
  try {
    return std::forward<Body>(body)();
  } catch (const user_error& e) {
    record(failure, Failure::Kind::user, e.message.c_str());
  } catch (const unwound& e) {
    failure.kind = Failure::Kind::jump;
    failure.token = e.token;
  } catch (const interrupted&) {
    failure.kind = Failure::Kind::interrupt;
  } catch (const negative_length& e) {
    failure.kind = Failure::Kind::negative_length;
    failure.length = e.length;
  } catch (const std::exception& e) {
    record(failure, Failure::Kind::standard, e.what());
  } catch (...) {
    failure.kind = Failure::Kind::unknown;
  }
  raise(failure);
}

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_ERRORS_H
