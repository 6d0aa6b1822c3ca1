// The .Call entry points that spread block values onto grid points:
// kelvo_plain_blocks_to_grid() behind blocks_to_grid(), with the
// arguments as values, every one checked here once; and
// kelvo_blocks_to_grid(), on bounds already split into double vectors.
//
// The bounds are a two-column numeric matrix, a data frame of two numeric
// columns, or a plain list of c(lower, upper) pairs. Numbers are read as
// as.double() gives them: integers and ALTREP objects (a grid from sort()
// is an ALTREP wrapper) are copied out by region reads, which expand
// nothing, and what is tested is what is used. The texts that depend on
// how R prints a value (a type, a number, a wrong grid point) are worded by
// the package's R helpers; the checks are all here.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "block_expansion.h"
#include "cell_rule.h"
#include "r_arguments.h"
#include "r_input_reading.h"

namespace {

using kelvo::r::count_text;
using kelvo::r::naming_argument;
using kelvo::r::refuse;
using kelvo::r::unwind_protect;

constexpr R_xlen_t most_elements = std::numeric_limits<int>::max();

// fun(quote(x)), a function of the package's namespace, in R: x is the
// value itself, even a call or a symbol.
SEXP package_call(const char* fun, SEXP x) {
  return unwind_protect([fun, x] {
    PROTECT(x);
    SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("kelvo"))));
    SEXP call = PROTECT(Rf_lang2(Rf_install(fun), PROTECT(Rf_lang2(Rf_install("quote"), x))));
    SEXP out = Rf_eval(call, ns);
    UNPROTECT(5);
    return out;
  });
}

// The text an R helper gives for x.
std::string package_text(const char* fun, SEXP x) {
  SEXP text = package_call(fun, x);
  return std::string(CHAR(STRING_ELT(text, 0)));
}

// A message that ends "..., not <what x is>.".
std::string type_text(SEXP x) { return package_text("type_text", x); }

// Numbers stored as doubles or integers that R calls numeric: a class may
// deny it (Date, difftime), so an object is asked.
bool plain_numeric(SEXP x) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) return false;
  if (!Rf_isObject(x)) return true;
  return Rf_asLogical(package_call("is_plain_numeric", x)) == TRUE;
}

R_xlen_t dim_count(SEXP x) { return Rf_xlength(Rf_getAttrib(x, R_DimSymbol)); }

// The elements of numbers as as.double() gives them: the object's own where
// R holds them as doubles itself, else read into `buffer`.
const double* doubles(SEXP x, std::vector<double>& buffer, const char* argument) {
  return naming_argument(argument, [&]() -> const double* {
    if (TYPEOF(x) == REALSXP) return kelvo::r::doubles_of(x, buffer);
    const R_xlen_t n = XLENGTH(x);
    std::vector<int> ints(static_cast<std::size_t>(n));
    kelvo::r::read_ints(x, 0, n, ints.data());
    buffer.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < ints.size(); ++i) {
      buffer[i] = ints[i] == NA_INTEGER ? NA_REAL : static_cast<double>(ints[i]);
    }
    return buffer.data();
  });
}

struct Bounds {
  const double* lower = nullptr;
  const double* upper = nullptr;
  R_xlen_t n = 0;
  std::vector<double> lower_buffer, upper_buffer;
};

void column_bounds(SEXP bounds, Bounds& out) {
  const R_xlen_t n_cols = XLENGTH(bounds);
  bool numeric = true;
  for (R_xlen_t j = 0; j < n_cols && numeric; ++j) {
    SEXP col = VECTOR_ELT(bounds, j);
    numeric = plain_numeric(col) && Rf_getAttrib(col, R_DimSymbol) == R_NilValue;
  }
  if (n_cols != 2 || !numeric) {
    refuse("bounds", "must have two numeric columns (lower, upper), not " +
                         (n_cols != 2 ? count_text(n_cols) : std::string("a non-numeric one")) + ".");
  }
  // Compact row names are handed out expanded (or as an ALTREP range).
  out.n = Rf_xlength(unwind_protect([bounds] { return Rf_getAttrib(bounds, R_RowNamesSymbol); }));
  for (R_xlen_t j = 0; j < 2; ++j) {
    const R_xlen_t held = XLENGTH(VECTOR_ELT(bounds, j));
    if (held != out.n) {
      refuse("bounds", "has " + count_text(out.n) + " rows, but its column " + count_text(j + 1) +
                           " holds " + count_text(held) + " values.");
    }
  }
  out.lower = doubles(VECTOR_ELT(bounds, 0), out.lower_buffer, "bounds");
  out.upper = doubles(VECTOR_ELT(bounds, 1), out.upper_buffer, "bounds");
}

void listed_bounds(SEXP bounds, Bounds& out) {
  out.n = XLENGTH(bounds);
  for (R_xlen_t j = 0; j < out.n; ++j) {
    SEXP b = VECTOR_ELT(bounds, j);
    const bool numeric = plain_numeric(b);
    if (numeric && XLENGTH(b) == 2) continue;
    refuse("bounds", "must hold numeric vectors c(lower, upper); bounds[[" + count_text(j + 1) + "]] is " +
                         (numeric ? "of length " + count_text(XLENGTH(b)) : type_text(b)) + ".");
  }
  out.lower_buffer.resize(static_cast<std::size_t>(out.n));
  out.upper_buffer.resize(static_cast<std::size_t>(out.n));
  std::vector<double> ends;
  for (R_xlen_t j = 0; j < out.n; ++j) {
    const double* both = doubles(VECTOR_ELT(bounds, j), ends, "bounds");
    out.lower_buffer[static_cast<std::size_t>(j)] = both[0];
    out.upper_buffer[static_cast<std::size_t>(j)] = both[1];
  }
  out.lower = out.lower_buffer.data();
  out.upper = out.upper_buffer.data();
}

double dim_at(SEXP dim, const R_xlen_t k) {
  if (TYPEOF(dim) == REALSXP) return REAL(dim)[k];
  return INTEGER(dim)[k] == NA_INTEGER ? NA_REAL : INTEGER(dim)[k];
}

[[noreturn]] void refuse_shape(const std::string& what) {
  refuse("bounds", "must be a two-column numeric matrix or data frame, or a list of c(lower, upper) "
                   "vectors, not " + what + ".");
}

// A two-column matrix whose "dim" fits the data it shapes, else a refusal.
void matrix_bounds(SEXP bounds, Bounds& out) {
  SEXP dim = Rf_getAttrib(bounds, R_DimSymbol);
  bool fits = TYPEOF(dim) == INTSXP || TYPEOF(dim) == REALSXP;
  double product = 1;
  for (R_xlen_t k = 0; fits && k < 2; ++k) {
    fits = !std::isnan(dim_at(dim, k)) && dim_at(dim, k) >= 0;
    product *= dim_at(dim, k);
  }
  if (!fits || product != static_cast<double>(XLENGTH(bounds))) {
    refuse("bounds", "has a \"dim\" attribute (" + package_text("dim_text", dim) +
                         ") that does not fit the " + count_text(XLENGTH(bounds)) + " values it holds.");
  }
  if (dim_at(dim, 1) != 2) {
    refuse_shape("a matrix with " + count_text(static_cast<R_xlen_t>(dim_at(dim, 1))) + " columns");
  }
  out.n = XLENGTH(bounds) / 2;
  out.lower = doubles(bounds, out.lower_buffer, "bounds");
  out.upper = out.lower + out.n;
}

void read_bounds(SEXP bounds, Bounds& out) {
  if (Rf_inherits(bounds, "data.frame") && TYPEOF(bounds) == VECSXP) {
    column_bounds(bounds, out);
  } else if (TYPEOF(bounds) == VECSXP && dim_count(bounds) <= 1 && !Rf_isObject(bounds)) {
    listed_bounds(bounds, out);
  } else if (plain_numeric(bounds) && dim_count(bounds) == 2) {
    matrix_bounds(bounds, out);
  } else {
    refuse_shape(plain_numeric(bounds) ? "a vector" : type_text(bounds));
  }
  if (out.n == 0) refuse("bounds", "must describe at least one block.");
  if (out.n > most_elements) refuse("bounds", "must describe fewer than 2^31 blocks.");
  for (const double* side : {out.lower, out.upper}) {
    for (R_xlen_t j = 0; j < out.n; ++j) {
      if (std::isnan(side[j])) {
        refuse("bounds", "must not contain NA or NaN; block " + count_text(j + 1) + " has one.");
      }
    }
  }
}

// The points of a numeric grid in non-decreasing order without NaN.
const double* grid_points(SEXP grid, std::vector<double>& buffer) {
  if (!plain_numeric(grid) || dim_count(grid) > 1) {
    refuse("grid", "must be a numeric vector, not " + type_text(grid) + ".");
  }
  if (XLENGTH(grid) > most_elements) refuse("grid", "must have fewer than 2^31 points.");
  const double* points = doubles(grid, buffer, "grid");
  if (!kelvo::is_sorted_without_nan(points, static_cast<int>(XLENGTH(grid)))) {
    const kelvo::r::held copy(unwind_protect([grid] { return Rf_allocVector(REALSXP, XLENGTH(grid)); }));
    std::copy(points, points + XLENGTH(grid), REAL(copy));
    throw kelvo::r::user_error{package_text("grid_problem", copy)};
  }
  return points;
}

}  // namespace

// bounds, values, grid: blocks_to_grid()'s arguments. Returns the value of
// every grid point.
extern "C" SEXP kelvo_plain_blocks_to_grid(SEXP bounds_arg, SEXP values, SEXP grid) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    Bounds bounds;
    read_bounds(bounds_arg, bounds);
    if (!plain_numeric(values) || dim_count(values) > 1) {
      refuse("values", "must be a numeric vector, not " + type_text(values) + ".");
    }
    if (XLENGTH(values) != bounds.n) {
      refuse("values", "must have one value per block of `bounds` (" + count_text(bounds.n) + "), not " +
                           package_text("number_text", Rf_ScalarReal(static_cast<double>(XLENGTH(values)))) +
                           ".");
    }
    std::vector<double> grid_buffer, values_buffer;
    const double* const points = grid_points(grid, grid_buffer);
    const auto n_grid = static_cast<int>(XLENGTH(grid));
    const kelvo::r::held out(unwind_protect([n_grid] { return Rf_allocVector(REALSXP, n_grid); }));
    if (n_grid == 0) return out;
    const double* const block_values = doubles(values, values_buffer, "values");
    kelvo::expand_blocks(points, n_grid, bounds.lower, bounds.upper, block_values, static_cast<int>(bounds.n),
                         REAL(out));
    return out;
  });
}

// grid: a double vector of at least one point; lower, upper: the bounds as
// two double vectors, or one two-column double matrix in `lower` with
// `upper` NULL; values: a double vector with one value per block.
extern "C" SEXP kelvo_blocks_to_grid(SEXP grid, SEXP lower, SEXP upper, SEXP values) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    const int n_blocks = kelvo::r::double_vector_length(values, "values", 1, "values");
    const int n_grid = kelvo::r::double_vector_length(grid, "grid", 1, "points");
    const bool one_matrix = Rf_isNull(upper);
    const R_xlen_t n = one_matrix ? 2 * static_cast<R_xlen_t>(n_blocks) : n_blocks;
    for (int k = 0; k < (one_matrix ? 1 : 2); ++k) {
      SEXP side = k == 0 ? lower : upper;
      if (TYPEOF(side) == REALSXP && XLENGTH(side) == n) continue;
      refuse("bounds", "is not the double vector of " + count_text(n) + " values its shape claims.");
    }
    std::vector<double> grid_buffer, lower_buffer, upper_buffer, values_buffer;
    const double* const points = kelvo::r::sorted_grid_points(grid, n_grid, grid_buffer);
    const double* const lo = doubles(lower, lower_buffer, "bounds");
    const double* const up = one_matrix ? lo + n_blocks : doubles(upper, upper_buffer, "bounds");
    const double* const block_values = doubles(values, values_buffer, "values");
    const kelvo::r::held out(unwind_protect([n_grid] { return Rf_allocVector(REALSXP, n_grid); }));
    kelvo::expand_blocks(points, n_grid, lo, up, block_values, n_blocks, REAL(out));
    return out;
  });
}
