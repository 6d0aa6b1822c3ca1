// Per-cell, per-column sums of two matrices over a covariate grid.
//
// Both kernels add into the accumulators they are given and never clear
// them. Within one cell and column, contributions are added in increasing
// row order onto the running value, so results are bit for bit those of a
// plain row-by-row loop. Matrices are column-major; sizes and flat indices
// are std::ptrdiff_t, so no index computation can overflow.
//
// Count sums follow R's integer arithmetic: NA (the smallest int) is sticky,
// and a sum that leaves the 32-bit range becomes NA.
//
// Memory: the cell locator's tables (a few dozen bytes per grid point), a
// working copy of the accumulators (the size of the outputs plus one cell
// per column) and a fixed buffer of cells for a chunk of rows; nothing grows
// with the number of rows. When that memory cannot be had, the kernels
// throw std::bad_alloc before they write any output.
//
// Threads (RunOptions::threads) never change a result: columns are
// independent, each column's additions stay with one thread in row order,
// and threads share only the cells found for a chunk of rows. Calls too
// small to gain from threads run on the calling thread.
//
// A sum that meets both NA and NaN holds the first of them met in row
// order, the incoming value first (see nan_cells.h), whatever the grouping
// of the columns.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_CELL_AGGREGATION_H
#define KELVO_CELL_AGGREGATION_H

#include <cstddef>

#include "thread_split.h"

namespace kelvo {

using index_t = std::ptrdiff_t;

struct SumShape {
  index_t n_rows;
  index_t n_cols;
  int n_grid;
};

// What a summing pass saw, for callers that report it.
struct SumReport {
  // Entries that would have taken part but whose covariate was NaN; they
  // land in no cell and add nothing.
  index_t nan_covariates = 0;
  // Entries that would have taken part but for which the scan over an
  // out-of-order grid found no cell.
  index_t unplaced = 0;
  // True when some count sum left the 32-bit range and became NA.
  bool count_overflow = false;
  // True when the caller's keep_going hook asked to stop: the outputs then
  // hold partial sums, or none, and are to be thrown away.
  bool stopped = false;
};

// Rows split into groups, each summed into its own block of outputs: with
// groups, the outputs are n_grid x n_cols x n_groups arrays, and row i goes
// to block code[i] - 1. A code outside 1 .. n_groups (0, R's NA) leaves the
// row out. Codes are 1-based as R's factor codes are, so that a factor's
// own codes can be read where they lie. Without groups (code null), there
// is one block.
struct RowGroups {
  const int* code = nullptr;
  int n_groups = 1;
};

// One covariate value per row: row i of every column goes to the cell of
// covar[i]. `Count` is int (R's integer, NA the smallest int) or double
// holding whole numbers in the int range or NaN (read as NA).
template <class Count>
SumReport add_row_sums(const SumShape& shape, const double* covar, const double* grid,
                       const double* mark, const Count* count, double* mark_sum, int* count_sum,
                       const RunOptions& run = RunOptions{});

// One covariate value per entry: only entries whose mark is exactly 1.0 take
// part, each in the cell of its own covariate value.
template <class Count>
SumReport add_entry_sums(const SumShape& shape, const double* covar, const double* grid,
                         const double* mark, const Count* count, double* mark_sum, int* count_sum,
                         const RunOptions& run = RunOptions{});

// The same with groups; every group's block gets exactly the additions, in
// the same order, that a call on that group's rows alone would give it.
template <class Count>
SumReport add_row_sums(const SumShape& shape, const RowGroups& groups, const double* covar,
                       const double* grid, const double* mark, const Count* count, double* mark_sum,
                       int* count_sum, const RunOptions& run = RunOptions{});
template <class Count>
SumReport add_entry_sums(const SumShape& shape, const RowGroups& groups, const double* covar,
                         const double* grid, const double* mark, const Count* count,
                         double* mark_sum, int* count_sum, const RunOptions& run = RunOptions{});

// Takes the slots of the rows, chunk by chunk, as the row kernel finds
// them: rows first_row .. first_row + n - 1 go to slots[0 .. n - 1], a slot
// being group * n_grid + cell, and n_grid * n_groups standing for "no cell
// or no group", for the columns first_col .. first_col + width - 1. The
// kernel hands over each column's chunks in row order, and never the same
// columns to two threads at once; calls for other columns may run on other
// threads at the same time.
class ChunkSink {
 public:
  virtual void take(index_t first_row, const int* slots, index_t n, index_t first_col, int width) = 0;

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

extern template SumReport add_row_counts<int>(const SumShape&, const RowGroups&, const double*,
                                              const double*, const int*, int*, ChunkSink&,
                                              const RunOptions&);
extern template SumReport add_row_counts<double>(const SumShape&, const RowGroups&, const double*,
                                                 const double*, const double*, int*, ChunkSink&,
                                                 const RunOptions&);

extern template SumReport add_row_sums<int>(const SumShape&, const double*, const double*,
                                            const double*, const int*, double*, int*, const RunOptions&);
extern template SumReport add_row_sums<double>(const SumShape&, const double*, const double*,
                                               const double*, const double*, double*, int*, const RunOptions&);
extern template SumReport add_entry_sums<int>(const SumShape&, const double*, const double*,
                                              const double*, const int*, double*, int*, const RunOptions&);
extern template SumReport add_entry_sums<double>(const SumShape&, const double*, const double*,
                                                 const double*, const double*, double*, int*, const RunOptions&);
extern template SumReport add_row_sums<int>(const SumShape&, const RowGroups&, const double*,
                                            const double*, const double*, const int*, double*, int*, const RunOptions&);
extern template SumReport add_row_sums<double>(const SumShape&, const RowGroups&, const double*,
                                               const double*, const double*, const double*, double*,
                                               int*, const RunOptions&);
extern template SumReport add_entry_sums<int>(const SumShape&, const RowGroups&, const double*,
                                              const double*, const double*, const int*, double*,
                                              int*, const RunOptions&);
extern template SumReport add_entry_sums<double>(const SumShape&, const RowGroups&, const double*,
                                                 const double*, const double*, const double*,
                                                 double*, int*, const RunOptions&);

}  // namespace kelvo

#endif  // KELVO_CELL_AGGREGATION_H
