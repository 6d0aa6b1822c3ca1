// The entry kernel: per-cell, per-column sums of two matrices whose entries
// each have their own covariate value, over a covariate grid. Only entries
// whose mark is exactly 1.0 take part, each in the cell of its own value.
//
// As the row kernel (row_sums.h), it adds into the accumulators it is given,
// in increasing row order within each cell and column, with R's integer
// arithmetic for the counts (count_arithmetic.h); it takes all its memory
// (a working copy of one column's sums per thread and a fixed buffer of
// slots) before it writes any output. Threads never change a result: each
// column is summed by one thread, or, for a single column, the threads
// share the finding of its slots while one thread adds.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_ENTRY_SUMS_H
#define KELVO_ENTRY_SUMS_H

#include "sum_shape.h"
#include "thread_split.h"

namespace kelvo {

// `Count` is int (R's integer, NA the smallest int) or double holding whole
// numbers in the int range or NaN (read as NA).
template <class Count>
SumReport add_entry_sums(const SumShape& shape, const double* covar, const double* grid,
                         const double* mark, const Count* count, double* mark_sum, int* count_sum,
                         const RunOptions& run = RunOptions{});

// The same with groups; every group's block gets exactly the additions, in
// the same order, that a call on that group's rows alone would give it.
template <class Count>
SumReport add_entry_sums(const SumShape& shape, const RowGroups& groups, const double* covar,
                         const double* grid, const double* mark, const Count* count,
                         double* mark_sum, int* count_sum, const RunOptions& run = RunOptions{});

// RPA_td reads int counts; the R functions read int or double counts.
extern template SumReport add_entry_sums<int>(const SumShape&, const double*, const double*,
                                              const double*, const int*, double*, int*, const RunOptions&);
extern template SumReport add_entry_sums<int>(const SumShape&, const RowGroups&, const double*,
                                              const double*, const double*, const int*, double*,
                                              int*, const RunOptions&);
extern template SumReport add_entry_sums<double>(const SumShape&, const RowGroups&, const double*,
                                                 const double*, const double*, const double*,
                                                 double*, int*, const RunOptions&);

}  // namespace kelvo

#endif  // KELVO_ENTRY_SUMS_H
