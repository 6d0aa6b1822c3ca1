// Reference implementations: the routines written out as plainly as
// possible, one entry and one block at a time, with no search structure and
// no shortcut. The tests and the benchmarks compare kelvo with these.
//
// The open points are pinned as kelvo pins them: a NaN covariate, or one for
// which the scan over an out-of-order grid finds no cell, lands in no cell;
// a single-point grid has one cell that takes every other value; count sums
// follow R's integer arithmetic (NA sticky, overflow to NA); a block list
// shorter than n_blocks is an index out of bounds.
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cmath>
#include <cstdint>

namespace {

int literal_cell(const double value, const double* grid, const int n_grid) {
  if (n_grid <= 0 || std::isnan(value)) return -1;
  if (n_grid == 1) return 0;
  if (value < grid[1]) return 0;
  if (value >= grid[n_grid - 1]) return n_grid - 1;
  for (int k = 1; k + 1 < n_grid; ++k) {
    if (grid[k] <= value && value < grid[k + 1]) return k;
  }
  return -1;
}

int literal_add(const int sum, const int x) {
  if (sum == NA_INTEGER || x == NA_INTEGER) return NA_INTEGER;
  const std::int64_t s = static_cast<std::int64_t>(sum) + x;
  if (s > INT_MAX || s < -static_cast<std::int64_t>(INT_MAX)) return NA_INTEGER;
  return static_cast<int>(s);
}

struct BlockError {
  const char* type;
  const char* message;
};

}  // namespace

extern "C" {

void literal_rpa_ti(const int* n_rows, const int* n_cols, const int* n_grid, const double* covar,
                    const double* grid, const double* mark, const int* count, double* mark_sum,
                    int* count_sum) {
  for (std::int64_t i = 0; i < *n_rows; ++i) {
    const int c = literal_cell(covar[i], grid, *n_grid);
    if (c < 0) continue;
    for (std::int64_t j = 0; j < *n_cols; ++j) {
      mark_sum[c + *n_grid * j] += mark[i + *n_rows * j];
      count_sum[c + *n_grid * j] = literal_add(count_sum[c + *n_grid * j], count[i + *n_rows * j]);
    }
  }
}

void literal_rpa_td(const int* n_rows, const int* n_cols, const int* n_grid, const double* covar,
                    const double* grid, const double* mark, const int* count, double* mark_sum,
                    int* count_sum) {
  for (std::int64_t i = 0; i < *n_rows; ++i) {
    for (std::int64_t j = 0; j < *n_cols; ++j) {
      const std::int64_t k = i + *n_rows * j;
      if (!(mark[k] == 1.0)) continue;
      const int c = literal_cell(covar[k], grid, *n_grid);
      if (c < 0) continue;
      mark_sum[c + *n_grid * j] += mark[k];
      count_sum[c + *n_grid * j] = literal_add(count_sum[c + *n_grid * j], count[k]);
    }
  }
}

// Block expansion on arguments that are already converted: n_blocks and
// n_grid integer scalars, block_bounds a list, grid and block_values double
// vectors. Returns list(value, error): the result, or the class and the
// message of the first failure. Every block is read and converted afresh at
// every visit, as the loop states it.
SEXP literal_btfft(SEXP n_blocks_, SEXP n_grid_, SEXP bounds, SEXP grid, SEXP values) {
  const int n_blocks = INTEGER(n_blocks_)[0];
  const int n_grid = INTEGER(n_grid_)[0];
  if (n_grid < 0) Rf_error("negative length vectors are not allowed");
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n_grid));
  for (int i = 0; i < n_grid; ++i) REAL(result)[i] = 0.0;
  const R_xlen_t n_values = XLENGTH(values);
  const R_xlen_t n_points = XLENGTH(grid);
  const R_xlen_t n_listed = XLENGTH(bounds);
  BlockError error = {nullptr, nullptr};
  const BlockError oob = {"Rcpp::index_out_of_bounds", "index out of bounds"};
  const BlockError bad_type = {"Rcpp::not_compatible", "not compatible with requested type"};
  if (n_grid <= 0 || n_values <= 0) {
    error = oob;
  } else {
    REAL(result)[0] = REAL(values)[0];
    if (n_blocks <= 0 || n_blocks > n_values) {
      error = oob;
    } else {
      REAL(result)[n_grid - 1] = REAL(values)[n_blocks - 1];
      for (int i = 1; i <= n_grid - 2 && error.type == nullptr; ++i) {
        for (int j = 0; j < n_blocks; ++j) {
          if (j >= n_listed) { error = oob; break; }
          SEXP el = VECTOR_ELT(bounds, j);
          const int type = TYPEOF(el);
          if (type != REALSXP && type != INTSXP && type != LGLSXP && type != CPLXSXP &&
              type != RAWSXP) {
            error = bad_type;
            break;
          }
          SEXP b = PROTECT(Rf_coerceVector(el, REALSXP));
          if (XLENGTH(b) < 1) { UNPROTECT(1); error = oob; break; }
          const double lower = REAL(b)[0];
          if (i >= n_points) { UNPROTECT(1); error = oob; break; }
          const double x = REAL(grid)[i];
          if (x >= lower) {
            if (XLENGTH(b) < 2) { UNPROTECT(1); error = oob; break; }
            if (REAL(b)[1] > x) REAL(result)[i] = REAL(values)[j];
          }
          UNPROTECT(1);
        }
      }
    }
  }
  if (error.type == nullptr) {
    SET_VECTOR_ELT(out, 0, result);
  } else {
    SEXP e = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(e, 0, Rf_mkChar(error.type));
    SET_STRING_ELT(e, 1, Rf_mkChar(error.message));
    SET_VECTOR_ELT(out, 1, e);
    UNPROTECT(1);
  }
  UNPROTECT(2);
  return out;
}

}  // extern "C"
