// The exact state of results in R storage (see r_exact_state.h), and the
// .Call entry points behind combine_cells() that work on it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "exact_sum.h"
#include "r_arguments.h"
#include "r_exact_state.h"
#include "r_input_reading.h"

namespace kelvo {
namespace r {

namespace {

constexpr unsigned header_first(const unsigned h) { return h & 0xFFu; }
constexpr unsigned header_size(const unsigned h) { return (h >> 8) & 0xFFu; }
constexpr unsigned header_special(const unsigned h) { return (h >> 16) & 0xFFu; }

std::vector<int> ints_of(SEXP x) {
  std::vector<int> out(static_cast<std::size_t>(XLENGTH(x)));
  if (!out.empty()) read_ints(x, 0, XLENGTH(x), out.data());
  return out;
}


// Adds sum i of a state to `sum`; `offset` walks the digits.

}  // namespace

void add_state(const ExactState& s, const R_xlen_t i, std::size_t& offset, ExactSum& sum) {
  const auto h = static_cast<unsigned>(s.header[static_cast<std::size_t>(i)]);
  const auto n = header_size(h);
  sum.add_compact(static_cast<int>(header_first(h)),
                  reinterpret_cast<const std::uint32_t*>(s.digits.data() + offset), static_cast<int>(n));
  sum.add_special(header_special(h));
  offset += n;
}

StateWriter::StateWriter(const R_xlen_t n) : header_(static_cast<std::size_t>(n)) {}

bool StateWriter::put(const R_xlen_t i, ExactSum& sum, double& value) {
  value = sum.rounded();
  std::uint32_t words[exact::n_digits];
  int first = 0;
  const int n = sum.compact(words, first);
  if (n < 0) return false;
  header_[static_cast<std::size_t>(i)] =
      static_cast<int>(static_cast<unsigned>(first) | (static_cast<unsigned>(n) << 8) | (sum.special() << 16));
  digits_.insert(digits_.end(), words, words + n);
  return true;
}

SEXP StateWriter::to_r() const {
  const std::vector<int>& header = header_;
  const std::vector<std::uint32_t>& digits = digits_;
  return unwind_protect([&]() -> SEXP {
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

bool read_exact_state(SEXP state, const R_xlen_t n, ExactState& out) {
  if (TYPEOF(state) != VECSXP || XLENGTH(state) != 2) return false;
  SEXP header = VECTOR_ELT(state, 0);
  SEXP digits = VECTOR_ELT(state, 1);
  if (TYPEOF(header) != INTSXP || TYPEOF(digits) != INTSXP || XLENGTH(header) != n) return false;
  out.header = ints_of(header);
  R_xlen_t total = 0;
  for (const int value : out.header) {
    const auto v = static_cast<unsigned>(value);
    // Bits 20 and up are unused; any set of the four special flags can
    // be seen.
    if ((v >> 20) != 0) return false;
    if (!ExactSum::compact_fits(static_cast<int>(header_first(v)), static_cast<int>(header_size(v)))) {
      return false;
    }
    total += header_size(v);
  }
  if (total != XLENGTH(digits)) return false;
  out.digits = ints_of(digits);
  return true;
}

SEXP finish_exact(const ExactRowTables* table, const bool add_out, const int n_grid, const index_t n_cols,
                  const int n_groups, double* const out, const ExactState* init_state,
                  const double* init_values) {
  const R_xlen_t per_group = static_cast<R_xlen_t>(n_grid) * n_cols;
  const R_xlen_t n = per_group * n_groups;
  const auto per_column = static_cast<std::size_t>(n_grid) * static_cast<std::size_t>(n_groups) + 1;
  StateWriter writer(n);
  std::size_t offset = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::size_t>(i % n_grid);
    const auto j = static_cast<std::size_t>((i / n_grid) % n_cols);
    const auto g = static_cast<std::size_t>(i / per_group);
    ExactSum sum = table == nullptr ? ExactSum() : table->total(j * per_column + g * n_grid + c);
    if (add_out) sum.add(out[i]);
    if (init_state != nullptr) {
      add_state(*init_state, i, offset, sum);
    } else if (init_values != nullptr) {
      sum.add(init_values[i]);
    }
    if (!writer.put(i, sum, out[i])) return R_NilValue;
  }
  return writer.to_r();
}

namespace {

// The exact sums of several states of n sums each, rounded into `out`, and
// their state, unprotected; NULL when a sum is beyond what a state holds.
SEXP combine_exact(const std::vector<ExactState>& states, const R_xlen_t n, double* const out) {
  std::vector<std::size_t> offsets(states.size(), 0);
  StateWriter writer(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    ExactSum sum;
    for (std::size_t s = 0; s < states.size(); ++s) add_state(states[s], i, offsets[s], sum);
    if (!writer.put(i, sum, out[i])) return R_NilValue;
  }
  return writer.to_r();
}

// Whether `value`, the rounding of an exact sum, is what a result shows as
// `shown`: the same bits, or both NA, or both a NaN other than NA (whose
// payload R does not keep: it changes with arithmetic and in text
// serialization).
bool shows_sum(const double value, const double shown) {
  if (ISNAN(value) || ISNAN(shown)) {
    return ISNAN(value) && ISNAN(shown) && R_IsNA(value) == R_IsNA(shown);
  }
  return exact::bits_of(value) == exact::bits_of(shown);
}

// Whether every sum of a well-formed state of n sums rounds to the mark sum
// that stands for it, mark_sum a double vector of n sums, read a region at
// a time.
bool state_rounds_to(const ExactState& state, SEXP mark_sum) {
  constexpr R_xlen_t step = 512;
  double shown[step];
  const R_xlen_t n = XLENGTH(mark_sum);
  std::size_t offset = 0;
  ExactSum sum;
  for (R_xlen_t at = 0; at < n; at += step) {
    const R_xlen_t len = std::min(step, n - at);
    read_doubles(mark_sum, at, len, shown);
    for (R_xlen_t k = 0; k < len; ++k) {
      sum.reset();
      add_state(state, at + k, offset, sum);
      if (!shows_sum(sum.rounded(), shown[k])) return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace r
}  // namespace kelvo

namespace {

R_xlen_t accumulator_count(SEXP n) {
  if (TYPEOF(n) != REALSXP || XLENGTH(n) != 1) return -1;
  const double v = REAL_ELT(n, 0);
  return v >= 0 && v <= 4503599627370496.0 && v == static_cast<double>(static_cast<R_xlen_t>(v))
             ? static_cast<R_xlen_t>(v)
             : -1;
}

}  // namespace

// state: anything; mark_sum: the sums it comes with, a double vector.
// Returns TRUE when state is a well-formed exact state of as many sums that
// R can read, each of which rounds to its mark sum; FALSE when it is no
// state of these sums; NA when it is one whose sums round to others; and
// R's message, a character string, when mark_sum cannot be read.
extern "C" SEXP kelvo_exact_state_valid(SEXP state, SEXP mark_sum) {
  return kelvo::r::guarded([&]() -> SEXP {
    int answer = FALSE;
    std::string unreadable;
    try {
      kelvo::r::ExactState read;
      if (TYPEOF(mark_sum) == REALSXP && kelvo::r::read_exact_state(state, XLENGTH(mark_sum), read)) {
        answer = NA_LOGICAL;  // from here on, only the sums are read
        if (kelvo::r::state_rounds_to(read, mark_sum)) answer = TRUE;
      }
    } catch (const kelvo::r::unreadable_input& e) {
      // an unreadable state is no state; unreadable sums are reported
      if (answer == NA_LOGICAL) unreadable = e.message;
      answer = FALSE;
    }
    return kelvo::r::unwind_protect([&] {
      return unreadable.empty() ? Rf_ScalarLogical(answer) : Rf_mkString(unreadable.c_str());
    });
  });
}

namespace {

// The states of a list, each of n sums; refuses the first that is not one
// as `..k` (1-based), the argument of combine_cells() it came from.
std::vector<kelvo::r::ExactState> read_states(SEXP states, const R_xlen_t n) {
  const R_xlen_t k = XLENGTH(states);
  std::vector<kelvo::r::ExactState> views(static_cast<std::size_t>(k));
  for (R_xlen_t s = 0; s < k; ++s) {
    bool ok = false;
    try {
      ok = kelvo::r::read_exact_state(VECTOR_ELT(states, s), n, views[static_cast<std::size_t>(s)]);
    } catch (const kelvo::r::unreadable_input&) {
      ok = false;
    }
    if (!ok) {
      const std::string part = ".." + kelvo::r::count_text(s + 1);
      kelvo::r::refuse(part.c_str(), "is not a valid \"kelvo_cells\" object: its exact state does not fit its sums.");
    }
  }
  return views;
}

}  // namespace

// states: a list of exact states of n sums each. Returns list(sums, state):
// the exact sums of all of them, rounded, and their state; or a refusal
// naming the first state that is not one, or saying that the sums are
// beyond what a state holds.
extern "C" SEXP kelvo_exact_combine(SEXP states, SEXP n_sums) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    const R_xlen_t n = accumulator_count(n_sums);
    if (TYPEOF(states) != VECSXP || n < 0) kelvo::r::refuse("states", "must be a list of exact states.");
    const std::vector<kelvo::r::ExactState> views = read_states(states, n);
    const kelvo::r::held result(kelvo::r::unwind_protect([] { return Rf_allocVector(VECSXP, 2); }));
    const kelvo::r::held sums(kelvo::r::unwind_protect([n] { return Rf_allocVector(REALSXP, n); }));
    SET_VECTOR_ELT(result, 0, sums);
    SEXP state = kelvo::r::combine_exact(views, n, REAL(sums));
    if (Rf_isNull(state)) throw kelvo::r::user_error{kelvo::r::parts_overflow_text};
    SET_VECTOR_ELT(result, 1, state);
    return result;
  });
}
