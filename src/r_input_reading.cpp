#include "r_input_reading.h"

#include <cstdio>
#include <cstring>

#include "r_errors.h"

namespace kelvo {
namespace r {
namespace {

// What a guarded R call did: plain data only, since an R error leaves the
// body by a longjmp that must find nothing to destroy on its way.
struct Guarded {
  SEXP x = nullptr;
  R_xlen_t start = 0;
  R_xlen_t n = 0;
  void* out = nullptr;
  const void* pointer = nullptr;
  bool failed = false;
  bool short_read = false;
  char message[512] = {0};
};

SEXP dataptr_body(void* data) {
  auto* g = static_cast<Guarded*>(data);
  g->pointer = DATAPTR_OR_NULL(g->x);
  return R_NilValue;
}

template <class T>
SEXP region_body(void* data) {
  auto* g = static_cast<Guarded*>(data);
  R_xlen_t got = 0;
  switch (TYPEOF(g->x)) {
    case REALSXP:
      got = REAL_GET_REGION(g->x, g->start, g->n, static_cast<double*>(g->out));
      break;
    case LGLSXP:
      got = LOGICAL_GET_REGION(g->x, g->start, g->n, static_cast<int*>(g->out));
      break;
    default:
      got = INTEGER_GET_REGION(g->x, g->start, g->n, static_cast<int*>(g->out));
  }
  g->short_read = got != g->n;
  return R_NilValue;
}

// Strings have no region reads: element by element, each of which may run
// a method.
SEXP strings_body(void* data) {
  auto* g = static_cast<Guarded*>(data);
  auto* out = static_cast<SEXP*>(g->out);
  for (R_xlen_t i = 0; i < g->n; ++i) out[i] = STRING_ELT(g->x, g->start + i);
  return R_NilValue;
}

SEXP on_error(SEXP condition, void* data) {
  auto* g = static_cast<Guarded*>(data);
  g->failed = true;
  const char* text = "";
  if (TYPEOF(condition) == VECSXP && XLENGTH(condition) > 0) {
    SEXP message = VECTOR_ELT(condition, 0);
    if (TYPEOF(message) == STRSXP && XLENGTH(message) > 0) text = CHAR(STRING_ELT(message, 0));
  }
  std::snprintf(g->message, sizeof g->message, "%s", text);
  return R_NilValue;
}

// Runs body under an error handler; any other way out of R (an interrupt,
// a restart) unwinds the C++ frames as an exception.
void run_guarded(SEXP (*body)(void*), Guarded& g) {
  unwind_protect([&] { return R_tryCatchError(body, &g, on_error, &g); });
  if (g.failed) throw unreadable_input{g.message, {}};
}

// Region reads of a vector with an element type other than the buffer's
// would reinterpret bits; callers verify types first, this makes sure.
// `body` reads the region of a vector that has no pointer to give.
template <class T>
void read_region(SEXP x, const R_xlen_t start, const R_xlen_t n, T* out, const int want,
                 SEXP (*body)(void*)) {
  if (n <= 0) return;
  if (TYPEOF(x) != want || start < 0 || start + n > XLENGTH(x)) {
    throw unreadable_input{"the vector is not of the type and length expected", {}};
  }
  if (const void* p = read_only_data(x)) {
    std::memcpy(out, static_cast<const T*>(p) + start, static_cast<std::size_t>(n) * sizeof(T));
    return;
  }
  Guarded g;
  g.x = x;
  g.start = start;
  g.n = n;
  g.out = out;
  run_guarded(body, g);
  if (g.short_read) throw unreadable_input{"R returned fewer elements than the vector holds", {}};
}

}  // namespace

const void* read_only_data(SEXP x) {
  if (!ALTREP(x)) return DATAPTR_OR_NULL(x);
  Guarded g;
  g.x = x;
  run_guarded(dataptr_body, g);
  return g.pointer;
}

void read_doubles(SEXP x, const R_xlen_t start, const R_xlen_t n, double* out) {
  read_region(x, start, n, out, REALSXP, region_body<double>);
}

void read_ints(SEXP x, const R_xlen_t start, const R_xlen_t n, int* out) {
  read_region(x, start, n, out, INTSXP, region_body<int>);
}

void read_logicals(SEXP x, const R_xlen_t start, const R_xlen_t n, int* out) {
  read_region(x, start, n, out, LGLSXP, region_body<int>);
}

void read_strings(SEXP x, const R_xlen_t start, const R_xlen_t n, SEXP* out) {
  read_region(x, start, n, out, STRSXP, strings_body);
}

const double* doubles_of(SEXP x, std::vector<double>& buffer) {
  if (TYPEOF(x) != REALSXP) throw unreadable_input{"the vector is not of type double", {}};
  if (const void* p = read_only_data(x)) return static_cast<const double*>(p);
  buffer.resize(static_cast<std::size_t>(XLENGTH(x)));
  read_doubles(x, 0, XLENGTH(x), buffer.data());
  return buffer.data();
}

SEXP plain_vector(SEXP x) {
  if (!ALTREP(x) || (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP)) return x;
  const R_xlen_t n = XLENGTH(x);
  const SEXPTYPE type = TYPEOF(x);
  kelvo::r::held copy(unwind_protect([=] { return Rf_allocVector(type, n); }));
  if (type == REALSXP) {
    read_doubles(x, 0, n, REAL(copy));
  } else {
    read_ints(x, 0, n, INTEGER(copy));
  }
  return copy;
}

}  // namespace r
}  // namespace kelvo
