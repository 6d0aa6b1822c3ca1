// The row kernel: per-cell, per-column sums of two matrices whose rows each
// have one covariate value, over a covariate grid.
//
// The kernel adds into the accumulators it is given and never clears them.
// Within one cell and column, contributions are added in increasing row
// order onto the running value, so results are bit for bit those of a plain
// row-by-row loop. Count sums follow R's integer arithmetic
// (count_arithmetic.h).
//
// Memory: the cell locator's tables (a few dozen bytes per grid point), a
// working copy of the accumulators (the size of the outputs plus one cell
// per column) and a fixed buffer of slots for a chunk of rows; nothing
// grows with the number of rows. When that memory cannot be had, the kernel
// throws std::bad_alloc before it writes any output.
//
// Threads (RunOptions::threads) never change a result: columns are
// independent, and each column's additions stay in row order, a chunk of
// rows at a time on one thread, the next chunk on whichever thread is free
// once the previous one is done (chunk_flow.h); threads share only the
// slots found for a chunk of rows. Calls too small to gain from threads
// run on the calling thread.
//
// A sum that meets both NA and NaN holds the first of them met in row
// order, the incoming value first (see nan_cells.h), however the columns
// are paired.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_ROW_SUMS_H
#define KELVO_ROW_SUMS_H

#include "sum_shape.h"
#include "thread_split.h"

namespace kelvo {

// Row i of every column goes to the cell of covar[i]. `Count` is int (R's
// integer, NA the smallest int) or double holding whole numbers in the int
// range or NaN (read as NA).
template <class Count>
SumReport add_row_sums(const SumShape& shape, const double* covar, const double* grid,
                       const double* mark, const Count* count, double* mark_sum, int* count_sum,
                       const RunOptions& run = RunOptions{});

// The same with groups; every group's block gets exactly the additions, in
// the same order, that a call on that group's rows alone would give it.
template <class Count>
SumReport add_row_sums(const SumShape& shape, const RowGroups& groups, const double* covar,
                       const double* grid, const double* mark, const Count* count, double* mark_sum,
                       int* count_sum, const RunOptions& run = RunOptions{});

// Takes the slots of the rows, chunk by chunk, as the row kernel finds
// them: rows first_row .. first_row + n - 1 go to slots[0 .. n - 1], a slot
// being group * n_grid + cell, and n_grid * n_groups standing for "no cell
// or no group", for the columns first_col .. first_col + width - 1.
//
// By default the kernel hands over each column's chunks in row order, as
// worker 0, and never the same columns to two threads at once; calls for
// other columns may run on other threads at the same time. A sink whose
// sums do not depend on the order of its values (exact sums) may instead
// take chunks in any order, on up to spread_over() workers at once, each
// worker (0, 1, ...) summing into sums of its own.
class ChunkSink {
 public:
  // The number of workers, at most `threads`, that may take chunks out of
  // row order at the same time; 1 keeps row order. Asked on the calling
  // thread before any thread starts.
  virtual int spread_over(int threads) {
    (void)threads;
    return 1;
  }
  virtual void take(int worker, index_t first_row, const int* slots, index_t n, index_t first_col,
                    int width) = 0;

 protected:
  ~ChunkSink() = default;
};

// The count sums and the report of add_row_sums() alone, in one pass that
// hands the slots of every chunk to `sink`, which sums the marks its own
// way. What the sink throws is thrown again once every thread is joined.
template <class Count>
SumReport add_row_counts(const SumShape& shape, const RowGroups& groups, const double* covar,
                         const double* grid, const Count* count, int* count_sum, ChunkSink& sink,
                         const RunOptions& run = RunOptions{});

// RPA_ti reads int counts; the R functions read int or double counts.
extern template SumReport add_row_sums<int>(const SumShape&, const double*, const double*,
                                            const double*, const int*, double*, int*, const RunOptions&);
extern template SumReport add_row_sums<int>(const SumShape&, const RowGroups&, const double*,
                                            const double*, const double*, const int*, double*, int*,
                                            const RunOptions&);
extern template SumReport add_row_sums<double>(const SumShape&, const RowGroups&, const double*,
                                               const double*, const double*, const double*, double*,
                                               int*, const RunOptions&);
extern template SumReport add_row_counts<int>(const SumShape&, const RowGroups&, const double*,
                                              const double*, const int*, int*, ChunkSink&,
                                              const RunOptions&);
extern template SumReport add_row_counts<double>(const SumShape&, const RowGroups&, const double*,
                                                 const double*, const double*, int*, ChunkSink&,
                                                 const RunOptions&);

}  // namespace kelvo

#endif  // KELVO_ROW_SUMS_H
