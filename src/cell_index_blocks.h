// The 1-based cell of every value of a vector, block by block.
//
// Each block of values is independent of the others, so blocks go to
// whichever thread asks next without changing a result. Values are doubles
// or R integers (whose NA, the smallest int, is read as NaN); a value that
// lands in no cell gets `na`.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_CELL_INDEX_BLOCKS_H
#define KELVO_CELL_INDEX_BLOCKS_H

#include <cstddef>

#include "cell_rule.h"
#include "thread_split.h"

namespace kelvo {

// Values per block; a block's conversion buffer stays in the cache.
constexpr std::ptrdiff_t index_block_values = 16384;

// Writes the cells of x[0 .. n - 1] into out[0 .. n - 1]. Returns false when
// run.keep_going asked to stop (out is then partly written).
bool index_cells(const double* x, std::ptrdiff_t n, const CellLocator& locate, int na, int* out,
                 const RunOptions& run);
bool index_cells(const int* x, std::ptrdiff_t n, const CellLocator& locate, int na, int* out,
                 const RunOptions& run);

// One block on the calling thread; `values` holds n doubles of scratch
// space when x is an int vector (it may be null for doubles).
void index_block(const double* x, std::ptrdiff_t n, const CellLocator& locate, int na, int* out,
                 double* values);
void index_block(const int* x, std::ptrdiff_t n, const CellLocator& locate, int na, int* out,
                 double* values);

}  // namespace kelvo

#endif  // KELVO_CELL_INDEX_BLOCKS_H
