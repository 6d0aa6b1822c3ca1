// The .Call entry points behind exact = TRUE and combine_cells().
//
// The exact state of a result lives in plain R storage, so that it can be
// saved, sent to other processes and read back: a list of two integer
// vectors,
//   header: one integer per cell and column (in the order of the mark
//           sums): the index of the lowest digit kept (bits 0-7), the number
//           of digits kept (bits 8-15) and the special values seen (bits
//           16-19: NA, NaN, +Inf, -Inf);
//   digits: the kept base-2^32 digits of every cell and column, one after
//           the other, lowest first, the last one of each read as signed.
// Digit d weighs 2^(32 d - 1074). The integers are bit patterns: a digit may
// well read as NA in R.
#include <vector>

#include "exact_cells.h"
#include "exact_sum.h"
#include "r_binding.h"
#include "r_sum_outputs.h"

namespace {

struct StateView {
  const int* header = nullptr;
  const int* digits = nullptr;
  R_xlen_t n_digits = 0;
};

constexpr unsigned header_first(const unsigned h) { return h & 0xFFu; }
constexpr unsigned header_size(const unsigned h) { return (h >> 8) & 0xFFu; }
constexpr unsigned header_special(const unsigned h) { return (h >> 16) & 0xFFu; }

// True when `state` is a well-formed state of n accumulators.
bool state_valid(SEXP state, const R_xlen_t n) {
  if (TYPEOF(state) != VECSXP || Rf_xlength(state) != 2) return false;
  SEXP header = VECTOR_ELT(state, 0);
  SEXP digits = VECTOR_ELT(state, 1);
  if (TYPEOF(header) != INTSXP || TYPEOF(digits) != INTSXP || Rf_xlength(header) != n) return false;
  const int* const h = INTEGER(header);
  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const auto v = static_cast<unsigned>(h[i]);
    if ((v >> 20) != 0 || header_special(v) > kelvo::exact::special_all) return false;
    if (header_first(v) + header_size(v) > static_cast<unsigned>(kelvo::exact::n_digits)) return false;
    total += header_size(v);
  }
  return total == Rf_xlength(digits);
}

StateView view_of(SEXP state) {
  StateView v;
  if (Rf_isNull(state)) return v;
  v.header = INTEGER(VECTOR_ELT(state, 0));
  v.digits = INTEGER(VECTOR_ELT(state, 1));
  v.n_digits = Rf_xlength(VECTOR_ELT(state, 1));
  return v;
}

// Builds states in C++ memory and hands them to R at the end, in one
// allocation of the size actually needed.
class StateWriter {
 public:
  explicit StateWriter(const R_xlen_t n) : header_(static_cast<std::size_t>(n)) {}

  // Rounds `sum` and keeps its compact form as accumulator i.
  double put(const R_xlen_t i, kelvo::ExactSum& sum) {
    const double value = sum.rounded();
    std::uint32_t words[kelvo::exact::n_digits];
    int first = 0;
    const int n = sum.compact(words, first);
    header_[static_cast<std::size_t>(i)] =
        static_cast<int>(static_cast<unsigned>(first) | (static_cast<unsigned>(n) << 8) |
                         (sum.special() << 16));
    digits_.insert(digits_.end(), words, words + n);
    return value;
  }

  SEXP to_r() const {
    const std::vector<int>& header = header_;
    const std::vector<std::uint32_t>& digits = digits_;
    return kelvo::r::unwind_protected([&]() -> SEXP {
      SEXP state = PROTECT(Rf_allocVector(VECSXP, 2));
      SEXP h = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(header.size()));
      SET_VECTOR_ELT(state, 0, h);
      if (!header.empty()) std::memcpy(INTEGER(h), header.data(), header.size() * sizeof(int));
      SEXP d = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(digits.size()));
      SET_VECTOR_ELT(state, 1, d);
      if (!digits.empty()) std::memcpy(INTEGER(d), digits.data(), digits.size() * sizeof(int));
      SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
      SET_STRING_ELT(names, 0, Rf_mkChar("header"));
      SET_STRING_ELT(names, 1, Rf_mkChar("digits"));
      Rf_setAttrib(state, R_NamesSymbol, names);
      UNPROTECT(2);
      return state;
    });
  }

 private:
  std::vector<int> header_;
  std::vector<std::uint32_t> digits_;
};

// Reads accumulator i of a state into `sum`; `offset` walks the digits.
void add_state(const StateView& v, const R_xlen_t i, R_xlen_t& offset, kelvo::ExactSum& sum) {
  const auto h = static_cast<unsigned>(v.header[i]);
  const int n = static_cast<int>(header_size(h));
  sum.add_compact(static_cast<int>(header_first(h)),
                  reinterpret_cast<const std::uint32_t*>(v.digits + offset), n);
  sum.add_special(header_special(h));
  offset += n;
}

}  // namespace

// state: anything; n: the number of accumulators it must hold (a double).
// Returns TRUE when it is a well-formed exact state.
extern "C" SEXP kelvo_exact_state_valid(SEXP state, SEXP n) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    const bool ok = TYPEOF(n) == REALSXP && Rf_xlength(n) == 1 &&
                    state_valid(state, static_cast<R_xlen_t>(REAL(n)[0]));
    return Rf_ScalarLogical(ok ? TRUE : FALSE);
  });
}

namespace {

// Rounds the exact sums of a call into `out` (n_grid x n_cols) and returns
// their state. The sum of accumulator i is that of `table` (when given;
// accumulator j * (n_grid + 1) + c for cell c of column j), plus out[i]
// itself when `add_out` (a count of entries, exact as a double), plus the
// earlier sums: their state when given, else their values.
SEXP finish_exact(const kelvo::ExactCellTable* table, const bool add_out, const int n_grid,
                  const kelvo::index_t n_cols, double* const out, SEXP init_mark, SEXP init_state) {
  const R_xlen_t n = static_cast<R_xlen_t>(n_grid) * n_cols;
  const auto per_column = static_cast<std::size_t>(n_grid) + 1;
  const StateView init = view_of(init_state);
  const double* const init_values = Rf_isNull(init_mark) ? nullptr : REAL(init_mark);
  StateWriter writer(n);
  R_xlen_t offset = 0;
  for (R_xlen_t j = 0; j < n_cols; ++j) {
    for (R_xlen_t c = 0; c < n_grid; ++c) {
      const R_xlen_t i = c + n_grid * j;
      kelvo::ExactSum sum =
          table == nullptr
              ? kelvo::ExactSum()
              : table->total(static_cast<std::size_t>(j) * per_column + static_cast<std::size_t>(c));
      if (add_out) sum.add(out[i]);
      if (init.header != nullptr) {
        add_state(init, i, offset, sum);
      } else if (init_values != nullptr) {
        sum.add(init_values[i]);
      }
      out[i] = writer.put(i, sum);
    }
  }
  return writer.to_r();
}

template <class Count>
kelvo::SumReport add_exact_rows(const kelvo::SumShape& shape, SEXP covar, SEXP grid, SEXP mark,
                                const Count* count, SEXP count_sum, kelvo::ExactCellTable& table) {
  kelvo::ExactRowSums sink(shape, REAL(mark), table);
  return kelvo::add_row_counts(shape, REAL(covar), REAL(grid), count, INTEGER(count_sum), sink);
}

}  // namespace

// The sums of cell_sums(exact = TRUE), in one pass over the data.
// covar, grid, mark, count, shape, dimnames: as for kelvo_cell_sums;
// init_mark, init_count: earlier sums or NULL; init_state: the exact state
// of init_mark (checked with kelvo_exact_state_valid) or NULL. Returns
// list(mark_sum, count_sum, report, state) with the report of
// kelvo_cell_sums; the sums and the state are NULL when a count was refused
// before anything was summed.
extern "C" SEXP kelvo_exact_cell_sums(SEXP covar, SEXP grid, SEXP mark, SEXP count, SEXP shape,
                                      SEXP init_mark, SEXP init_count, SEXP init_state,
                                      SEXP dimnames) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    using namespace kelvo::r::report;
    const kelvo::SumShape dims{static_cast<kelvo::index_t>(REAL(shape)[0]),
                               static_cast<kelvo::index_t>(REAL(shape)[1]),
                               static_cast<int>(Rf_xlength(grid))};
    const Rcpp::List result(kelvo::r::unwind_protected([] { return Rf_allocVector(VECSXP, 4); }));
    Rcpp::NumericVector report(
        kelvo::r::unwind_protected([] { return Rf_allocVector(REALSXP, report_size); }));
    std::fill(report.begin(), report.end(), 0.0);
    SET_VECTOR_ELT(result, 2, report);

    if (TYPEOF(count) == REALSXP) {
      report[report_bad_count] = kelvo::r::first_bad_count(REAL(count), Rf_xlength(count));
      if (report[report_bad_count] > 0) return result;
    }

    const int n_cols = static_cast<int>(dims.n_cols);
    const Rcpp::RObject mark_sum(kelvo::r::new_sums(REALSXP, dims.n_grid, n_cols, R_NilValue, dimnames));
    const Rcpp::RObject count_sum(kelvo::r::new_sums(INTSXP, dims.n_grid, n_cols, init_count, dimnames));
    SET_VECTOR_ELT(result, 0, mark_sum);
    SET_VECTOR_ELT(result, 1, count_sum);

    const auto per_column = static_cast<std::size_t>(dims.n_grid) + 1;
    kelvo::ExactCellTable table(per_column * static_cast<std::size_t>(dims.n_cols));
    const kelvo::SumReport seen =
        TYPEOF(count) == INTSXP
            ? add_exact_rows(dims, covar, grid, mark, INTEGER(count), count_sum, table)
            : add_exact_rows(dims, covar, grid, mark, REAL(count), count_sum, table);
    report[report_nan_covariates] = static_cast<double>(seen.nan_covariates);
    report[report_unplaced] = static_cast<double>(seen.unplaced);
    report[report_count_overflow] = seen.count_overflow ? 1.0 : 0.0;
    SET_VECTOR_ELT(result, 3, finish_exact(&table, false, dims.n_grid, dims.n_cols, REAL(mark_sum),
                                           init_mark, init_state));
    return result;
  });
}

// The exact state of cell_sums_td(exact = TRUE). grid, shape: as for
// kelvo_cell_sums; sums: the n_grid x n_cols mark sums of a per-entry
// kelvo_cell_sums call without earlier sums, freshly allocated by it: the
// number of entries taken per cell. init_mark: earlier mark sums or NULL;
// init_state: their exact state (checked with kelvo_exact_state_valid) or
// NULL. Writes the exact sums, rounded, into `sums` and returns the new
// state.
extern "C" SEXP kelvo_exact_entry_sums(SEXP grid, SEXP shape, SEXP sums, SEXP init_mark,
                                       SEXP init_state) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    return finish_exact(nullptr, true, static_cast<int>(Rf_xlength(grid)),
                        static_cast<kelvo::index_t>(REAL(shape)[1]), REAL(sums), init_mark,
                        init_state);
  });
}

// states: a list of exact states of n accumulators each (all checked).
// Returns list(sums, state): the exact sums of all of them, rounded, and
// their state.
extern "C" SEXP kelvo_exact_combine(SEXP states, SEXP n_accumulators) {
  return kelvo::r::call_guarded([&]() -> SEXP {
    const auto n = static_cast<R_xlen_t>(REAL(n_accumulators)[0]);
    const R_xlen_t k = Rf_xlength(states);
    std::vector<StateView> views;
    for (R_xlen_t s = 0; s < k; ++s) views.push_back(view_of(VECTOR_ELT(states, s)));
    std::vector<R_xlen_t> offsets(static_cast<std::size_t>(k), 0);
    const Rcpp::List result(kelvo::r::unwind_protected([] { return Rf_allocVector(VECSXP, 2); }));
    const Rcpp::RObject sums(kelvo::r::unwind_protected([n] { return Rf_allocVector(REALSXP, n); }));
    SET_VECTOR_ELT(result, 0, sums);
    double* const out = REAL(sums);
    StateWriter writer(n);
    for (R_xlen_t i = 0; i < n; ++i) {
      kelvo::ExactSum sum;
      for (R_xlen_t s = 0; s < k; ++s) add_state(views[static_cast<std::size_t>(s)], i, offsets[static_cast<std::size_t>(s)], sum);
      out[i] = writer.put(i, sum);
    }
    SET_VECTOR_ELT(result, 1, writer.to_r());
    return result;
  });
}
