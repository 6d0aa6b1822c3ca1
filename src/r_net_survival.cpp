// The .Call entry point behind net_survival().
//
// The R function has checked the arguments and built the rate lookup; this
// glue verifies the storage types and lengths it is handed once more, reads
// the subjects' columns where they lie (a copy only for vectors R holds no
// pointer to, such as compact sequences, so that the caller's objects are
// never changed, not even their internal form), and runs the kernel. The
// R objects of the answer are allocated before any C++ object, and R's
// errors are raised only once every C++ object is gone.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "net_survival.h"
#include "r_interrupt.h"

namespace {

using Copies = std::vector<std::vector<double>>;
using IntCopies = std::vector<std::vector<int>>;

const double* doubles_of(SEXP x, Copies& copies) {
  const double* p = REAL_OR_NULL(x);
  if (p != nullptr) return p;
  copies.emplace_back(static_cast<std::size_t>(XLENGTH(x)));
  REAL_GET_REGION(x, 0, XLENGTH(x), copies.back().data());
  return copies.back().data();
}

const int* ints_of(SEXP x, IntCopies& copies) {
  const int* p = TYPEOF(x) == LGLSXP ? LOGICAL_OR_NULL(x) : INTEGER_OR_NULL(x);
  if (p != nullptr) return p;
  copies.emplace_back(static_cast<std::size_t>(XLENGTH(x)));
  if (TYPEOF(x) == LGLSXP) {
    LOGICAL_GET_REGION(x, 0, XLENGTH(x), copies.back().data());
  } else {
    INTEGER_GET_REGION(x, 0, XLENGTH(x), copies.back().data());
  }
  return copies.back().data();
}

bool is_int(SEXP x, const R_xlen_t n) { return TYPEOF(x) == INTSXP && XLENGTH(x) == n; }
bool is_double(SEXP x, const R_xlen_t n) { return TYPEOF(x) == REALSXP && XLENGTH(x) == n; }

int int_at(SEXP list, const int k) {
  SEXP x = VECTOR_ELT(list, k);
  return TYPEOF(x) == INTSXP && XLENGTH(x) == 1 ? INTEGER_ELT(x, 0) : NA_INTEGER;
}

// The kernel's input, verified; an empty string when all is well.
std::string read_input(SEXP subjects, SEXP layout, SEXP rates, kelvo::NetSurvivalInput& in, Copies& copies,
                       IntCopies& int_copies) {
  if (TYPEOF(subjects) != VECSXP || XLENGTH(subjects) != 6) return "`time` is not what net_survival() made of it.";
  if (TYPEOF(layout) != VECSXP || XLENGTH(layout) != 4) return "`breaks` is not what net_survival() made of it.";
  if (TYPEOF(rates) != VECSXP || XLENGTH(rates) != 3) return "`rates` is not what net_survival() made of it.";
  SEXP time = VECTOR_ELT(subjects, 0);
  if (TYPEOF(time) != REALSXP) return "`time` must be double.";
  const R_xlen_t n = XLENGTH(time);
  in.n = n;
  in.time = doubles_of(time, copies);
  SEXP entry = VECTOR_ELT(subjects, 1);
  if (!Rf_isNull(entry)) {
    if (!is_double(entry, n)) return "`entry` must be double, one value per subject.";
    in.entry = doubles_of(entry, copies);
  }
  SEXP status = VECTOR_ELT(subjects, 2);
  const int levels = int_at(layout, 1);
  if (XLENGTH(status) != n || levels == NA_INTEGER) return "`status` must have one value per subject.";
  if (levels > 0) {
    if (TYPEOF(status) != INTSXP) return "`status` is not what net_survival() made of it.";
    in.coding = kelvo::EventCoding::factor;
    in.n_levels = levels;
    in.status_int = ints_of(status, int_copies);
  } else if (TYPEOF(status) == REALSXP) {
    in.coding = kelvo::EventCoding::zero_one_double;
    in.status_double = doubles_of(status, copies);
  } else if (TYPEOF(status) == INTSXP || TYPEOF(status) == LGLSXP) {
    in.coding = kelvo::EventCoding::zero_one_int;
    in.status_int = ints_of(status, int_copies);
  } else {
    return "`status` must be logical, numeric or a factor.";
  }
  SEXP breaks = VECTOR_ELT(layout, 0);
  if (TYPEOF(breaks) != REALSXP || XLENGTH(breaks) < 2 || XLENGTH(breaks) > 1e8) {
    return "`breaks` must hold at least two points.";
  }
  in.breaks = doubles_of(breaks, copies);
  in.n_breaks = static_cast<int>(XLENGTH(breaks));
  for (int k = 1; k < in.n_breaks; ++k) {
    if (!(in.breaks[k - 1] < in.breaks[k])) return "`breaks` must be increasing.";
  }
  in.n_groups = int_at(layout, 2);
  in.n_rate_by = int_at(layout, 3);
  if (in.n_groups == NA_INTEGER || in.n_groups < 1 || in.n_rate_by == NA_INTEGER || in.n_rate_by < 1) {
    return "`by` is not what net_survival() made of it.";
  }
  SEXP by = VECTOR_ELT(subjects, 3);
  if (!Rf_isNull(by)) {
    if (!is_int(by, n)) return "`by` must hold one group code per subject.";
    in.by = ints_of(by, int_copies);
  } else if (in.n_groups != 1) {
    return "`by` is not what net_survival() made of it.";
  }
  SEXP rate_by = VECTOR_ELT(subjects, 4);
  if (!Rf_isNull(rate_by)) {
    if (!is_int(rate_by, n)) return "`rate_by` must hold one group code per subject.";
    in.rate_by = ints_of(rate_by, int_copies);
  } else if (in.n_rate_by != 1) {
    return "`rate_by` is not what net_survival() made of it.";
  }
  SEXP starts = VECTOR_ELT(subjects, 5);
  SEXP bounds = VECTOR_ELT(rates, 0);
  if (TYPEOF(starts) != VECSXP || TYPEOF(bounds) != VECSXP || XLENGTH(starts) != XLENGTH(bounds)) {
    return "`rates` has scales that do not fit `start`.";
  }
  double cells = 1;
  for (R_xlen_t j = 0; j < XLENGTH(starts); ++j) {
    SEXP s = VECTOR_ELT(starts, j);
    SEXP b = VECTOR_ELT(bounds, j);
    if (TYPEOF(s) != REALSXP || (XLENGTH(s) != n && XLENGTH(s) != 1)) return "`start` must be double.";
    if (TYPEOF(b) != REALSXP || XLENGTH(b) < 1 || XLENGTH(b) > 1e9) return "`rates` has scales without bounds.";
    kelvo::RateScale sc;
    sc.constant = XLENGTH(s) == 1 && n != 1;
    sc.start = doubles_of(s, copies);
    sc.bounds = doubles_of(b, copies);
    sc.n_bounds = static_cast<int>(XLENGTH(b));
    for (int k = 1; k < sc.n_bounds; ++k) {
      if (!(sc.bounds[k - 1] < sc.bounds[k])) return "`rates` has bounds that are not increasing.";
    }
    cells *= sc.n_bounds;
    in.scales.push_back(sc);
  }
  SEXP rate = VECTOR_ELT(rates, 1);
  SEXP group_of = VECTOR_ELT(rates, 2);
  const double crossed = static_cast<double>(in.n_groups) * in.n_rate_by;
  if (TYPEOF(rate) != REALSXP || XLENGTH(rate) < 1 || static_cast<double>(XLENGTH(rate)) / cells !=
                                                           static_cast<double>(XLENGTH(rate) / static_cast<R_xlen_t>(cells))) {
    return "`rates` has rates that do not fit its cells.";
  }
  const R_xlen_t n_rate_groups = XLENGTH(rate) / static_cast<R_xlen_t>(cells);
  if (TYPEOF(group_of) != INTSXP || static_cast<double>(XLENGTH(group_of)) != crossed) {
    return "`rates` has groups that do not fit `by`.";
  }
  in.rate = doubles_of(rate, copies);
  in.n_rate_cells = static_cast<kelvo::ns_index>(cells);
  for (R_xlen_t g = 0; g < XLENGTH(group_of); ++g) {
    const int v = INTEGER_ELT(group_of, g);
    if (v != NA_INTEGER && (v < 0 || v >= n_rate_groups)) return "`rates` has groups that do not fit `by`.";
    in.rate_group_of.push_back(v == NA_INTEGER ? -1 : v);
  }
  return std::string();
}

std::vector<double> report_values(const kelvo::NetSurvivalReport& r) {
  std::vector<double> out;
  out.push_back(static_cast<double>(r.missing_subjects));
  for (int c = 0; c < kelvo::n_net_columns; ++c) out.push_back(static_cast<double>(r.missing[c]));
  for (int c = 0; c < kelvo::n_net_columns; ++c) {
    out.push_back(r.first_bad[c] < 0 ? -1.0 : static_cast<double>(r.first_bad[c]) + 1.0);
  }
  out.push_back(r.bad_scale + 1.0);
  out.push_back(static_cast<double>(r.zero_time));
  out.push_back(static_cast<double>(r.outside));
  out.push_back(static_cast<double>(r.rate_missing_subjects));
  out.push_back(r.rate_first_subject < 0 ? -1.0 : static_cast<double>(r.rate_first_subject) + 1.0);
  out.push_back(static_cast<double>(r.rate_first_cell));
  out.push_back(static_cast<double>(r.rate_first_group));
  return out;
}

constexpr R_xlen_t report_length = 1 + 2 * kelvo::n_net_columns + 7;

// Runs the kernel into the answer's vectors; the text of an error, or
// "interrupt", or an empty string.
std::string run(SEXP subjects, SEXP layout, SEXP rates, const int threads, SEXP sums, SEXP counts, SEXP report) {
  try {
    kelvo::NetSurvivalInput in;
    Copies copies;
    IntCopies int_copies;
    copies.reserve(64);
    int_copies.reserve(8);
    std::string problem = read_input(subjects, layout, rates, in, copies, int_copies);
    if (!problem.empty()) return problem;
    const R_xlen_t n_slots = static_cast<R_xlen_t>(in.n_groups) * (in.n_breaks - 1);
    if (XLENGTH(sums) != n_slots * kelvo::n_net_sums || XLENGTH(counts) != n_slots * kelvo::n_net_counts) {
      return "`breaks` and `by` do not fit the answer.";
    }
    kelvo::NetSurvivalSums out;
    kelvo::NetSurvivalReport rep;
    kelvo::net_survival_sums(in, threads, kelvo::r::InterruptPoll(), out, rep);
    if (rep.stopped) return "interrupt";
    std::copy(out.sums.begin(), out.sums.end(), REAL(sums));
    double* c = REAL(counts);
    for (std::size_t j = 0; j < out.counts.size(); ++j) c[j] = static_cast<double>(out.counts[j]);
    const std::vector<double> values = report_values(rep);
    std::copy(values.begin(), values.end(), REAL(report));
  } catch (const std::bad_alloc&) {
    return "net_survival() ran out of memory.";
  }
  return std::string();
}

}  // namespace

// subjects: list(time, entry or NULL, status, by codes or NULL, rate_by
// codes or NULL, the subjects' values of the rate table's scales at entry);
// layout: list(breaks, status levels (0 for 0/1 codes), number of groups,
// number of rate_by groups); rates: list(bounds per table scale, dense
// rates, rate group of each crossed group); threads: an integer. Returns
// list(sums, counts, report).
extern "C" SEXP kelvo_net_survival(SEXP subjects, SEXP layout, SEXP rates, SEXP threads_arg) {
  if (TYPEOF(layout) != VECSXP || XLENGTH(layout) != 4 || TYPEOF(VECTOR_ELT(layout, 0)) != REALSXP) {
    Rf_error("`breaks` is not what net_survival() made of it.");
  }
  const int n_groups = int_at(layout, 2);
  const R_xlen_t n_breaks = XLENGTH(VECTOR_ELT(layout, 0));
  const int threads = TYPEOF(threads_arg) == INTSXP && XLENGTH(threads_arg) == 1 ? INTEGER_ELT(threads_arg, 0) : 0;
  if (n_groups == NA_INTEGER || n_groups < 1 || n_breaks < 2 || threads < 1) {
    Rf_error("`breaks`, `by` or `threads` is not what net_survival() made of it.");
  }
  const R_xlen_t n_slots = static_cast<R_xlen_t>(n_groups) * (n_breaks - 1);
  SEXP sums = PROTECT(Rf_allocVector(REALSXP, n_slots * kelvo::n_net_sums));
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, n_slots * kelvo::n_net_counts));
  SEXP report = PROTECT(Rf_allocVector(REALSXP, report_length));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, sums);
  SET_VECTOR_ELT(out, 1, counts);
  SET_VECTOR_ELT(out, 2, report);
  // The message leaves its std::string before R's error jumps out.
  char message[512] = {0};
  {
    const std::string problem = run(subjects, layout, rates, threads, sums, counts, report);
    std::snprintf(message, sizeof message, "%s", problem.c_str());
  }
  // An interrupt was taken by the kernel's polls: R hears of it from the
  // R function, which is handed NULL.
  if (std::strcmp(message, "interrupt") == 0) {
    UNPROTECT(4);
    return R_NilValue;
  }
  if (message[0] != '\0') {
    UNPROTECT(4);
    Rf_error("%s", message);
  }
  UNPROTECT(4);
  return out;
}
