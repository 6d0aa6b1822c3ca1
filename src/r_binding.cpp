// BTFft, its .Call entry point kelvo_BTFft, and what that entry point needs
// of the bridge library: argument conversion with Rcpp's rules and texts,
// and the path by which a failure becomes an R error.
//
// The entry point runs its body through call_guarded(): the body works with
// Rcpp handles and throws; call_guarded() lets every C++ object go out of
// scope first (so every protected object is released and the random-number
// scope is closed), and only then raises the R condition, which leaves the
// call by a longjmp.
//
// BTFft reports exactly the failure that a grid-point-by-block loop would
// meet first (that loop tests, for every interior point and every block in
// order: the block's type, its element 0, the grid point, and its element 1
// once the point reaches the lower bound). It reads each block once, in the
// order in which that loop first touches it, and then hands the bounds to
// the expansion kernel.
#include <Rcpp.h>
#include <Rversion.h>
#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "block_expansion.h"
#include "r_input_reading.h"
#include "r_errors.h"

namespace kelvo {
namespace r {

// Runs an R API call that may raise an R error (allocation, coercion with a
// warning turned into an error) so that the error unwinds C++ frames as an
// exception instead of jumping over them.
template <class Fun>
SEXP unwind_protected(Fun&& fun) {
  return Rcpp::unwindProtect([&fun]() -> SEXP { return fun(); });
}

// What a body that failed left behind, kept in plain storage so that nothing
// needs a destructor once the R error is raised.
struct BridgeFailure {
  enum class Kind { none, longjump, unwound, negative_length, standard, unknown };
  Kind kind = Kind::none;
  SEXP token = nullptr;
  R_xlen_t length = 0;
  char message[1024] = {0};
  char type_name[256] = {0};
};

namespace {

// Functions are taken from the base namespace as objects, so that nothing a
// user binds in the global environment under the same name is called.
SEXP base_function(const char* name) {
  return Rf_findFun(Rf_install(name), R_BaseNamespace);
}

// Copies at most size - 1 characters and always terminates.
void copy_text(char* to, const std::size_t size, const char* from) {
  std::snprintf(to, size, "%s", from == nullptr ? "" : from);
}

SEXP make_condition(const char* message, const char* type_name) {
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
  SET_VECTOR_ELT(condition, 1, calling_function_call());
  SET_VECTOR_ELT(condition, 2, R_NilValue);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar(type_name));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  UNPROTECT(3);
  return condition;
}

[[noreturn]] void stop_with(SEXP condition) {
  PROTECT(condition);
  SEXP expr = PROTECT(Rf_lang2(base_function("stop"), condition));
  Rf_eval(expr, R_GlobalEnv);
  UNPROTECT(2);
  Rf_error("unreachable");  // stop() never returns
}

// Whether an R error ended as.list().
struct ListOutcome {
  SEXP call;
  bool failed = false;
};

SEXP eval_as_list(void* data) {
  auto* outcome = static_cast<ListOutcome*>(data);
  return Rf_eval(outcome->call, R_GlobalEnv);
}

SEXP as_list_failed(SEXP, void* data) {
  static_cast<ListOutcome*>(data)->failed = true;
  return R_NilValue;
}

// R's as.list() for an environment forces its promises and calls its
// active bindings, which runs whatever code they hold. An environment whose
// class has an as.list() method of its own is left to that method.
SEXP lookup_method_body(void* data) {
  return Rf_eval(static_cast<SEXP>(data), R_GlobalEnv);
}

SEXP lookup_method_failed(SEXP, void*) { return R_NilValue; }

bool has_own_as_list_method(SEXP env) {
  if (!Rf_isObject(env)) return false;
  SEXP classes = Rf_getAttrib(env, R_ClassSymbol);
  SEXP utils = unwind_protected([] { return R_FindNamespace(Rf_mkString("utils")); });
  SEXP get_method = Rf_findFun(Rf_install("getS3method"), utils);
  for (R_xlen_t i = 0; i < XLENGTH(classes); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(classes, i)), "environment") == 0) continue;
    SEXP call = PROTECT(Rf_lang4(get_method, Rf_mkString("as.list"), Rf_ScalarString(STRING_ELT(classes, i)),
                                 Rf_ScalarLogical(TRUE)));
    SET_TAG(CDR(CDR(CDR(call))), Rf_install("optional"));
    SEXP method = unwind_protected([call] {
      return R_tryCatchError(lookup_method_body, call, lookup_method_failed, nullptr);
    });
    UNPROTECT(1);
    if (!Rf_isNull(method)) return true;
  }
  return false;
}

// A binding that as.list() would have to evaluate: a promise not yet
// forced, or an active binding. R before 4.6 has no way to tell a promise
// from a value without forcing it: there every binding that substitute()
// shows as a call or a symbol (an expression that may be a promise's) counts.
#if R_VERSION >= R_Version(4, 6, 0)
bool unevaluated_binding(SEXP sym, SEXP env) {
  const R_BindingType type = R_GetBindingType(sym, env);
  return type == R_BindingTypeDelayed || type == R_BindingTypeActive;
}
#else
bool unevaluated_binding(SEXP sym, SEXP env) {
  if (R_BindingIsActive(sym, env)) return true;
  SEXP expr = PROTECT(Rf_lang2(base_function("substitute"), sym));
  SEXP shown = unwind_protected([&] { return Rf_eval(expr, env); });
  UNPROTECT(1);
  return TYPEOF(shown) == LANGSXP || TYPEOF(shown) == SYMSXP;
}
#endif

bool holds_unevaluated(SEXP env) {
  SEXP names = PROTECT(unwind_protected([env] { return R_lsInternal3(env, FALSE, FALSE); }));
  bool found = false;
  for (R_xlen_t i = 0; i < XLENGTH(names) && !found; ++i) {
    found = unevaluated_binding(Rf_installChar(STRING_ELT(names, i)), env);
  }
  UNPROTECT(1);
  return found;
}

}  // namespace

[[noreturn]] void throw_index_out_of_bounds() {
  throw Rcpp::index_out_of_bounds("index out of bounds");
}

[[noreturn]] void throw_not_compatible() {
  throw Rcpp::not_compatible("not compatible with requested type");
}

SEXP as_double_vector(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP:
      return x;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return unwind_protected([x] { return Rf_coerceVector(x, REALSXP); });
    default:
      throw_not_compatible();
  }
}

SEXP as_list(SEXP x) {
  if (TYPEOF(x) == VECSXP) return x;
  if (TYPEOF(x) == ENVSXP && !has_own_as_list_method(x) && holds_unevaluated(x)) {
    throw Rcpp::not_compatible("could not convert using R function : as.list");
  }
  // as.list(quote(<value>)): the value is passed as data, so that a call or
  // a symbol is converted, never evaluated.
  ListOutcome outcome;
  SEXP quoted = PROTECT(Rf_lang2(base_function("quote"), x));
  outcome.call = PROTECT(Rf_lang2(base_function("as.list"), quoted));
  // Errors come back through the handler; any other way out of the method
  // (an interrupt, a warning handler or a restart of the caller's) unwinds
  // the C++ frames as an exception, so that everything is released, and
  // then goes on to R.
  SEXP result = unwind_protected([&] {
    return R_tryCatchError(eval_as_list, &outcome, as_list_failed, &outcome);
  });
  UNPROTECT(2);
  // A method of as.list() that returns something other than a list fails the
  // conversion too: the result is indexed as a list later.
  if (outcome.failed || TYPEOF(result) != VECSXP) {
    throw Rcpp::not_compatible("could not convert using R function : as.list");
  }
  return result;
}

int as_int(SEXP x) {
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible("expecting a single value");
  switch (TYPEOF(x)) {
    case INTSXP:
      return INTEGER_ELT(x, 0);
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP: {
      SEXP converted = unwind_protected([x] { return Rf_coerceVector(x, INTSXP); });
      return INTEGER_ELT(converted, 0);
    }
    default:
      throw_not_compatible();
  }
}

void record_standard(BridgeFailure& failure, const std::exception& e) {
  failure.kind = BridgeFailure::Kind::standard;
  copy_text(failure.message, sizeof failure.message, e.what());
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  copy_text(failure.type_name, sizeof failure.type_name,
            status == 0 && demangled != nullptr ? demangled : typeid(e).name());
  std::free(demangled);
}

SEXP raise_failure(const BridgeFailure& failure) {
  switch (failure.kind) {
    case BridgeFailure::Kind::unwound:
      R_ContinueUnwind(failure.token);
      return R_NilValue;
    case BridgeFailure::Kind::longjump:
      Rcpp::internal::resumeJump(failure.token);
      return R_NilValue;  // not reached: the jump goes on to R
    case BridgeFailure::Kind::negative_length:
      // R's allocator raises its own error, with its own text and call.
      return Rf_allocVector(REALSXP, failure.length);
    case BridgeFailure::Kind::standard:
      stop_with(make_condition(failure.message, failure.type_name));
    case BridgeFailure::Kind::unknown:
    case BridgeFailure::Kind::none:
      break;
  }
  Rf_error("%s", "c++ exception (unknown reason)");
}

// Runs the body of the entry point; a failure is raised once every C++
// object of the body is gone.
template <class Body>
SEXP call_guarded(Body&& body) {
  BridgeFailure failure;
  try {
    return std::forward<Body>(body)();
  } catch (const unwound& e) {
    failure.kind = BridgeFailure::Kind::unwound;
    failure.token = e.token;
  } catch (const Rcpp::LongjumpException& e) {
    failure.kind = BridgeFailure::Kind::longjump;
    failure.token = e.token;
  } catch (const negative_length& e) {
    failure.kind = BridgeFailure::Kind::negative_length;
    failure.length = e.length;
  } catch (const std::exception& e) {
    record_standard(failure, e);
  } catch (...) {
    failure.kind = BridgeFailure::Kind::unknown;
  }
  return raise_failure(failure);
}


}  // namespace r
}  // namespace kelvo

namespace {

using kelvo::r::throw_index_out_of_bounds;

struct BlockBounds {
  std::vector<double> lower;
  std::vector<double> upper;  // NaN for a block without element 1
};

// Element 0 and, when present, element 1 of a block read as doubles.
struct BlockEnds {
  R_xlen_t length;
  double lower;
  double upper;
};

BlockEnds read_block(SEXP element) {
  // A double vector is read in place: it belongs to the list, which is
  // protected, so no handle (and no protection) is needed for it.
  if (TYPEOF(element) == REALSXP) {
    const R_xlen_t n = XLENGTH(element);
    if (n == 0) throw_index_out_of_bounds();
    double ends[2] = {0.0, std::nan("")};
    kelvo::r::read_doubles(element, 0, n >= 2 ? 2 : 1, ends);
    return {n, ends[0], ends[1]};
  }
  const Rcpp::NumericVector bounds(kelvo::r::as_double_vector(element));
  const R_xlen_t n = bounds.size();
  if (n == 0) throw_index_out_of_bounds();
  return {n, REAL_ELT(bounds, 0), n >= 2 ? REAL_ELT(bounds, 1) : std::nan("")};
}

BlockEnds readable_block(SEXP element) {
  try {
    return read_block(element);
  } catch (const kelvo::r::unreadable_input&) {
    kelvo::r::throw_not_compatible();
  }
}

// Reads every block, raising the first failure of the loop's order. Only
// called when the loop runs (n_grid >= 3, 1 <= n_blocks).
BlockBounds read_blocks(const int n_blocks, const int n_grid, const Rcpp::List& block_bounds,
                        const Rcpp::NumericVector& grid) {
  const R_xlen_t n_listed = block_bounds.size();
  const R_xlen_t n_points = grid.size();
  const auto n = static_cast<std::size_t>(n_blocks);
  BlockBounds blocks{std::vector<double>(n), std::vector<double>(n)};

  // The first interior point meets every block for the first time: a block
  // that is missing, of the wrong type or empty fails here, in list order.
  double first_point = 0.0;
  bool any_short_block = false;
  double lowest_short_block = std::numeric_limits<double>::infinity();
  for (int j = 0; j < n_blocks; ++j) {
    if (j >= n_listed) throw_index_out_of_bounds();
    const BlockEnds ends = readable_block(VECTOR_ELT(block_bounds, j));
    if (j == 0) {
      if (n_points < 2) throw_index_out_of_bounds();
      first_point = REAL_ELT(grid, 1);
    }
    const auto jj = static_cast<std::size_t>(j);
    blocks.lower[jj] = ends.lower;
    blocks.upper[jj] = ends.upper;
    if (ends.length < 2) {
      if (first_point >= ends.lower) throw_index_out_of_bounds();
      // A NaN lower bound is never reached, so it never fails.
      if (!std::isnan(ends.lower)) {
        any_short_block = true;
        if (ends.lower < lowest_short_block) lowest_short_block = ends.lower;
      }
    }
  }

  // Every later failure is an index out of bounds: a grid shorter than the
  // interior points, or a point that reaches the lower bound of a block that
  // has no upper bound.
  if (n_grid - 2 >= 2) {
    if (n_points < static_cast<R_xlen_t>(n_grid) - 1) throw_index_out_of_bounds();
    const double* const x = REAL(grid);
    for (int i = 2; any_short_block && i <= n_grid - 2; ++i) {
      if (x[i] >= lowest_short_block) throw_index_out_of_bounds();
    }
  }
  return blocks;
}

// A double vector that R cannot read fails its conversion as one of a type
// that cannot be read as doubles.
SEXP readable(SEXP x) {
  const Rcpp::RObject held(x);
  try {
    return kelvo::r::plain_vector(x);
  } catch (const kelvo::r::unreadable_input&) {
    kelvo::r::throw_not_compatible();
  }
}

}  // namespace

Rcpp::NumericVector BTFft(const int n_blocks, const int n_grid, Rcpp::List block_bounds,
                          Rcpp::NumericVector grid, Rcpp::NumericVector block_values) {
  if (n_grid < 0) throw kelvo::r::negative_length{n_grid};
  Rcpp::NumericVector grid_values(kelvo::r::unwind_protected(
      [n_grid] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n_grid)); }));
  const R_xlen_t n_values = block_values.size();
  if (n_grid == 0 || n_values == 0) throw_index_out_of_bounds();
  if (n_blocks <= 0 || n_blocks > n_values) throw_index_out_of_bounds();

  // With only the two end points no block and no grid point is read.
  const BlockBounds blocks = n_grid >= 3 ? read_blocks(n_blocks, n_grid, block_bounds, grid)
                                         : BlockBounds{};
  kelvo::expand_blocks(n_grid >= 3 ? REAL(grid) : nullptr, n_grid, blocks.lower.data(),
                       blocks.upper.data(), REAL(block_values), n_blocks, REAL(grid_values));
  return grid_values;
}

extern "C" SEXP kelvo_BTFft(SEXP n_blocks, SEXP n_grid, SEXP block_bounds, SEXP grid,
                            SEXP block_values) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    // Declared before the scope, so that the result stays protected while
    // the scope closes.
    Rcpp::RObject result;
    {
      const Rcpp::RNGScope rng_scope;
      // Converted from the last argument to the first.
      // A handle asks for a writable pointer, which would expand or alter
      // an ALTREP argument in place: such an argument is handed over as a
      // plain copy of its elements.
      const Rcpp::NumericVector values(readable(kelvo::r::as_double_vector(block_values)));
      const Rcpp::NumericVector points(readable(kelvo::r::as_double_vector(grid)));
      const Rcpp::List bounds(kelvo::r::as_list(block_bounds));
      const int grid_size = kelvo::r::as_int(n_grid);
      const int block_count = kelvo::r::as_int(n_blocks);
      result = BTFft(block_count, grid_size, bounds, points, values);
    }
    return result;
  });
}
