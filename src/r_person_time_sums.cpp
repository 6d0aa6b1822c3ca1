#include "r_person_time_sums.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "r_arguments.h"
#include "r_exact_state.h"
#include "r_input_reading.h"

namespace kelvo {
namespace r {

namespace {

const char* const part_names[n_parts] = {"time",           "weighted_time", "expected", "weighted_expected",
                                         "weighted_events", "events",        "subjects"};

// The kernel's number of each exact sum (see PersonTimeSums::exact_total()).
int exact_number(const int part) {
  switch (part) {
    case part_time: return 0;
    case part_weighted_time: return 1;
    case part_expected: return 2;
    case part_weighted_expected: return 3;
    default: return 4;
  }
}

const char* const outside_names[n_outside_parts] = {"outside time", "outside weighted time",
                                                   "outside weighted events", "outside events",
                                                   "outside subjects"};

// Counts of the call added to init's as R adds integers; true when one
// left R's range.
bool add_counts(const std::vector<std::int64_t>& counted, SEXP before_sexp, int* const out) {
  bool overflow = false;
  const auto n = static_cast<R_xlen_t>(counted.size());
  std::vector<int> before(static_cast<std::size_t>(Rf_isNull(before_sexp) ? 0 : n));
  if (!before.empty()) naming_argument("init", [&] { read_ints(before_sexp, 0, n, before.data()); });
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::int64_t b = before.empty() ? 0 : before[static_cast<std::size_t>(i)];
    const std::int64_t s = b + counted[static_cast<std::size_t>(i)];
    const bool na = b == NA_INTEGER || s > std::numeric_limits<int>::max();
    overflow = overflow || (b != NA_INTEGER && na);
    out[i] = na ? NA_INTEGER : static_cast<int>(s);
  }
  return overflow;
}

// An exact state for n sums: the kernel's exact sums plus init's (its
// state, or else its rounded values), rounded into `out`.
SEXP exact_state_of(const R_xlen_t n, const std::function<ExactSum(R_xlen_t)>& total, SEXP state, SEXP values,
                    double* const out) {
  std::vector<ExactSum> cells(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) cells[static_cast<std::size_t>(i)] = total(i);
  if (!Rf_isNull(state)) {
    ExactState read;
    const bool ok = naming_argument("init", [&] { return read_exact_state(state, n, read); });
    if (!ok) refuse("init", "has an exact state that does not fit its sums.");
    std::size_t offset = 0;
    for (R_xlen_t i = 0; i < n; ++i) add_state(read, i, offset, cells[static_cast<std::size_t>(i)]);
  } else if (!Rf_isNull(values)) {
    std::vector<double> v(static_cast<std::size_t>(n));
    naming_argument("init", [&] { read_doubles(values, 0, n, v.data()); });
    for (R_xlen_t i = 0; i < n; ++i) cells[static_cast<std::size_t>(i)].add(v[static_cast<std::size_t>(i)]);
  }
  StateWriter writer(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!writer.put(i, cells[static_cast<std::size_t>(i)], out[i])) {
      refuse("init", "and the subjects add up to an exact sum outside the range that an exact state "
                     "holds, [-2^1229, 2^1229).");
    }
  }
  return writer.to_r();
}

SEXP new_array(const SEXPTYPE type, const R_xlen_t n, SEXP dim, SEXP dimnames) {
  return unwind_protect([=]() -> SEXP {
    SEXP x = PROTECT(Rf_allocVector(type, n));
    if (type == REALSXP) {
      std::fill(REAL(x), REAL(x) + n, 0.0);
    } else {
      std::fill(INTEGER(x), INTEGER(x) + n, 0);
    }
    Rf_setAttrib(x, R_DimSymbol, dim);
    Rf_setAttrib(x, R_DimNamesSymbol, dimnames);
    UNPROTECT(1);
    return x;
  });
}

}  // namespace

PersonTimeOutputs::PersonTimeOutputs(const PersonTimeShape& shape, const R_xlen_t n_slots, SEXP layout, SEXP init)
    : shape_(shape), n_slots_(n_slots), init_(init),
      parts_(unwind_protect([] { return Rf_allocVector(VECSXP, n_parts + 3); })) {
  SEXP dim = VECTOR_ELT(layout, 3);
  SEXP event_dim = VECTOR_ELT(layout, 5);
  const auto dim_fits = [](SEXP d, const double n) {
    if (TYPEOF(d) != INTSXP) return false;
    double p = 1;
    for (R_xlen_t k = 0; k < XLENGTH(d); ++k) p *= INTEGER_ELT(d, k);
    return p == n;
  };
  const R_xlen_t n_events = n_slots * shape.n_event_types;
  if (!dim_fits(dim, static_cast<double>(n_slots)) || !dim_fits(event_dim, static_cast<double>(n_events))) {
    refuse("breaks", "is not what person_time() made of it.");
  }
  if (!Rf_isNull(init) && (TYPEOF(init) != VECSXP || XLENGTH(init) != n_parts + 2)) {
    refuse("init", "is not what person_time() made of it.");
  }
  for (int p = 0; p < n_parts; ++p) {
    const bool events = p == part_weighted_events || p == part_events;
    const R_xlen_t n = events ? n_events : n_slots;
    SEXP from = init_part(p);
    if (!kept(p)) {
      if (!Rf_isNull(from)) refuse("init", std::string("has ") + part_names[p] + " where this call has none.");
      continue;
    }
    const SEXPTYPE type = p == part_events || p == part_subjects ? INTSXP : REALSXP;
    if (!Rf_isNull(init) && (static_cast<SEXPTYPE>(TYPEOF(from)) != type || XLENGTH(from) != n)) {
      refuse("init", std::string("has no ") + part_names[p] + " of the shape of this call's.");
    }
    SEXP x = new_array(type, n, events ? event_dim : dim, VECTOR_ELT(layout, events ? 6 : 4));
    SET_VECTOR_ELT(parts_, p, x);
    // Ordered sums go on from init's values; exact ones meet them at the end.
    if (type == REALSXP && !shape.exact && !Rf_isNull(from)) {
      naming_argument("init", [&] { read_doubles(from, 0, n, REAL(x)); });
    }
  }
  if (shape.window) start_outside();
}

bool PersonTimeOutputs::outside_kept(const int part) const {
  return (part != outside_weighted_time && part != outside_weighted_events) || shape_.weights;
}

SEXP PersonTimeOutputs::init_outside(const int part) const {
  if (Rf_isNull(init_)) return R_NilValue;
  SEXP outside = VECTOR_ELT(init_, n_parts + 1);
  if (TYPEOF(outside) != VECSXP || XLENGTH(outside) != n_outside_parts + 1) {
    refuse("init", "has no sums outside the window of the shape of this call's.");
  }
  return part < n_outside_parts ? VECTOR_ELT(outside, part) : VECTOR_ELT(outside, n_outside_parts);
}

// The outside sums, allocated (per group, and per event type for events)
// and, for ordered sums, started from init's.
void PersonTimeOutputs::start_outside() {
  SEXP outside = unwind_protect([] { return Rf_allocVector(VECSXP, n_outside_parts + 1); });
  SET_VECTOR_ELT(parts_, n_parts + 2, outside);
  const R_xlen_t groups = shape_.n_groups;
  for (int p = 0; p < n_outside_parts; ++p) {
    SEXP from = init_outside(p);
    if (!outside_kept(p)) {
      if (!Rf_isNull(from)) refuse("init", std::string("has ") + outside_names[p] + " where this call has none.");
      continue;
    }
    const bool events = p == outside_weighted_events || p == outside_events;
    const R_xlen_t n = events ? groups * shape_.n_event_types : groups;
    const SEXPTYPE type = p == outside_events || p == outside_subjects ? INTSXP : REALSXP;
    if (!Rf_isNull(init_) && (static_cast<SEXPTYPE>(TYPEOF(from)) != type || XLENGTH(from) != n)) {
      refuse("init", std::string("has no ") + outside_names[p] + " of the shape of this call's.");
    }
    SEXP x = new_array(type, n, R_NilValue, R_NilValue);
    SET_VECTOR_ELT(outside, p, x);
    if (type == REALSXP && !shape_.exact && !Rf_isNull(from)) {
      naming_argument("init", [&] { read_doubles(from, 0, n, REAL(x)); });
    }
  }
}

void PersonTimeOutputs::finish_outside(const PersonTimeSums& sums, bool& overflow) {
  SEXP outside = VECTOR_ELT(parts_, n_parts + 2);
  overflow = add_counts(sums.outside_events(), init_outside(outside_events),
                        INTEGER(VECTOR_ELT(outside, outside_events))) || overflow;
  overflow = add_counts(sums.outside_subjects(), init_outside(outside_subjects),
                        INTEGER(VECTOR_ELT(outside, outside_subjects))) || overflow;
  if (!shape_.exact) return;
  SEXP init_states = init_outside(n_outside_parts);
  if (!Rf_isNull(init_states) && (TYPEOF(init_states) != VECSXP || XLENGTH(init_states) != 3)) {
    refuse("init", "has an exact state that does not fit its sums.");
  }
  SEXP states = unwind_protect([] { return Rf_allocVector(VECSXP, 3); });
  SET_VECTOR_ELT(outside, n_outside_parts, states);
  for (int p = 0; p <= outside_weighted_events; ++p) {
    if (!outside_kept(p)) continue;
    SEXP x = VECTOR_ELT(outside, p);
    const int which = p == outside_time ? 0 : p == outside_weighted_time ? 1 : 4;
    SEXP state = Rf_isNull(init_states) ? R_NilValue : VECTOR_ELT(init_states, p);
    SET_VECTOR_ELT(states, p,
                   exact_state_of(XLENGTH(x), [&](const R_xlen_t i) { return sums.exact_outside_total(which, i); },
                                  state, init_outside(p), REAL(x)));
  }
}

bool PersonTimeOutputs::kept(const int part) const {
  switch (part) {
    case part_weighted_time:
    case part_weighted_events: return shape_.weights;
    case part_expected: return shape_.rates;
    case part_weighted_expected: return shape_.rates && shape_.weights;
    default: return true;
  }
}

SEXP PersonTimeOutputs::init_part(const int part) const {
  return Rf_isNull(init_) ? R_NilValue : VECTOR_ELT(init_, part);
}

PersonTimeSums::Outputs PersonTimeOutputs::kernel_outputs() const {
  PersonTimeSums::Outputs o;
  if (shape_.exact) return o;
  const auto at = [&](const int p) { return kept(p) ? REAL(VECTOR_ELT(parts_, p)) : nullptr; };
  o.time = at(part_time);
  o.weighted_time = at(part_weighted_time);
  o.expected = at(part_expected);
  o.weighted_expected = at(part_weighted_expected);
  o.weighted_events = at(part_weighted_events);
  if (shape_.window) {
    SEXP outside = VECTOR_ELT(parts_, n_parts + 2);
    const auto out = [&](const int p) { return outside_kept(p) ? REAL(VECTOR_ELT(outside, p)) : nullptr; };
    o.outside_time = out(outside_time);
    o.outside_weighted_time = out(outside_weighted_time);
    o.outside_weighted_events = out(outside_weighted_events);
  }
  return o;
}

SEXP PersonTimeOutputs::finish(const PersonTimeSums& sums, const PersonTimeReport& report) {
  // Counts: init's plus those of the call, as R adds integers (every term
  // is one, so the order does not matter).
  bool overflow = false;
  for (const int p : {part_events, part_subjects}) {
    const std::vector<std::int64_t>& counted = p == part_events ? sums.events() : sums.subjects();
    overflow = add_counts(counted, init_part(p), INTEGER(VECTOR_ELT(parts_, p))) || overflow;
  }
  if (shape_.window) finish_outside(sums, overflow);
  if (shape_.exact) SET_VECTOR_ELT(parts_, n_parts, finish_exact(sums));
  SEXP rep = unwind_protect([] { return Rf_allocVector(REALSXP, 24); });
  SET_VECTOR_ELT(parts_, n_parts + 1, rep);
  double* const r = REAL(rep);
  r[0] = static_cast<double>(report.missing_subjects);
  for (int c = 0; c < n_columns; ++c) {
    r[1 + c] = static_cast<double>(report.missing[c]);
    r[6 + c] = static_cast<double>(report.first_bad[c] + 1);
  }
  r[11] = report.bad_scale + 1;
  r[12] = static_cast<double>(report.rate_missing_subjects);
  r[13] = static_cast<double>(report.rate_first_subject + 1);
  r[14] = static_cast<double>(report.rate_first_cell);
  r[15] = report.rate_first_group + 1;
  r[16] = overflow ? 1.0 : 0.0;
  r[17] = static_cast<double>(report.uncovered_subjects);
  r[18] = static_cast<double>(report.uncovered_first + 1);
  r[19] = report.uncovered_scale + 1;
  r[20] = report.uncovered_above ? 1.0 : 0.0;
  r[21] = report.uncovered_from;
  r[22] = report.uncovered_to;
  r[23] = static_cast<double>(report.zero_time_events);
  return parts_;
}

SEXP PersonTimeOutputs::finish_exact(const PersonTimeSums& sums) {
  SEXP init_states = Rf_isNull(init_) ? R_NilValue : VECTOR_ELT(init_, n_parts);
  if (!Rf_isNull(init_states) && (TYPEOF(init_states) != VECSXP || XLENGTH(init_states) != n_parts)) {
    refuse("init", "has an exact state that does not fit its sums.");
  }
  const kelvo::r::held states(unwind_protect([] { return Rf_allocVector(VECSXP, n_parts); }));
  for (int p = 0; p <= part_weighted_events; ++p) {
    if (!kept(p)) continue;
    double* const out = REAL(VECTOR_ELT(parts_, p));
    const R_xlen_t n = XLENGTH(VECTOR_ELT(parts_, p));
    SEXP state = Rf_isNull(init_states) ? R_NilValue : VECTOR_ELT(init_states, p);
    SET_VECTOR_ELT(states, p,
                   exact_state_of(n, [&](const R_xlen_t i) { return sums.exact_total(exact_number(p), i); }, state,
                                  init_part(p), out));
  }
  return states;
}

}  // namespace r
}  // namespace kelvo
