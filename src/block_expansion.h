// Block values onto grid points.
//
// A block covers the half-open range [lower, upper) and carries one value.
// The first grid point takes the first block's value and the last point the
// last block's; every point in between takes the value of the last block, in
// list order, that contains it, and 0.0 when none does. Comparisons are
// IEEE: a NaN point, or a block with a NaN bound, never matches.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_BLOCK_EXPANSION_H
#define KELVO_BLOCK_EXPANSION_H

namespace kelvo {

// Writes all n_grid values into `out`. Needs n_grid >= 1 and n_blocks >= 1;
// grid[1 .. n_grid - 2] are read, the two end points are not. `lower`,
// `upper` and `values` hold one entry per block. The result does not depend
// on the order of the grid or on whether blocks overlap; sorted, disjoint
// blocks take a linear sweep, everything else a general O(n log n) path.
void expand_blocks(const double* grid, int n_grid, const double* lower, const double* upper,
                   const double* values, int n_blocks, double* out);

}  // namespace kelvo

#endif  // KELVO_BLOCK_EXPANSION_H
