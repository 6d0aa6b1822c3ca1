// The .Call entry point behind blocks_to_grid().
//
// The bounds come either as two double vectors, or as one two-column double
// matrix (lower bounds first) with `upper` NULL. Types and real lengths are
// verified here whatever the R side checked, and every vector is read
// through a read-only pointer where R has one (else copied into a buffer of
// our own), so no argument is changed or read past its end. The grid's
// order is verified on its points, whatever its metadata claim. A mismatch,
// or a vector R cannot read, comes back as a message (a character string)
// that blocks_to_grid() raises as its own error.
#include <limits>
#include <string>
#include <vector>

#include "block_expansion.h"
#include "cell_rule.h"
#include "r_binding.h"
#include "r_input_reading.h"

namespace {

struct refused {
  std::string message;
};

void verify_doubles(SEXP x, const char* argument, const R_xlen_t n) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n) {
    throw refused{std::string("`") + argument + "` is not the double vector of " +
                  std::to_string(static_cast<long long>(n)) + " values its shape claims."};
  }
}

}  // namespace

extern "C" SEXP kelvo_blocks_to_grid(SEXP grid, SEXP lower, SEXP upper, SEXP values) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    using kelvo::r::naming_argument;
    std::string failure;
    try {
      if (TYPEOF(values) != REALSXP || XLENGTH(values) < 1 ||
          XLENGTH(values) > std::numeric_limits<int>::max()) {
        throw refused{"`values` must be a double vector of 1 to 2^31 - 1 values."};
      }
      if (TYPEOF(grid) != REALSXP || XLENGTH(grid) < 1 || XLENGTH(grid) > std::numeric_limits<int>::max()) {
        throw refused{"`grid` must be a double vector of 1 to 2^31 - 1 points."};
      }
      const int n_grid = static_cast<int>(XLENGTH(grid));
      const int n_blocks = static_cast<int>(XLENGTH(values));
      const bool one_matrix = Rf_isNull(upper);
      verify_doubles(lower, "bounds", one_matrix ? 2 * static_cast<R_xlen_t>(n_blocks) : n_blocks);
      if (!one_matrix) verify_doubles(upper, "bounds", n_blocks);

      std::vector<double> grid_buffer, lower_buffer, upper_buffer, values_buffer;
      const double* const points = naming_argument("grid", [&] { return kelvo::r::doubles_of(grid, grid_buffer); });
      // The points themselves, not what metadata say of them.
      if (!kelvo::is_sorted_without_nan(points, n_grid)) {
        throw refused{"`grid` must be in non-decreasing order and free of NA and NaN."};
      }
      const double* const lo = naming_argument("bounds", [&] { return kelvo::r::doubles_of(lower, lower_buffer); });
      const double* const up = one_matrix ? lo + n_blocks : naming_argument("bounds", [&] {
        return kelvo::r::doubles_of(upper, upper_buffer);
      });
      const double* const block_values =
          naming_argument("values", [&] { return kelvo::r::doubles_of(values, values_buffer); });
      const Rcpp::NumericVector out(
          kelvo::r::unwind_protected([n_grid] { return Rf_allocVector(REALSXP, n_grid); }));
      kelvo::expand_blocks(points, n_grid, lo, up, block_values, n_blocks, REAL(out));
      return out;
    } catch (const refused& e) {
      failure = e.message;
    } catch (const kelvo::r::unreadable_input& e) {
      failure = "`" + e.argument + "` cannot be read: " + e.message;
    }
    return kelvo::r::unwind_protected([&] { return Rf_mkString(failure.c_str()); });
  });
}
