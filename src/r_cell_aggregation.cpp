// The .C entry points RPA_ti and RPA_td. R hands over pointers to private
// copies of its vectors, the sizes included; the caller guarantees the types
// and lengths, so these only forward to the kernels.
#include "cell_aggregation.h"

extern "C" {

void RPA_ti(const int* n_rows, const int* n_cols, const int* n_grid, const double* covar,
            const double* grid, const double* mark, const int* count, double* mark_sum,
            int* count_sum) {
  kelvo::add_row_sums(kelvo::SumShape{*n_rows, *n_cols, *n_grid}, covar, grid, mark, count,
                      mark_sum, count_sum);
}

void RPA_td(const int* n_rows, const int* n_cols, const int* n_grid, const double* covar,
            const double* grid, const double* mark, const int* count, double* mark_sum,
            int* count_sum) {
  kelvo::add_entry_sums(kelvo::SumShape{*n_rows, *n_cols, *n_grid}, covar, grid, mark, count,
                        mark_sum, count_sum);
}

}  // extern "C"
