// The .Call entry point behind cell_sums() and cell_sums_td().
//
// The R functions have checked every type, every length and the grid before
// they call here, so each pointer below is long enough. Inputs are read
// where they lie, whatever attributes they carry: no input is copied. The
// two sums are the only R objects allocated (started from copies of the
// earlier sums when there are any), so nothing the caller holds is written.
//
// Problems that the data reveal only while they are read (a count that is
// not a whole number, NaN covariates, count overflow) are returned as
// figures; the R functions turn them into their own errors and warnings.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cell_aggregation.h"
#include "r_binding.h"
#include "r_sum_outputs.h"

namespace kelvo {
namespace r {

// 1-based position of the first count that is neither NA/NaN nor a whole
// number in R's integer range (whose smallest int is NA itself); 0 when
// every count can be read as an R integer.
double first_bad_count(const double* count, const R_xlen_t n) {
  constexpr double max_count = std::numeric_limits<int>::max();
  for (R_xlen_t i = 0; i < n; ++i) {
    const double x = count[i];
    // In range, the cast is exact for whole numbers only; NaN fails the
    // range test and is let through as NA.
    const bool whole = x >= -max_count && x <= max_count && static_cast<double>(static_cast<int>(x)) == x;
    if (!whole && !std::isnan(x)) return static_cast<double>(i) + 1.0;
  }
  return 0.0;
}

namespace {

// The elements of a double or integer vector, as raw storage.
void* elements(SEXP x) {
  return TYPEOF(x) == REALSXP ? static_cast<void*>(REAL(x)) : static_cast<void*>(INTEGER(x));
}

}  // namespace

// An n_grid x n_cols matrix of `type` (double or integer), zero-filled or
// holding a copy of `init`, with the given dimnames.
SEXP new_sums(const SEXPTYPE type, const int n_grid, const int n_cols, SEXP init, SEXP dimnames) {
  const R_xlen_t n = static_cast<R_xlen_t>(n_grid) * n_cols;
  const std::size_t bytes = static_cast<std::size_t>(n) * (type == REALSXP ? sizeof(double) : sizeof(int));
  return kelvo::r::unwind_protected([=]() -> SEXP {
    SEXP sums = PROTECT(Rf_allocVector(type, n));
    if (bytes > 0) {
      if (Rf_isNull(init)) {
        std::memset(elements(sums), 0, bytes);  // all-zero bits are 0.0 and 0L
      } else {
        std::memcpy(elements(sums), elements(init), bytes);
      }
    }
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = n_grid;
    INTEGER(dim)[1] = n_cols;
    Rf_setAttrib(sums, R_DimSymbol, dim);
    Rf_setAttrib(sums, R_DimNamesSymbol, dimnames);
    UNPROTECT(2);
    return sums;
  });
}

}  // namespace r
}  // namespace kelvo

namespace {

using kelvo::r::first_bad_count;
using kelvo::r::new_sums;
using namespace kelvo::r::report;

template <class Count>
kelvo::SumReport add_sums(const bool per_entry, const kelvo::SumShape& shape, SEXP covar, SEXP grid,
                          SEXP mark, const Count* count, SEXP mark_sum, SEXP count_sum) {
  return per_entry ? kelvo::add_entry_sums(shape, REAL(covar), REAL(grid), REAL(mark), count,
                                           REAL(mark_sum), INTEGER(count_sum))
                   : kelvo::add_row_sums(shape, REAL(covar), REAL(grid), REAL(mark), count,
                                         REAL(mark_sum), INTEGER(count_sum));
}

}  // namespace

// covar, grid, mark: double vectors; count: integer or double vector;
// shape: c(n_rows, n_cols) as doubles; per_entry: TRUE for the sums of
// entries marked 1; init_mark, init_count: earlier sums or NULL; dimnames:
// the dimnames of the sums. Returns list(mark_sum, count_sum, report), the
// sums NULL when a count was refused before anything was summed.
extern "C" SEXP kelvo_cell_sums(SEXP covar, SEXP grid, SEXP mark, SEXP count, SEXP shape,
                                SEXP per_entry, SEXP init_mark, SEXP init_count, SEXP dimnames) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    const kelvo::SumShape dims{static_cast<kelvo::index_t>(REAL(shape)[0]),
                               static_cast<kelvo::index_t>(REAL(shape)[1]),
                               static_cast<int>(Rf_xlength(grid))};
    const bool entries = LOGICAL(per_entry)[0] == TRUE;

    const Rcpp::List result(kelvo::r::unwind_protected([] { return Rf_allocVector(VECSXP, 3); }));
    Rcpp::NumericVector report(
        kelvo::r::unwind_protected([] { return Rf_allocVector(REALSXP, report_size); }));
    std::fill(report.begin(), report.end(), 0.0);
    SET_VECTOR_ELT(result, 2, report);

    if (TYPEOF(count) == REALSXP) {
      report[report_bad_count] = first_bad_count(REAL(count), Rf_xlength(count));
      if (report[report_bad_count] > 0) return result;
    }

    const int n_cols = static_cast<int>(dims.n_cols);
    const Rcpp::RObject mark_sum(new_sums(REALSXP, dims.n_grid, n_cols, init_mark, dimnames));
    const Rcpp::RObject count_sum(new_sums(INTSXP, dims.n_grid, n_cols, init_count, dimnames));
    SET_VECTOR_ELT(result, 0, mark_sum);
    SET_VECTOR_ELT(result, 1, count_sum);

    const kelvo::SumReport seen =
        TYPEOF(count) == INTSXP
            ? add_sums(entries, dims, covar, grid, mark, INTEGER(count), mark_sum, count_sum)
            : add_sums(entries, dims, covar, grid, mark, REAL(count), mark_sum, count_sum);
    report[report_nan_covariates] = static_cast<double>(seen.nan_covariates);
    report[report_unplaced] = static_cast<double>(seen.unplaced);
    report[report_count_overflow] = seen.count_overflow ? 1.0 : 0.0;
    return result;
  });
}
