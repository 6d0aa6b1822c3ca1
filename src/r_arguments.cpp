#include "r_arguments.h"

#include <limits>

#include "cell_rule.h"

namespace kelvo {
namespace r {

std::string unreadable_text(const unreadable_input& e) {
  return "`" + e.argument + "` cannot be read: " + e.message;
}

std::string count_text(const R_xlen_t n) { return std::to_string(static_cast<long long>(n)); }

int threads_argument(SEXP threads) {
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER_ELT(threads, 0) < 1) {
    refuse("threads", "must be a whole number of at least 1.");
  }
  return INTEGER_ELT(threads, 0);
}

bool flag_argument(SEXP x, const char* argument) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL_ELT(x, 0) == NA_LOGICAL) {
    refuse(argument, "must be TRUE or FALSE.");
  }
  return LOGICAL_ELT(x, 0) == TRUE;
}

void verify_storage(SEXP x, const char* argument, const SEXPTYPE type, const SEXPTYPE other) {
  const auto actual = static_cast<SEXPTYPE>(TYPEOF(x));
  if (actual == type || actual == other) return;
  std::string types = Rf_type2char(type);
  if (other != type) types += std::string(" or ") + Rf_type2char(other);
  refuse(argument, "must be stored as " + types + ", not " + Rf_type2char(actual) + ".");
}

void verify_vector(SEXP x, const char* argument, const SEXPTYPE type, const SEXPTYPE other,
                   const R_xlen_t n) {
  verify_storage(x, argument, type, other);
  if (XLENGTH(x) != n) {
    refuse(argument, "holds " + count_text(XLENGTH(x)) + " values where its shape needs " +
                         count_text(n) + ".");
  }
}

int double_vector_length(SEXP x, const char* argument, const int least, const char* elements) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) < least || XLENGTH(x) > std::numeric_limits<int>::max()) {
    refuse(argument,
           "must be a double vector of " + std::to_string(least) + " to 2^31 - 1 " + elements + ".");
  }
  return static_cast<int>(XLENGTH(x));
}

int grid_length(SEXP grid) { return double_vector_length(grid, "grid", 2, "points"); }

const double* sorted_grid_points(SEXP grid, const int n_grid, std::vector<double>& buffer) {
  const double* const points = naming_argument("grid", [&] { return doubles_of(grid, buffer); });
  if (!is_sorted_without_nan(points, n_grid)) {
    refuse("grid", "must be in non-decreasing order and free of NA and NaN.");
  }
  return points;
}

}  // namespace r
}  // namespace kelvo
