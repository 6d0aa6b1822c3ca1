// The .Call entry point behind blocks_to_grid().
//
// The bounds come either as two double vectors, or as one two-column double
// matrix (lower bounds first) with `upper` NULL. Types and real lengths are
// verified here whatever the R side checked, and every vector is read
// through a read-only pointer where R has one (else copied into a buffer of
// our own), so no argument is changed or read past its end; the grid's
// order is verified on its points. A mismatch, or
// a vector R cannot read, comes back as a refusal (see r_arguments.h) that
// blocks_to_grid() raises as its own error.
#include <vector>

#include "block_expansion.h"
#include "r_arguments.h"
#include "r_input_reading.h"

namespace {

void verify_bounds(SEXP x, const R_xlen_t n) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n) {
    kelvo::r::refuse("bounds", "is not the double vector of " + kelvo::r::count_text(n) +
                                   " values its shape claims.");
  }
}

}  // namespace

// grid: a double vector of at least one point; lower, upper: the bounds;
// values: a double vector with one value per block. Returns the value of
// every grid point, a double vector, or a refusal.
extern "C" SEXP kelvo_blocks_to_grid(SEXP grid, SEXP lower, SEXP upper, SEXP values) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    using kelvo::r::naming_argument;
    const int n_blocks = kelvo::r::double_vector_length(values, "values", 1, "values");
    const int n_grid = kelvo::r::double_vector_length(grid, "grid", 1, "points");
    const bool one_matrix = Rf_isNull(upper);
    verify_bounds(lower, one_matrix ? 2 * static_cast<R_xlen_t>(n_blocks) : n_blocks);
    if (!one_matrix) verify_bounds(upper, n_blocks);

    std::vector<double> grid_buffer, lower_buffer, upper_buffer, values_buffer;
    // The points themselves, not what metadata say of them.
    const double* const points = kelvo::r::sorted_grid_points(grid, n_grid, grid_buffer);
    const double* const lo = naming_argument("bounds", [&] { return kelvo::r::doubles_of(lower, lower_buffer); });
    const double* const up = one_matrix ? lo + n_blocks : naming_argument("bounds", [&] {
      return kelvo::r::doubles_of(upper, upper_buffer);
    });
    const double* const block_values =
        naming_argument("values", [&] { return kelvo::r::doubles_of(values, values_buffer); });
    const kelvo::r::held out(kelvo::r::unwind_protect([n_grid] { return Rf_allocVector(REALSXP, n_grid); }));
    kelvo::expand_blocks(points, n_grid, lo, up, block_values, n_blocks, REAL(out));
    return out;
  });
}
