// The .Call entry point behind cell_sums() and cell_sums_td().
//
// Nothing the R side says about the arguments is taken on trust here: the
// storage type and real length of every vector, the shape and the grid's
// order are verified before anything is read, so that a lying length(),
// dim() or row.names() method, a damaged "dim" attribute or ALTREP metadata
// can never make the kernels read past an argument or drop rows. A mismatch
// comes back as a refusal that the R functions raise as their own error.
//
// Inputs are read where they lie, through read-only pointers; no input is
// copied or written. Vectors for which R has no pointer to give (compact
// sequences, memory-mapped vectors) are read by regions, one chunk of rows
// at a time, into buffers of our own; the kernels add each chunk onto the
// same sums in row order, so the sums are those of one pass. The two sums
// are the only R objects allocated (started from copies of the earlier sums
// when there are any).
//
// Problems that the data reveal only while they are read (a count that is
// not a whole number, NaN covariates, count overflow) are returned as
// figures; the R functions turn them into their own errors and warnings.
//
// The kernels may run on several threads; they touch no R object, and only
// R's thread polls for an interrupt, which is raised once every thread has
// been joined.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cell_rule.h"
#include "entry_sums.h"
#include "exact_cells.h"
#include "r_arguments.h"
#include "r_exact_state.h"
#include "r_input_reading.h"
#include "r_interrupt.h"
#include "row_sums.h"

namespace {

using kelvo::r::naming_argument;
using kelvo::r::read_only_data;
using kelvo::r::refuse;
using kelvo::r::verify_vector;

// The report vector handed back to R, by name.
enum Report {
  report_nan_covariates,
  report_unplaced,
  report_count_overflow,
  report_bad_count,  // 1-based position of the first bad count, 0 if none
  report_no_group,   // rows whose group code is NA (or outside the groups)
  report_size
};
const char* const report_names[report_size] = {"nan_covariates", "unplaced", "count_overflow",
                                               "bad_count", "no_group"};

// The fields of the result list, in order.
enum Field { field_mark_sum, field_count_sum, field_report, field_state, field_count };
const char* const field_names[field_count] = {"mark_sum", "count_sum", "report", "state"};

// The arguments of the three entry points: see kelvo_cell_sums_by and
// kelvo_exact_cell_sums below.
struct SumArguments {
  SEXP covar, grid, mark, count, shape, per_entry, init_mark, init_count, dimnames, group, group_dim,
      threads;
  bool exact;
  SEXP init_state;
};

// What the verified arguments make of the call.
struct SumPlan {
  bool entries;  // sums of entries marked 1 (cell_sums_td()), not of rows
  int threads;
  int n_grid;
  kelvo::SumShape dims;
  R_xlen_t n_groups;
  std::vector<R_xlen_t> lengths;  // the dimensions of the sums

  R_xlen_t n_sums() const { return static_cast<R_xlen_t>(n_grid) * dims.n_cols * n_groups; }
};

// Where a pass adds its sums. With `exact`, the mark sums of rows go to
// its accumulators instead of mark_sum; entries (whose marks are all 1)
// are counted into mark_sum either way.
struct SumTargets {
  double* mark_sum;
  int* count_sum;
  kelvo::ExactRowTables* exact;
};

// 1-based position of the first count that is neither NA/NaN nor a whole
// number in R's integer range (whose smallest int is NA itself); 0 when
// every count can be read as an R integer.
R_xlen_t first_bad_count(const double* count, const R_xlen_t n) {
  constexpr double max_count = std::numeric_limits<int>::max();
  for (R_xlen_t i = 0; i < n; ++i) {
    const double x = count[i];
    // In range, the cast is exact for whole numbers only; NaN fails the
    // range test and is let through as NA.
    const bool whole = x >= -max_count && x <= max_count && static_cast<double>(static_cast<int>(x)) == x;
    if (!whole && !std::isnan(x)) return i + 1;
  }
  return 0;
}

// The same over a double count without a pointer, region by region in
// storage order, so that "first" means what it means above.
R_xlen_t first_bad_count(SEXP count) {
  const R_xlen_t n = XLENGTH(count);
  if (const void* p = read_only_data(count)) return first_bad_count(static_cast<const double*>(p), n);
  constexpr R_xlen_t step = 1 << 16;
  std::vector<double> buffer(static_cast<std::size_t>(std::min(step, n)));
  for (R_xlen_t at = 0; at < n; at += step) {
    const R_xlen_t len = std::min(step, n - at);
    kelvo::r::read_doubles(count, at, len, buffer.data());
    const R_xlen_t bad = first_bad_count(buffer.data(), len);
    if (bad > 0) return at + bad;
  }
  return 0;
}

// An n_grid x n_cols (x groups) array of `type` (double or integer),
// zero-filled or holding a copy of `init`, with the given dimnames.
kelvo::r::held new_sums(const SEXPTYPE type, const SumPlan& plan, SEXP group_dim, SEXP init, SEXP dimnames) {
  const R_xlen_t n = plan.n_sums();
  const int n_grid = plan.n_grid;
  const int n_cols = static_cast<int>(plan.dims.n_cols);
  kelvo::r::held sums(kelvo::r::unwind_protect([=]() -> SEXP {
    SEXP sums = PROTECT(Rf_allocVector(type, n));
    SEXP dim = PROTECT(Rf_isNull(group_dim) ? Rf_allocVector(INTSXP, 2) : Rf_duplicate(group_dim));
    INTEGER(dim)[0] = n_grid;
    INTEGER(dim)[1] = n_cols;
    Rf_setAttrib(sums, R_DimSymbol, dim);
    Rf_setAttrib(sums, R_DimNamesSymbol, dimnames);
    UNPROTECT(2);
    return sums;
  }));
  if (n == 0) return sums;
  if (type == REALSXP) {
    if (Rf_isNull(init)) {
      std::fill(REAL(sums), REAL(sums) + n, 0.0);
    } else {
      kelvo::r::read_doubles(init, 0, n, REAL(sums));
    }
  } else {
    if (Rf_isNull(init)) {
      std::fill(INTEGER(sums), INTEGER(sums) + n, 0);
    } else {
      kelvo::r::read_ints(init, 0, n, INTEGER(sums));
    }
  }
  return sums;
}

template <class Count>
kelvo::SumReport add_sums(const bool per_entry, const kelvo::SumShape& shape, const kelvo::RowGroups& by,
                          const double* covar, const double* grid, const double* mark, const Count* count,
                          const SumTargets& to, const kelvo::RunOptions& run) {
  if (per_entry) {
    return kelvo::add_entry_sums(shape, by, covar, grid, mark, count, to.mark_sum, to.count_sum, run);
  }
  if (to.exact == nullptr) {
    return kelvo::add_row_sums(shape, by, covar, grid, mark, count, to.mark_sum, to.count_sum, run);
  }
  kelvo::ExactRowSums sink(shape, mark, *to.exact);
  return kelvo::add_row_counts(shape, by, covar, grid, count, to.count_sum, sink, run);
}

// Rows whose code is outside 1 .. n_groups: NA, or any code of a factor
// whose codes do not fit its levels. The kernels leave them out.
R_xlen_t rows_without_group(const kelvo::RowGroups& by, const R_xlen_t n_rows) {
  const auto n_groups = static_cast<unsigned>(by.n_groups);
  R_xlen_t missing = 0;
  for (R_xlen_t i = 0; i < n_rows; ++i) missing += static_cast<unsigned>(by.code[i]) - 1u >= n_groups;
  return missing;
}

void read_into(SEXP x, const R_xlen_t start, const R_xlen_t n, double* out) {
  kelvo::r::read_doubles(x, start, n, out);
}
void read_into(SEXP x, const R_xlen_t start, const R_xlen_t n, int* out) {
  kelvo::r::read_ints(x, start, n, out);
}

// Rows r0 .. r0 + n - 1 of every column of a column-major matrix with
// n_rows rows, as an n-row matrix: one region per column.
template <class T>
void read_rows(SEXP x, const R_xlen_t n_rows, const R_xlen_t n_cols, const R_xlen_t r0,
               const R_xlen_t n, T* out) {
  for (R_xlen_t j = 0; j < n_cols; ++j) read_into(x, j * n_rows + r0, n, out + j * n);
}

void merge(kelvo::SumReport& total, const kelvo::SumReport& part) {
  total.nan_covariates += part.nan_covariates;
  total.unplaced += part.unplaced;
  total.count_overflow = total.count_overflow || part.count_overflow;
  total.stopped = total.stopped || part.stopped;
}

// The sums over inputs of which some have no pointer: chunk by chunk of
// rows, each chunk copied into buffers of our own.
template <class Count>
kelvo::SumReport add_sums_by_chunks(const SumArguments& a, const SumPlan& plan, const kelvo::RowGroups& by,
                                    const double* grid, const SumTargets& to, const kelvo::RunOptions& run) {
  constexpr R_xlen_t budget = 1 << 18;  // elements of one matrix chunk
  const kelvo::SumShape& shape = plan.dims;
  const R_xlen_t n_cols = shape.n_cols;
  const R_xlen_t chunk = std::max<R_xlen_t>(1, std::min<R_xlen_t>(shape.n_rows, budget / n_cols));
  const auto size = static_cast<std::size_t>(chunk * n_cols);
  std::vector<double> covar_chunk(plan.entries ? size : static_cast<std::size_t>(chunk));
  std::vector<double> mark_chunk(size);
  std::vector<Count> count_chunk(size);
  kelvo::SumReport report;
  for (R_xlen_t r0 = 0; r0 < shape.n_rows && !report.stopped; r0 += chunk) {
    const R_xlen_t n = std::min(chunk, shape.n_rows - r0);
    naming_argument("covar", [&] {
      read_rows(a.covar, shape.n_rows, plan.entries ? n_cols : 1, r0, n, covar_chunk.data());
    });
    naming_argument("mark", [&] { read_rows(a.mark, shape.n_rows, n_cols, r0, n, mark_chunk.data()); });
    naming_argument("count", [&] { read_rows(a.count, shape.n_rows, n_cols, r0, n, count_chunk.data()); });
    const kelvo::SumShape part{n, shape.n_cols, shape.n_grid};
    const kelvo::RowGroups part_by{by.code == nullptr ? nullptr : by.code + r0, by.n_groups};
    merge(report, add_sums(plan.entries, part, part_by, covar_chunk.data(), grid, mark_chunk.data(),
                           count_chunk.data(), to, run));
    if (run.keep_going && !run.keep_going()) report.stopped = true;
  }
  return report;
}

// The sums of all rows: read in place where every input has a pointer,
// else by chunks.
template <class Count>
kelvo::SumReport add_all_sums(const SumArguments& a, const SumPlan& plan, const kelvo::RowGroups& by,
                              const double* grid, const SumTargets& to, const kelvo::RunOptions& run) {
  if (plan.dims.n_rows == 0 || plan.dims.n_cols == 0) return kelvo::SumReport{};
  const void* const x = naming_argument("covar", [&] { return read_only_data(a.covar); });
  const void* const m = naming_argument("mark", [&] { return read_only_data(a.mark); });
  const void* const k = naming_argument("count", [&] { return read_only_data(a.count); });
  if (x != nullptr && m != nullptr && k != nullptr) {
    return add_sums(plan.entries, plan.dims, by, static_cast<const double*>(x), grid,
                    static_cast<const double*>(m), static_cast<const Count*>(k), to, run);
  }
  return add_sums_by_chunks<Count>(a, plan, by, grid, to, run);
}

// list(mark_sum, count_sum, report, state), named, the report zero and the
// other fields NULL.
SEXP new_result() {
  return kelvo::r::unwind_protect([]() -> SEXP {
    SEXP result = PROTECT(Rf_allocVector(VECSXP, field_count));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, field_count));
    for (int i = 0; i < field_count; ++i) SET_STRING_ELT(names, i, Rf_mkChar(field_names[i]));
    Rf_setAttrib(result, R_NamesSymbol, names);
    SEXP report = PROTECT(Rf_allocVector(REALSXP, report_size));
    SEXP report_labels = PROTECT(Rf_allocVector(STRSXP, report_size));
    for (int i = 0; i < report_size; ++i) {
      REAL(report)[i] = 0.0;
      SET_STRING_ELT(report_labels, i, Rf_mkChar(report_names[i]));
    }
    Rf_setAttrib(report, R_NamesSymbol, report_labels);
    SET_VECTOR_ELT(result, field_report, report);
    UNPROTECT(4);
    return result;
  });
}

// The shape c(n_rows, n_cols): two whole, non-negative doubles whose
// product is a vector length and n_cols an int.
kelvo::SumShape verified_shape(SEXP shape, const int n_grid) {
  if (TYPEOF(shape) != REALSXP || XLENGTH(shape) != 2) refuse("shape", "must be two doubles.");
  const double rows = REAL_ELT(shape, 0);
  const double cols = REAL_ELT(shape, 1);
  constexpr double max_cols = std::numeric_limits<int>::max();
  constexpr double max_length = 4503599627370496.0;  // 2^52, R's longest vector
  const bool whole = rows >= 0 && cols >= 0 && std::floor(rows) == rows && std::floor(cols) == cols;
  if (!whole || cols > max_cols || rows > max_length || (cols > 0 && rows > max_length / cols)) {
    refuse("shape", "must be a whole number of rows and columns.");
  }
  return {static_cast<kelvo::index_t>(rows), static_cast<kelvo::index_t>(cols), n_grid};
}

// dimnames: NULL, or a list with one element (NULL or names) per dimension.
void verify_dimnames(SEXP dimnames, const std::vector<R_xlen_t>& lengths) {
  if (Rf_isNull(dimnames)) return;
  if (TYPEOF(dimnames) != VECSXP || XLENGTH(dimnames) != static_cast<R_xlen_t>(lengths.size())) {
    refuse("dimnames", "must be a list with one element per dimension of the sums.");
  }
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SEXP names = VECTOR_ELT(dimnames, static_cast<R_xlen_t>(i));
    if (!Rf_isNull(names) && (TYPEOF(names) != STRSXP || XLENGTH(names) != lengths[i])) {
      refuse("dimnames", "do not fit the sums.");
    }
  }
}

// The groups: `group` the 1-based code of every row, `group_dim` the
// dimensions c(n_grid, n_cols, levels...) of the sums. Appends the group
// dimensions to `lengths` and returns the number of groups.
R_xlen_t verified_groups(SEXP group, SEXP group_dim, const kelvo::SumShape& dims,
                         std::vector<R_xlen_t>& lengths) {
  if (Rf_isNull(group)) {
    if (!Rf_isNull(group_dim)) refuse("by", "does not fit the dimensions of the sums.");
    return 1;
  }
  verify_vector(group, "by", INTSXP, INTSXP, dims.n_rows);
  if (TYPEOF(group_dim) != INTSXP || XLENGTH(group_dim) < 3 || INTEGER_ELT(group_dim, 0) != dims.n_grid ||
      INTEGER_ELT(group_dim, 1) != dims.n_cols) {
    refuse("by", "does not fit the dimensions of the sums.");
  }
  R_xlen_t n_groups = 1;
  for (R_xlen_t k = 2; k < XLENGTH(group_dim); ++k) {
    const int levels = INTEGER_ELT(group_dim, k);
    if (levels < 0 || static_cast<double>(n_groups) * levels * dims.n_grid >= std::numeric_limits<int>::max()) {
      refuse("by", "must have fewer groups times grid points than 2^31 - 1.");
    }
    n_groups *= levels;
    lengths.push_back(levels);
  }
  return n_groups;
}

// The exact state of init, read into `incoming` when there is one.
void read_init_state(const SumArguments& a, const SumPlan& plan, kelvo::r::ExactState& incoming) {
  if (Rf_isNull(a.init_state)) return;
  if (!a.exact || Rf_isNull(a.init_mark)) refuse("init", "has an exact state without exact sums.");
  const R_xlen_t n_sums = plan.n_sums();
  const bool fits = naming_argument(
      "init", [&] { return kelvo::r::read_exact_state(a.init_state, n_sums, incoming); });
  if (!fits) refuse("init", "is not a valid \"kelvo_cells\" object: its exact state does not fit its sums.");
}

// Every argument's storage and real length against the shape it claims,
// before anything is read; the grid's points come later.
SumPlan verified_plan(const SumArguments& a, kelvo::r::ExactState& incoming_state) {
  SumPlan plan;
  plan.entries = kelvo::r::flag_argument(a.per_entry, "per_entry");
  plan.threads = kelvo::r::threads_argument(a.threads);
  plan.n_grid = kelvo::r::grid_length(a.grid);
  plan.dims = verified_shape(a.shape, plan.n_grid);
  const R_xlen_t n_entries = plan.dims.n_rows * plan.dims.n_cols;
  verify_vector(a.covar, "covar", REALSXP, REALSXP, plan.entries ? n_entries : plan.dims.n_rows);
  verify_vector(a.mark, "mark", REALSXP, REALSXP, n_entries);
  verify_vector(a.count, "count", INTSXP, REALSXP, n_entries);
  if (Rf_isNull(a.init_mark) != Rf_isNull(a.init_count)) refuse("init", "must hold both sums.");
  plan.lengths = {plan.n_grid, plan.dims.n_cols};
  plan.n_groups = verified_groups(a.group, a.group_dim, plan.dims, plan.lengths);
  if (!Rf_isNull(a.init_mark)) {
    verify_vector(a.init_mark, "init", REALSXP, REALSXP, plan.n_sums());
    verify_vector(a.init_count, "init", INTSXP, INTSXP, plan.n_sums());
  }
  read_init_state(a, plan, incoming_state);
  verify_dimnames(a.dimnames, plan.lengths);
  return plan;
}

// The group codes of the rows (none without groups). Codes that R does not
// hold in memory (a compact sequence) are read into `copy` rather than
// expanded in place.
kelvo::RowGroups group_codes(SEXP group, const SumPlan& plan, std::vector<int>& copy) {
  kelvo::RowGroups by;
  if (Rf_isNull(group)) return by;
  by.code = static_cast<const int*>(naming_argument("by", [&] { return read_only_data(group); }));
  if (by.code == nullptr) {
    copy.resize(static_cast<std::size_t>(plan.dims.n_rows));
    naming_argument("by", [&] { kelvo::r::read_ints(group, 0, plan.dims.n_rows, copy.data()); });
    by.code = copy.data();
  }
  by.n_groups = static_cast<int>(plan.n_groups);
  return by;
}

// The sums of every row onto `to`, on the plan's threads.
kelvo::SumReport run_sums(const SumArguments& a, const SumPlan& plan, const kelvo::RowGroups& by,
                          const double* points, const SumTargets& to) {
  kelvo::RunOptions run;
  run.threads = plan.threads;
  run.keep_going = kelvo::r::InterruptPoll();
  const kelvo::SumReport seen = TYPEOF(a.count) == INTSXP
                                    ? add_all_sums<int>(a, plan, by, points, to, run)
                                    : add_all_sums<double>(a, plan, by, points, to, run);
  // Every thread has been joined and the kernel's memory is gone: the
  // interrupt can be raised now, and the partial sums are dropped with it.
  if (seen.stopped) throw kelvo::r::interrupted{};
  return seen;
}

// The exact mark sums, rounded into mark_sum, joined with the earlier sums
// (their exact state, else their values), and the state of the result;
// NULL when a sum is beyond what a state holds.
SEXP finished_exact(const SumArguments& a, const SumPlan& plan, const kelvo::ExactRowTables* accumulators,
                    const kelvo::r::ExactState& incoming_state, double* mark_sum) {
  std::vector<double> incoming_values;
  if (Rf_isNull(a.init_state) && !Rf_isNull(a.init_mark)) {
    incoming_values.resize(static_cast<std::size_t>(XLENGTH(a.init_mark)));
    naming_argument("init", [&] {
      kelvo::r::read_doubles(a.init_mark, 0, XLENGTH(a.init_mark), incoming_values.data());
    });
  }
  return kelvo::r::finish_exact(accumulators, plan.entries, plan.n_grid, plan.dims.n_cols,
                                static_cast<int>(plan.n_groups), mark_sum,
                                Rf_isNull(a.init_state) ? nullptr : &incoming_state,
                                incoming_values.empty() ? nullptr : incoming_values.data());
}

void put_report(SEXP report, const kelvo::SumReport& seen) {
  REAL(report)[report_nan_covariates] = static_cast<double>(seen.nan_covariates);
  REAL(report)[report_unplaced] = static_cast<double>(seen.unplaced);
  REAL(report)[report_count_overflow] = seen.count_overflow ? 1.0 : 0.0;
}

// The result of a verified call: the sums (NULL when a count was refused
// before anything was summed), the report and the exact state.
SEXP summed(const SumArguments& a, const SumPlan& plan, const kelvo::r::ExactState& incoming_state) {
  std::vector<double> grid_buffer;
  const double* const points = kelvo::r::sorted_grid_points(a.grid, plan.n_grid, grid_buffer);
  std::vector<int> code_copy;
  const kelvo::RowGroups by = group_codes(a.group, plan, code_copy);

  const kelvo::r::held result(new_result());
  SEXP report = VECTOR_ELT(result, field_report);
  if (!Rf_isNull(a.group)) {
    REAL(report)[report_no_group] = static_cast<double>(rows_without_group(by, plan.dims.n_rows));
  }
  if (TYPEOF(a.count) == REALSXP) {
    const R_xlen_t bad = naming_argument("count", [&] { return first_bad_count(a.count); });
    REAL(report)[report_bad_count] = static_cast<double>(bad);
    if (bad > 0) return result;
  }

  // Exact sums start from zero: the incoming sums join them exactly at the
  // end.
  const kelvo::r::held mark_sum(naming_argument("init", [&] {
    return new_sums(REALSXP, plan, a.group_dim, a.exact ? R_NilValue : a.init_mark, a.dimnames);
  }));
  const kelvo::r::held count_sum(
      naming_argument("init", [&] { return new_sums(INTSXP, plan, a.group_dim, a.init_count, a.dimnames); }));
  // Row sums go to exact accumulators, one per slot and column plus one per
  // column for the rows without a slot.
  std::vector<kelvo::ExactRowTables> table;
  if (a.exact && !plan.entries) {
    table.emplace_back(plan.dims.n_cols, plan.n_grid * static_cast<int>(plan.n_groups));
  }
  const SumTargets to{REAL(mark_sum), INTEGER(count_sum), table.empty() ? nullptr : &table.front()};
  put_report(report, run_sums(a, plan, by, points, to));
  if (a.exact) {
    SEXP state = finished_exact(a, plan, to.exact, incoming_state, to.mark_sum);
    if (Rf_isNull(state)) throw kelvo::r::user_error{kelvo::r::init_overflow_text};
    SET_VECTOR_ELT(result, field_state, state);
  }
  SET_VECTOR_ELT(result, field_mark_sum, mark_sum);
  SET_VECTOR_ELT(result, field_count_sum, count_sum);
  return result;
}

// Returns list(mark_sum, count_sum, report, state) or a refusal (see
// r_arguments.h); state is NULL without `exact`.
SEXP cell_sums(const SumArguments& a) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    kelvo::r::ExactState incoming_state;
    const SumPlan plan = verified_plan(a, incoming_state);
    return summed(a, plan, incoming_state);
  });
}

}  // namespace

// covar, grid, mark: double vectors; count: integer or double vector;
// shape: c(n_rows, n_cols) as doubles; per_entry: TRUE for the sums of
// entries marked 1; init_mark, init_count: earlier sums or NULL; dimnames:
// the dimnames of the sums; threads: the most threads to use, an integer of
// at least 1. Returns list(mark_sum, count_sum, report, state), the sums
// NULL when a count was refused before anything was summed (the report
// says which), or a refusal for an argument that is not what it claims to
// be.
extern "C" SEXP kelvo_cell_sums(SEXP covar, SEXP grid, SEXP mark, SEXP count, SEXP shape,
                                SEXP per_entry, SEXP init_mark, SEXP init_count, SEXP dimnames,
                                SEXP threads) {
  return cell_sums({covar, grid, mark, count, shape, per_entry, init_mark, init_count, dimnames, R_NilValue,
                    R_NilValue, threads, false, R_NilValue});
}

// The sums of cell_sums(exact = TRUE) and cell_sums_td(exact = TRUE):
// the arguments of kelvo_cell_sums_by (group and group_dim NULL without
// groups), and init_state the exact state of init_mark or NULL. The mark
// sums are exact, rounded once, and the result's state holds them exactly
// (see r_exact_state.h); threads as for kelvo_cell_sums.
extern "C" SEXP kelvo_exact_cell_sums(SEXP covar, SEXP grid, SEXP mark, SEXP count, SEXP shape,
                                      SEXP per_entry, SEXP init_mark, SEXP init_count, SEXP init_state,
                                      SEXP dimnames, SEXP group, SEXP group_dim, SEXP threads) {
  return cell_sums({covar, grid, mark, count, shape, per_entry, init_mark, init_count, dimnames, group,
                    group_dim, threads, true, init_state});
}

// The same with groups. group: the 1-based group code of every row, an
// integer vector (NA or 0 leaves the row out); group_dim: the dimensions of
// the sums, an integer vector c(n_grid, n_cols, levels of each grouping
// variable...), whose product beyond the first two is the number of groups;
// dimnames to match.
extern "C" SEXP kelvo_cell_sums_by(SEXP covar, SEXP grid, SEXP mark, SEXP count, SEXP shape,
                                   SEXP per_entry, SEXP init_mark, SEXP init_count, SEXP dimnames,
                                   SEXP group, SEXP group_dim, SEXP threads) {
  return cell_sums({covar, grid, mark, count, shape, per_entry, init_mark, init_count, dimnames, group,
                    group_dim, threads, false, R_NilValue});
}
