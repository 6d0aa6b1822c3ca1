// The common call of cell_sums() and cell_sums_td() in one native step.
//
// On a small call the R checks cost ten times the sums. Most calls are
// plain, though: double vectors and matrices (the counts integer or
// double), no init, at most one `by` vector. For those this entry point takes the values
// of the R function's arguments and sums them through kelvo_cell_sums() or
// kelvo_exact_cell_sums(), the entry points of the checked path, into the
// same result object.
//
// It declines (returns NULL) when any argument is anything else, and
// whenever the call would end in an error or a warning (a grid out of
// order, a count that is not whole, a NaN covariate without na.rm, a count
// sum that overflows); the R function then runs its checks on the same
// values, which raise exactly what they raise. Objects with a class are
// declined unread, so that no method of theirs runs here, and so is a grid
// that R does not hold in memory. Data that R does not hold in memory
// (compact sequences, wrappers, other ALTREP vectors) is read as the
// checked path reads it, by kelvo_cell_sums(); what it refuses to read is
// raised as the checked path would raise it.
#include <algorithm>
#include <climits>
#include <cstring>

#include "cell_rule.h"
#include "r_arguments.h"
#include "r_threads.h"

extern "C" SEXP kelvo_cell_labels(SEXP grid, SEXP written);
extern "C" SEXP kelvo_cell_sums(SEXP covar, SEXP grid, SEXP mark, SEXP count, SEXP shape,
                                SEXP per_entry, SEXP init_mark, SEXP init_count, SEXP dimnames,
                                SEXP threads);
extern "C" SEXP kelvo_cell_sums_by(SEXP covar, SEXP grid, SEXP mark, SEXP count, SEXP shape,
                                   SEXP per_entry, SEXP init_mark, SEXP init_count, SEXP dimnames,
                                   SEXP group, SEXP group_dim, SEXP threads);
extern "C" SEXP kelvo_group_values(SEXP x, SEXP arg);
extern "C" SEXP kelvo_group_factor(SEXP x, SEXP distinct, SEXP code, SEXP levels, SEXP names, SEXP arg);
extern "C" SEXP kelvo_exact_cell_sums(SEXP covar, SEXP grid, SEXP mark, SEXP count, SEXP shape,
                                      SEXP per_entry, SEXP init_mark, SEXP init_count, SEXP init_state,
                                      SEXP dimnames, SEXP group, SEXP group_dim, SEXP threads);

namespace {

// The shape a vector or matrix gives the sums, as the R checks find it,
// and the column names the sums take from it.
struct Shape {
  double rows = 0;
  double cols = 0;
  SEXP colnames = R_NilValue;
};

// The arguments of a call on the common path.
struct PlainCall {
  SEXP covar = R_NilValue;
  SEXP grid = R_NilValue;
  SEXP mark = R_NilValue;
  SEXP count = R_NilValue;
  Shape shape;
  bool na_rm = false;
  bool exact = false;
  int threads = 1;
  SEXP group = R_NilValue;   // the groups' codes, a factor; NULL without `by`
  SEXP levels = R_NilValue;  // their levels
  int held = 0;              // objects protected for the call
};

bool is_plain(SEXP x, const SEXPTYPE type, const SEXPTYPE other) {
  const int t = TYPEOF(x);
  return (t == static_cast<int>(type) || t == static_cast<int>(other)) && !Rf_isObject(x);
}

bool is_flag(SEXP x) {
  return TYPEOF(x) == LGLSXP && !Rf_isObject(x) && XLENGTH(x) == 1 && LOGICAL_ELT(x, 0) != NA_LOGICAL;
}

// A grid the checks pass as it is: plain points, 2 to 2^31 - 1 of them,
// in non-decreasing order without NA.
bool is_plain_grid(SEXP grid) {
  if (!is_plain(grid, REALSXP, INTSXP) || ALTREP(grid) || Rf_getAttrib(grid, R_DimSymbol) != R_NilValue) {
    return false;
  }
  const R_xlen_t n = XLENGTH(grid);
  if (n < 2 || n > INT_MAX) return false;
  if (TYPEOF(grid) == REALSXP) return kelvo::is_sorted_without_nan(REAL(grid), static_cast<int>(n));
  const int* const points = INTEGER(grid);
  for (R_xlen_t k = 0; k < n; ++k) {
    if (points[k] == NA_INTEGER || (k > 0 && points[k - 1] > points[k])) return false;
  }
  return true;
}

// The column names of a matrix: NULL, or names that fit its columns.
bool plain_colnames(SEXP x, const double cols, SEXP& colnames) {
  SEXP dimnames = Rf_getAttrib(x, R_DimNamesSymbol);
  if (dimnames == R_NilValue) return true;
  if (TYPEOF(dimnames) != VECSXP || XLENGTH(dimnames) != 2) return false;
  colnames = VECTOR_ELT(dimnames, 1);
  return colnames == R_NilValue || (TYPEOF(colnames) == STRSXP && static_cast<double>(XLENGTH(colnames)) == cols);
}

// A vector (one column) or matrix whose "dim" fits its values.
bool plain_shape(SEXP x, const SEXPTYPE type, const SEXPTYPE other, Shape& shape) {
  if (!is_plain(x, type, other)) return false;
  const auto n = static_cast<double>(XLENGTH(x));
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  shape = Shape{n, 1, R_NilValue};
  if (dim == R_NilValue) return true;
  const R_xlen_t n_dims = TYPEOF(dim) == INTSXP ? XLENGTH(dim) : 0;
  if (n_dims != 1 && n_dims != 2) return false;
  double size = 1;
  for (R_xlen_t k = 0; k < n_dims; ++k) {
    if (INTEGER(dim)[k] < 0) return false;  // NA too
    size *= INTEGER(dim)[k];
  }
  if (size != n) return false;
  if (n_dims == 1) return true;
  shape.rows = INTEGER(dim)[0];
  shape.cols = INTEGER(dim)[1];
  return plain_colnames(x, shape.cols, shape.colnames);
}

bool same_shape(const Shape& a, const Shape& b) { return a.rows == b.rows && a.cols == b.cols; }

// Whether the names of a data frame's columns are as the checks want them
// (every column named, ASCII names told apart by their bytes; others are
// left to R's comparison of strings).
bool plain_names(SEXP names, const R_xlen_t n_cols) {
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != n_cols) return false;
  for (R_xlen_t j = 0; j < n_cols; ++j) {
    SEXP name = STRING_ELT(names, j);
    if (name == NA_STRING || CHAR(name)[0] == '\0') return false;
    for (const char* c = CHAR(name); *c != '\0'; ++c) {
      if (static_cast<unsigned char>(*c) >= 0x80) return false;
    }
    for (R_xlen_t k = 0; k < j; ++k) {
      if (std::strcmp(CHAR(name), CHAR(STRING_ELT(names, k))) == 0) return false;
    }
  }
  return true;
}

// The number of rows of a data frame as .row_names_info(x, 2L) gives it:
// R's attribute accessor would write out compact row names, one integer
// per row.
double row_count(SEXP x) {
  SEXP info = Rf_findFun(Rf_install(".row_names_info"), R_BaseNamespace);
  SEXP type = PROTECT(Rf_ScalarInteger(2));
  SEXP expr = PROTECT(Rf_lang3(info, x, type));
  const double n = Rf_asReal(Rf_eval(expr, R_BaseEnv));
  UNPROTECT(2);
  return n;
}

// The columns of a data frame of plain numbers as one column-major matrix
// (a new, unprotected vector) of `type`, as the checks make it: integers
// stay integers where `type` is INTSXP and every column holds them, else
// all are doubles. NULL for any other data frame.
SEXP frame_matrix(SEXP x, const SEXPTYPE type, Shape& shape) {
  const R_xlen_t n_cols = XLENGTH(x);
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(x) != VECSXP || n_cols == 0 || !plain_names(names, n_cols)) return R_NilValue;
  const double n_rows_read = row_count(x);
  if (!(n_rows_read >= 0)) return R_NilValue;
  const auto n_rows = static_cast<R_xlen_t>(n_rows_read);
  bool all_int = true;
  for (R_xlen_t j = 0; j < n_cols; ++j) {
    SEXP col = VECTOR_ELT(x, j);
    if (!is_plain(col, REALSXP, INTSXP) || ALTREP(col) || XLENGTH(col) != n_rows ||
        Rf_getAttrib(col, R_DimSymbol) != R_NilValue) {
      return R_NilValue;
    }
    all_int = all_int && TYPEOF(col) == INTSXP;
  }
  const bool ints = type == INTSXP && all_int;
  SEXP out = PROTECT(Rf_allocVector(ints ? INTSXP : REALSXP, n_rows * n_cols));
  for (R_xlen_t j = 0; j < n_cols; ++j) {
    SEXP col = VECTOR_ELT(x, j);
    if (ints) {
      std::copy(INTEGER(col), INTEGER(col) + n_rows, INTEGER(out) + j * n_rows);
    } else if (TYPEOF(col) == REALSXP) {
      std::copy(REAL(col), REAL(col) + n_rows, REAL(out) + j * n_rows);
    } else {
      double* const to = REAL(out) + j * n_rows;
      const int* const from = INTEGER(col);
      for (R_xlen_t i = 0; i < n_rows; ++i) to[i] = from[i] == NA_INTEGER ? NA_REAL : from[i];
    }
  }
  UNPROTECT(1);
  shape = Shape{static_cast<double>(n_rows), static_cast<double>(n_cols), names};
  return out;
}

// A matrix, vector or data frame of plain numbers (`type` or `other`) in
// `data`, as the kernels read it, and its shape. `held` counts what was
// protected on the way.
bool plain_input(SEXP x, const SEXPTYPE type, const SEXPTYPE other, SEXP& data, Shape& shape, int& held) {
  data = x;
  if (!Rf_inherits(x, "data.frame")) return plain_shape(x, type, other, shape);
  data = frame_matrix(x, type, shape);
  if (data == R_NilValue) return false;
  PROTECT(data);
  ++held;
  return true;
}

// Whether the levels of a factor are distinct ASCII strings, told apart by
// their bytes (others are left to R's comparison of strings).
bool plain_levels(SEXP levels) {
  if (TYPEOF(levels) != STRSXP) return false;
  const R_xlen_t n = XLENGTH(levels);
  for (R_xlen_t j = 0; j < n; ++j) {
    SEXP level = STRING_ELT(levels, j);
    if (level == NA_STRING) return false;
    for (const char* c = CHAR(level); *c != '\0'; ++c) {
      if (static_cast<unsigned char>(*c) >= 0x80) return false;
    }
    for (R_xlen_t k = 0; k < j; ++k) {
      if (std::strcmp(CHAR(level), CHAR(STRING_ELT(levels, k))) == 0) return false;
    }
  }
  return true;
}

// A valid factor: integer codes, each NA or 1 to the number of levels.
bool plain_factor(SEXP by) {
  SEXP levels = Rf_getAttrib(by, R_LevelsSymbol);
  if (TYPEOF(by) != INTSXP || ALTREP(by) || !plain_levels(levels)) return false;
  const auto n_levels = static_cast<int>(XLENGTH(levels));
  const int* const codes = INTEGER(by);
  for (R_xlen_t i = 0; i < XLENGTH(by); ++i) {
    if (codes[i] != NA_INTEGER && (codes[i] < 1 || codes[i] > n_levels)) return false;
  }
  return true;
}

// factor(by) of an integer, logical or character vector, as the checks
// make it: the distinct values found natively, their levels and codes as
// factor() gives them (for strings, factor() itself decides on the few
// distinct ones).
SEXP group_factor(SEXP by) {
  SEXP arg = PROTECT(Rf_mkString("by"));
  SEXP distinct = PROTECT(kelvo_group_values(by, arg));
  SEXP levels = R_NilValue;
  SEXP code = R_NilValue;
  if (TYPEOF(by) == STRSXP) {
    SEXP expr = PROTECT(Rf_lang2(Rf_findFun(Rf_install("factor"), R_BaseNamespace), distinct));
    SEXP f = PROTECT(Rf_eval(expr, R_GlobalEnv));
    levels = PROTECT(Rf_getAttrib(f, R_LevelsSymbol));
    code = PROTECT(Rf_allocVector(INTSXP, XLENGTH(f)));
    std::copy(INTEGER(f), INTEGER(f) + XLENGTH(f), INTEGER(code));
  } else {
    levels = PROTECT(Rf_coerceVector(distinct, STRSXP));
    code = PROTECT(Rf_allocVector(INTSXP, XLENGTH(distinct)));
    for (R_xlen_t k = 0; k < XLENGTH(code); ++k) INTEGER(code)[k] = static_cast<int>(k + 1);
    PROTECT(R_NilValue);
    PROTECT(R_NilValue);
  }
  SEXP group = kelvo_group_factor(by, distinct, code, levels, Rf_getAttrib(by, R_NamesSymbol), arg);
  UNPROTECT(6);
  return group;
}

// The groups of a single `by` vector of one value per row, in `call`; false
// for any other `by`, and for groups the checks would refuse.
bool plain_groups(SEXP by, const double n_rows, const R_xlen_t n_grid, PlainCall& call) {
  const bool factor = Rf_isFactor(by);
  const int type = TYPEOF(by);
  if (!factor && (Rf_getAttrib(by, R_ClassSymbol) != R_NilValue ||
                  (type != INTSXP && type != LGLSXP && type != STRSXP))) {
    return false;
  }
  if (Rf_getAttrib(by, R_DimSymbol) != R_NilValue || static_cast<double>(XLENGTH(by)) != n_rows) return false;
  if (factor && !plain_factor(by)) return false;
  call.group = factor ? by : group_factor(by);
  PROTECT(call.group);
  ++call.held;
  call.levels = Rf_getAttrib(call.group, R_LevelsSymbol);
  return static_cast<double>(XLENGTH(call.levels)) * static_cast<double>(n_grid) < INT_MAX;
}

// The thread count given, capped.
bool plain_threads(SEXP value, int& threads) {
  double wanted = 0;
  return kelvo::r::thread_count(value, wanted) && kelvo::r::limited_threads(wanted, threads);
}

// The arguments of the R function; false at the first that is off the
// common path.
bool plain_call(SEXP const* args, const bool per_entry, PlainCall& call) {
  enum { covar, grid, mark, count, init, na_rm, by, exact, threads };
  if (!is_flag(args[na_rm])) return false;
  call.na_rm = LOGICAL_ELT(args[na_rm], 0) == TRUE;
  if (!is_flag(args[exact])) return false;
  call.exact = LOGICAL_ELT(args[exact], 0) == TRUE;
  call.grid = args[grid];
  if (!is_plain_grid(call.grid)) return false;
  if (!plain_input(args[mark], REALSXP, REALSXP, call.mark, call.shape, call.held)) return false;
  Shape count_shape;
  if (!plain_input(args[count], INTSXP, REALSXP, call.count, count_shape, call.held) ||
      !same_shape(count_shape, call.shape)) {
    return false;
  }
  call.covar = args[covar];
  Shape covar_shape;
  const bool covar_fits = per_entry ? plain_input(args[covar], REALSXP, REALSXP, call.covar, covar_shape,
                                                  call.held) &&
                                          same_shape(covar_shape, call.shape)
                                    : is_plain(call.covar, REALSXP, REALSXP) &&
                                          static_cast<double>(XLENGTH(call.covar)) == call.shape.rows;
  if (!covar_fits) return false;
  if (args[init] != R_NilValue || !plain_threads(args[threads], call.threads)) return false;
  return args[by] == R_NilValue || plain_groups(args[by], call.shape.rows, XLENGTH(call.grid), call);
}

// The grid as the result keeps it: a plain double copy of its own.
SEXP grid_copy(SEXP grid) {
  const R_xlen_t n = XLENGTH(grid);
  SEXP copy = Rf_allocVector(REALSXP, n);
  double* const out = REAL(copy);
  if (TYPEOF(grid) == REALSXP) {
    std::copy(REAL(grid), REAL(grid) + n, out);
  } else {
    std::copy(INTEGER(grid), INTEGER(grid) + n, out);
  }
  return copy;
}

// Whether the sums' report says the call is done: no error or warning to
// raise (the report's order is kelvo_cell_sums()'s).
bool clean_report(SEXP sums, const bool na_rm) {
  if (TYPEOF(sums) != VECSXP || XLENGTH(sums) < 3) return false;
  SEXP report = VECTOR_ELT(sums, 2);
  if (TYPEOF(report) != REALSXP || XLENGTH(report) < 4) return false;
  const double* const seen = REAL(report);
  const double nan_covariates = seen[0], unplaced = seen[1], overflow = seen[2], bad_count = seen[3];
  const double no_group = XLENGTH(report) > 4 ? seen[4] : 0;
  return (na_rm || (nan_covariates == 0 && no_group == 0)) && unplaced == 0 && overflow == 0 && bad_count == 0;
}

// list(grid, mark_sum, count_sum) of class "kelvo_cells", and the exact
// state of exact sums as element `exact`.
SEXP new_cells(SEXP grid, SEXP sums, const bool exact) {
  const int n = exact ? 4 : 3;
  SEXP cells = PROTECT(Rf_allocVector(VECSXP, n));
  SET_VECTOR_ELT(cells, 0, grid);
  SET_VECTOR_ELT(cells, 1, VECTOR_ELT(sums, 0));
  SET_VECTOR_ELT(cells, 2, VECTOR_ELT(sums, 1));
  if (exact) SET_VECTOR_ELT(cells, 3, VECTOR_ELT(sums, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  SET_STRING_ELT(names, 0, Rf_mkChar("grid"));
  SET_STRING_ELT(names, 1, Rf_mkChar("mark_sum"));
  SET_STRING_ELT(names, 2, Rf_mkChar("count_sum"));
  if (exact) SET_STRING_ELT(names, 3, Rf_mkChar("exact"));
  Rf_setAttrib(cells, R_NamesSymbol, names);
  Rf_setAttrib(cells, R_ClassSymbol, Rf_mkString("kelvo_cells"));
  UNPROTECT(2);
  return cells;
}

// The dimnames of the sums: the cells' labels, the columns' names, and
// with groups their levels, each dimension named.
SEXP sum_dimnames(SEXP labels, const PlainCall& call) {
  const bool groups = call.group != R_NilValue;
  SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, groups ? 3 : 2));
  SET_VECTOR_ELT(dimnames, 0, labels);
  SET_VECTOR_ELT(dimnames, 1, call.shape.colnames);
  if (groups) {
    SET_VECTOR_ELT(dimnames, 2, call.levels);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("cell"));
    SET_STRING_ELT(names, 1, Rf_mkChar("column"));
    SET_STRING_ELT(names, 2, Rf_mkChar("group"));
    Rf_setAttrib(dimnames, R_NamesSymbol, names);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return dimnames;
}

// The result of a plain call, or NULL where the checked path is to decide.
SEXP plain_result(const PlainCall& call, SEXP per_entry) {
  SEXP grid = PROTECT(grid_copy(call.grid));
  SEXP written = PROTECT(Rf_ScalarLogical(FALSE));
  SEXP labels = PROTECT(kelvo_cell_labels(grid, written));
  SEXP dimnames = PROTECT(sum_dimnames(labels, call));
  SEXP shape = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(shape)[0] = call.shape.rows;
  REAL(shape)[1] = call.shape.cols;
  SEXP threads = PROTECT(Rf_ScalarInteger(call.threads));
  SEXP group_dim = R_NilValue;
  if (call.group != R_NilValue) {
    group_dim = Rf_allocVector(INTSXP, 3);
    INTEGER(group_dim)[0] = static_cast<int>(XLENGTH(grid));
    INTEGER(group_dim)[1] = static_cast<int>(call.shape.cols);
    INTEGER(group_dim)[2] = static_cast<int>(XLENGTH(call.levels));
  }
  PROTECT(group_dim);
  SEXP sums = PROTECT(
      call.exact ? kelvo_exact_cell_sums(call.covar, grid, call.mark, call.count, shape, per_entry, R_NilValue,
                                         R_NilValue, R_NilValue, dimnames, call.group, group_dim, threads)
      : call.group != R_NilValue
          ? kelvo_cell_sums_by(call.covar, grid, call.mark, call.count, shape, per_entry, R_NilValue, R_NilValue,
                               dimnames, call.group, group_dim, threads)
          : kelvo_cell_sums(call.covar, grid, call.mark, call.count, shape, per_entry, R_NilValue, R_NilValue,
                            dimnames, threads));
  SEXP cells = clean_report(sums, call.na_rm) ? new_cells(grid, sums, call.exact) : R_NilValue;
  UNPROTECT(8);
  return cells;
}

}  // namespace

// The arguments of a cell_sums() (per_entry FALSE) or cell_sums_td()
// (per_entry TRUE) call, as values. Returns the call's result, or NULL when
// the call is not on the common path or would raise an error or a warning:
// the R function's checks are to run then.
extern "C" SEXP kelvo_cell_sums_plain(SEXP covar, SEXP grid, SEXP mark, SEXP count, SEXP init, SEXP na_rm,
                                      SEXP by, SEXP exact, SEXP threads, SEXP per_entry) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    return kelvo::r::unwind_protect([&]() -> SEXP {
      // Below, R calls may jump out: nothing here needs a destructor.
      if (!is_flag(per_entry)) return R_NilValue;
      SEXP const args[] = {covar, grid, mark, count, init, na_rm, by, exact, threads};
      PlainCall call;
      SEXP result = plain_call(args, LOGICAL_ELT(per_entry, 0) == TRUE, call) ? plain_result(call, per_entry)
                                                                               : R_NilValue;
      UNPROTECT(call.held);
      return result;
    });
  });
}
