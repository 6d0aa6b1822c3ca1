// The .Call entry point behind person_time().
//
// The R function has checked the arguments; nothing it says is taken on
// trust here all the same: the storage type and real length of every
// vector, the grids' order and the shapes of `init` and of the rate table
// are verified before anything is read, and a mismatch is refused (see
// r_arguments.h). The subjects' values themselves (missing, negative or
// infinite, codes out of range) are checked by the kernel as it reads them,
// and come back as figures that the R function turns into its errors.
//
// The result's sums are the only R objects of the size of the result that
// are allocated; the subjects' columns are read where they lie (see
// r_person_time_columns.h).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cell_rule.h"
#include "person_time.h"
#include "r_arguments.h"
#include "r_interrupt.h"
#include "r_person_time_columns.h"
#include "r_person_time_sums.h"

namespace {

using kelvo::r::naming_argument;
using kelvo::r::refuse;

std::string count_text(const R_xlen_t n) { return std::to_string(static_cast<long long>(n)); }

SEXP element(SEXP list, const R_xlen_t i) { return VECTOR_ELT(list, i); }

bool is_numeric_storage(SEXP x) { return TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP; }

void verify_numeric(SEXP x, const char* argument, const R_xlen_t n, const bool one_allowed) {
  if (!is_numeric_storage(x)) refuse(argument, std::string("must be numeric, not ") + Rf_type2char(TYPEOF(x)) + ".");
  if (XLENGTH(x) != n && !(one_allowed && XLENGTH(x) == 1)) {
    refuse(argument, "holds " + count_text(XLENGTH(x)) + " values where " + count_text(n) + " are needed.");
  }
}

int int_of(SEXP x, const char* argument) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER_ELT(x, 0) == NA_INTEGER) {
    refuse(argument, "is not what person_time() made of it.");
  }
  return INTEGER_ELT(x, 0);
}

// Copies of the grids R has no pointer for (compact sequences).
using GridCopies = std::vector<std::vector<double>>;

// The grids of `breaks` (a list of double vectors, each in order).
std::vector<kelvo::Breaks> grids_of(SEXP breaks, const char* argument, GridCopies& copies) {
  if (TYPEOF(breaks) != VECSXP) refuse(argument, "must be a list of grids.");
  std::vector<kelvo::Breaks> out;
  for (R_xlen_t k = 0; k < XLENGTH(breaks); ++k) {
    SEXP g = element(breaks, k);
    if (TYPEOF(g) != REALSXP || XLENGTH(g) < 1 || XLENGTH(g) > 1073741823) {
      refuse(argument, "must hold numeric grids of at least one point.");
    }
    copies.emplace_back();
    const double* p = naming_argument(argument, [&] { return kelvo::r::doubles_of(g, copies.back()); });
    const int n = static_cast<int>(XLENGTH(g));
    if (!kelvo::is_sorted_without_nan(p, n)) refuse(argument, "must hold grids in non-decreasing order without NA.");
    out.push_back(kelvo::Breaks{p, n});
  }
  return out;
}

// The rate table as rate_lookup() returns it, verified against the result.
void read_rates(SEXP rates, kelvo::PersonTimeShape& shape, GridCopies& copies) {
  if (Rf_isNull(rates)) return;
  if (TYPEOF(rates) != VECSXP || XLENGTH(rates) != 7) refuse("rates", "is not a rate lookup.");
  SEXP scales = element(rates, 0);
  SEXP rate = element(rates, 2);
  SEXP group_of = element(rates, 3);
  const int n_rate_groups = int_of(element(rates, 4), "rates");
  shape.rate_breaks = grids_of(element(rates, 1), "rates", copies);
  if (TYPEOF(scales) != INTSXP || XLENGTH(scales) != static_cast<R_xlen_t>(shape.rate_breaks.size())) {
    refuse("rates", "has scales that do not fit its breaks.");
  }
  int last = 0;
  for (R_xlen_t j = 0; j < XLENGTH(scales); ++j) {
    const int s = INTEGER_ELT(scales, j);
    if (s <= last || s > static_cast<int>(shape.breaks.size())) refuse("rates", "has scales that are not the result's.");
    shape.rate_scale.push_back(s - 1);
    last = s;
  }
  double cells = n_rate_groups;
  for (const kelvo::Breaks& b : shape.rate_breaks) cells *= b.n;
  if (TYPEOF(rate) != REALSXP || n_rate_groups < 1 || static_cast<double>(XLENGTH(rate)) != cells) {
    refuse("rates", "has rates that do not fit its cells.");
  }
  copies.emplace_back();
  shape.rate = naming_argument("rates", [&] { return kelvo::r::doubles_of(rate, copies.back()); });
  if (TYPEOF(group_of) != INTSXP || XLENGTH(group_of) != shape.n_groups) refuse("rates", "has groups that do not fit `by`.");
  for (R_xlen_t g = 0; g < XLENGTH(group_of); ++g) {
    const int v = INTEGER_ELT(group_of, g);
    if (v != NA_INTEGER && (v < 0 || v >= n_rate_groups)) refuse("rates", "has groups that do not fit `by`.");
    shape.rate_group_of.push_back(v == NA_INTEGER ? -1 : v);
  }
  // What the table covers on each scale: from where its first band starts
  // (its first lower bound or below, -Inf for open) to where its last band
  // ends (above its last lower bound, Inf for open).
  SEXP lower = element(rates, 5);
  SEXP upper = element(rates, 6);
  const auto n_scales = static_cast<R_xlen_t>(shape.rate_breaks.size());
  if (TYPEOF(lower) != REALSXP || TYPEOF(upper) != REALSXP || XLENGTH(lower) != n_scales ||
      XLENGTH(upper) != n_scales) {
    refuse("rates", "has bands that do not fit its breaks.");
  }
  for (R_xlen_t j = 0; j < n_scales; ++j) {
    const double lo = REAL_ELT(lower, j);
    const double hi = REAL_ELT(upper, j);
    const kelvo::Breaks& b = shape.rate_breaks[static_cast<std::size_t>(j)];
    if (std::isnan(lo) || !(lo <= b.points[0]) || std::isnan(hi) || !(hi > b.points[b.n - 1])) {
      refuse("rates", "has bands that do not fit its breaks.");
    }
    shape.rate_lower.push_back(lo);
    shape.rate_upper.push_back(hi);
  }
  shape.rates = true;
}

// How the kernel reads `status` (given `levels`, 0 for 0/1 codes), once
// its storage is verified.
kelvo::StatusCoding status_coding(SEXP status, const int levels, const R_xlen_t n) {
  if (Rf_isNull(status)) return kelvo::StatusCoding::none;
  const bool codes = TYPEOF(status) == INTSXP || TYPEOF(status) == LGLSXP;
  if (!codes && TYPEOF(status) != REALSXP) refuse("status", "must be logical, numeric or a factor.");
  if (XLENGTH(status) != n) {
    refuse("status", "holds " + count_text(XLENGTH(status)) + " values where " + count_text(n) + " are needed.");
  }
  if (levels > 0 && TYPEOF(status) != INTSXP) refuse("status", "is not what person_time() made of it.");
  if (levels > 0) return kelvo::StatusCoding::factor;
  return codes ? kelvo::StatusCoding::zero_one_int : kelvo::StatusCoding::zero_one_double;
}

SEXP person_time(SEXP subjects, SEXP layout, SEXP init, SEXP rates, SEXP threads_arg) {
  const int threads = kelvo::r::threads_argument(threads_arg);
  if (TYPEOF(subjects) != VECSXP || XLENGTH(subjects) != 5) refuse("time", "is not what person_time() made of it.");
  if (TYPEOF(layout) != VECSXP || XLENGTH(layout) != 10) refuse("breaks", "is not what person_time() made of it.");
  SEXP time = element(subjects, 0);
  SEXP starts = element(subjects, 1);
  SEXP status = element(subjects, 2);
  SEXP weights = element(subjects, 3);
  SEXP group = element(subjects, 4);
  if (!is_numeric_storage(time)) refuse("time", std::string("must be numeric, not ") + Rf_type2char(TYPEOF(time)) + ".");
  const R_xlen_t n = XLENGTH(time);
  if (TYPEOF(starts) != VECSXP || XLENGTH(starts) < 1) refuse("start", "must hold at least one time scale.");
  for (R_xlen_t k = 0; k < XLENGTH(starts); ++k) verify_numeric(element(starts, k), "start", n, true);

  kelvo::PersonTimeShape shape;
  GridCopies copies;
  copies.reserve(static_cast<std::size_t>(2 * XLENGTH(starts) + 1));
  shape.breaks = grids_of(element(layout, 0), "breaks", copies);
  if (shape.breaks.size() != static_cast<std::size_t>(XLENGTH(starts))) refuse("breaks", "must have a grid for every scale of `start`.");
  const int levels = int_of(element(layout, 1), "status");
  shape.n_groups = int_of(element(layout, 2), "by");
  shape.exact = Rf_asLogical(element(layout, 7)) == TRUE;
  shape.window = Rf_asLogical(element(layout, 8)) == TRUE;
  SEXP unit = element(layout, 9);
  if (TYPEOF(unit) != REALSXP || XLENGTH(unit) != 1 || !(REAL_ELT(unit, 0) > 0) || std::isinf(REAL_ELT(unit, 0))) {
    refuse("unit", "is not what person_time() made of it.");
  }
  shape.time_unit = REAL_ELT(unit, 0);
  shape.per_time_unit = 1.0 / shape.time_unit;
  shape.weights = !Rf_isNull(weights);
  const kelvo::StatusCoding coding = status_coding(status, levels, n);
  shape.n_event_types = levels > 1 ? levels - 1 : 1;
  if (shape.weights) verify_numeric(weights, "weights", n, false);
  if (!Rf_isNull(group)) {
    if (TYPEOF(group) != INTSXP || XLENGTH(group) != n) refuse("by", "must hold one group code per subject.");
  } else if (shape.n_groups != 1) {
    refuse("by", "is not what person_time() made of it.");
  }
  double slots = shape.n_groups;
  for (const kelvo::Breaks& b : shape.breaks) {
    if (shape.window && b.n < 2) refuse("breaks", "must hold grids of at least two points for a study window.");
    slots *= shape.window ? b.n - 1 : b.n;
  }
  if (shape.n_groups < 1 || slots * shape.n_event_types >= 1073741824.0) {
    refuse("breaks", "and `by` make too many cells: their product must stay below 2^30.");
  }
  read_rates(rates, shape, copies);

  kelvo::r::PersonTimeOutputs outputs(shape, static_cast<R_xlen_t>(slots), layout, init);
  kelvo::PersonTimeSums sums(shape, outputs.kernel_outputs(), threads);
  kelvo::r::SubjectReader reader(time, starts, status, weights, group, n, coding, levels);
  kelvo::RunOptions run;
  run.threads = threads;
  run.keep_going = kelvo::r::InterruptPoll();
  kelvo::PersonTimeReport report;
  const R_xlen_t chunk = reader.whole() ? std::max<R_xlen_t>(n, 1) : R_xlen_t{1} << 16;
  for (R_xlen_t first = 0; first < n && !report.stopped; first += chunk) {
    kelvo::SubjectColumns cols;
    reader.chunk(first, std::min(chunk, n - first), cols);
    sums.add(cols, run, report);
  }
  // Every thread has been joined: the interrupt is raised now, and the
  // partial sums are dropped with it.
  if (report.stopped) throw kelvo::r::interrupted{};
  return outputs.finish(sums, report);
}

}  // namespace

// subjects: list(time, start (a list of scales), status, weights, by codes);
// layout: list(breaks, status levels (0 for 0/1 codes), number of groups,
// dim and dimnames of the sums, dim and dimnames of the events, exact,
// window, the unit of the sums in units of `time`); init: NULL or the
// parts of an earlier result (and its outside sums); rates: NULL or
// rate_lookup()'s list; threads: an integer. Returns the parts of the
// result and a report, or a refusal.
extern "C" SEXP kelvo_person_time(SEXP subjects, SEXP layout, SEXP init, SEXP rates, SEXP threads) {
  return kelvo::r::refusing_entry([&] { return person_time(subjects, layout, init, rates, threads); });
}
