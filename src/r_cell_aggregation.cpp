// The .C entry points RPA_ti and RPA_td. R hands over pointers to private
// copies of its vectors, the sizes included; the caller guarantees the types
// and lengths, so these only forward to the kernels.
//
// The one failure a kernel can have is std::bad_alloc, thrown before it
// writes any output. No exception may cross .C, and R's error must not jump
// over live C++ objects: the kernel runs inside a function of its own, and
// the error is raised once that function, and everything it held, is gone.
#include <new>

#include <R.h>

#include "entry_sums.h"
#include "row_sums.h"

namespace {

template <class Kernel>
bool kernel_ran(Kernel kernel) {
  try {
    kernel();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

[[noreturn]] void out_of_memory(const char* routine) {
  Rf_error("%s could not allocate its working memory; the sums were left as they were", routine);
}

}  // namespace

extern "C" {

void RPA_ti(const int* n_rows, const int* n_cols, const int* n_grid, const double* covar,
            const double* grid, const double* mark, const int* count, double* mark_sum,
            int* count_sum) {
  const bool ran = kernel_ran([=] {
    kelvo::add_row_sums(kelvo::SumShape{*n_rows, *n_cols, *n_grid}, covar, grid, mark, count,
                        mark_sum, count_sum);
  });
  if (!ran) out_of_memory("RPA_ti");
}

void RPA_td(const int* n_rows, const int* n_cols, const int* n_grid, const double* covar,
            const double* grid, const double* mark, const int* count, double* mark_sum,
            int* count_sum) {
  const bool ran = kernel_ran([=] {
    kelvo::add_entry_sums(kelvo::SumShape{*n_rows, *n_cols, *n_grid}, covar, grid, mark, count,
                          mark_sum, count_sum);
  });
  if (!ran) out_of_memory("RPA_td");
}

}  // extern "C"
