// The .Call entry point behind blocks_to_grid().
//
// blocks_to_grid() has checked the types and lengths, so this only hands
// the block bounds to the expansion kernel that BTFft uses as well. The
// bounds are read where they lie: either two double vectors, or one
// two-column double matrix (lower bounds first) with `upper` NULL.
#include "block_expansion.h"
#include "r_binding.h"

extern "C" SEXP kelvo_blocks_to_grid(SEXP grid, SEXP lower, SEXP upper, SEXP values) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    const int n_grid = static_cast<int>(Rf_xlength(grid));
    const int n_blocks = static_cast<int>(Rf_xlength(values));
    const Rcpp::NumericVector out(
        kelvo::r::unwind_protected([n_grid] { return Rf_allocVector(REALSXP, n_grid); }));
    const double* const lo = REAL(lower);
    const double* const up = Rf_isNull(upper) ? lo + n_blocks : REAL(upper);
    kelvo::expand_blocks(REAL(grid), n_grid, lo, up, REAL(values), n_blocks, REAL(out));
    return out;
  });
}
