// Reading the vectors an R caller hands in without changing them.
//
// An R vector may be an ALTREP object: a compact sequence, a wrapper with
// sorted/no-NA metadata, a memory-mapped file, or a class of a package's
// own. Asking such an object for a writable data pointer expands a compact
// sequence in place, drops a wrapper's metadata and duplicates a shared
// payload, and its methods may raise an R error. So inputs are read only:
// through a read-only pointer where R hands one out without work, else by
// region reads into buffers of our own. Every R call that might fail runs
// under a handler, so that no R error jumps over a C++ frame: what R cannot
// read becomes an `unreadable_input` exception, raised after R is done.
#ifndef KELVO_R_INPUT_READING_H
#define KELVO_R_INPUT_READING_H

#include <Rinternals.h>

#include <string>
#include <vector>

namespace kelvo {
namespace r {

// R could not hand out the data of an argument; `message` is R's text.
struct unreadable_input {
  std::string message;
  std::string argument;  // filled in by naming_argument()
};

// Runs fun; an unreadable_input that escapes it is about `argument`.
template <class Fun>
auto naming_argument(const char* argument, Fun&& fun) -> decltype(fun()) {
  try {
    return fun();
  } catch (unreadable_input& e) {
    if (e.argument.empty()) e.argument = argument;
    throw;
  }
}

// The data of a double or integer vector as a read-only pointer, or NULL
// when R has none to give without materialising the object. A plain vector
// always has one.
const void* read_only_data(SEXP x);

// Copies elements start .. start + n - 1 of a double (or integer) vector
// into `out`, from the read-only pointer when there is one.
void read_doubles(SEXP x, R_xlen_t start, R_xlen_t n, double* out);
void read_ints(SEXP x, R_xlen_t start, R_xlen_t n, int* out);
void read_logicals(SEXP x, R_xlen_t start, R_xlen_t n, int* out);
// The same for a character vector's strings. The strings stay R's: they
// live as long as x holds them.
void read_strings(SEXP x, R_xlen_t start, R_xlen_t n, SEXP* out);

// The whole of a double vector: a pointer into the object itself where R
// has one, else into `buffer`, which is filled for the purpose.
const double* doubles_of(SEXP x, std::vector<double>& buffer);

// A vector that may be given to a handle that asks for a writable pointer
// (as Rcpp's handles do): x itself when it is a plain vector, else a plain
// copy of its elements, unprotected.
SEXP plain_vector(SEXP x);

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_INPUT_READING_H
