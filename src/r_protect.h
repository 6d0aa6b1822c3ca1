// Protection and unwinding for the glue, on R's C API alone.
//
// R leaves a failing call by a longjmp, which would skip the destructors of
// every C++ frame in between. unwind_protect() runs R code so that such a
// jump becomes the exception `unwound` instead: the C++ frames unwind, and
// the entry point resumes the jump once they are gone (see r_errors.h).
// `held` keeps an R object alive for as long as a C++ scope needs it.
#ifndef KELVO_R_PROTECT_H
#define KELVO_R_PROTECT_H

#include <Rinternals.h>

#include <csetjmp>
#include <type_traits>

namespace kelvo {
namespace r {

// An R jump caught on its way through C++ code; R_ContinueUnwind(token)
// resumes it.
struct unwound {
  SEXP token;
};

// The continuation token of unwind_protect(), made once and kept; a jump
// that is to be resumed later than at once keeps a token of its own.
SEXP unwind_token();

// fun() with any R jump out of it turned into `unwound`. fun returns an
// SEXP or nothing.
template <class Fun>
SEXP unwind_protect(Fun&& fun, SEXP token = unwind_token()) {
  using Plain = std::remove_reference_t<Fun>;
  std::jmp_buf jump;
  if (setjmp(jump) != 0) throw unwound{token};
  SEXP result = R_UnwindProtect(
      [](void* data) -> SEXP {
        Plain& f = *static_cast<Plain*>(data);
        if constexpr (std::is_void_v<decltype(f())>) {
          f();
          return R_NilValue;
        } else {
          return f();
        }
      },
      &fun,
      [](void* data, Rboolean jumping) {
        if (jumping == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(data), 1);
      },
      &jump, token);
  SETCAR(token, R_NilValue);  // the token keeps no value alive
  return result;
}

// An R object kept from the collector while the handle lives.
class held {
 public:
  // x may be a new object that nothing protects yet: preserving it
  // allocates.
  explicit held(SEXP x = R_NilValue) : x_(preserved(x)) {}
  held(held&& other) : x_(preserved(other.x_)) {}
  held(const held&) = delete;
  held& operator=(const held&) = delete;
  held& operator=(SEXP x) {
    preserved(x);
    R_ReleaseObject(x_);
    x_ = x;
    return *this;
  }
  ~held() { R_ReleaseObject(x_); }
  operator SEXP() const { return x_; }
  SEXP get() const { return x_; }

 private:
  static SEXP preserved(SEXP x) {
    PROTECT(x);
    R_PreserveObject(x);
    UNPROTECT(1);
    return x;
  }
  SEXP x_;
};

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_PROTECT_H
