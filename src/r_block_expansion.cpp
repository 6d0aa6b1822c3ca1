// BTFft and its .Call entry point kelvo_BTFft.
//
// BTFft reports exactly the failure that a grid-point-by-block loop would
// meet first (that loop tests, for every interior point and every block in
// order: the block's type, its element 0, the grid point, and its element 1
// once the point reaches the lower bound). It reads each block once, in the
// order in which that loop first touches it, and then hands the bounds to
// the expansion kernel.
#include <cmath>
#include <limits>
#include <vector>

#include "block_expansion.h"
#include "r_binding.h"
#include "r_input_reading.h"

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
