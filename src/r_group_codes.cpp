// The .Call entry points behind a `by =` vector that is not a factor: the
// factor that factor(x) would make, without writing every value as a string
// and matching the strings (which costs several times the grouped sums).
//
// kelvo_group_values(x, arg): the distinct values of an integer, logical or
// character vector: for integers and logicals in increasing order, NA left
// out; for strings by first appearance, the same string object once, NA
// included. R decides their levels and codes (for strings by its collation
// and its rules for strings in different encodings), and
// kelvo_group_factor(x, distinct, code, levels, names, arg) returns the
// factor: every value's code (NA for NA), with `names`, `levels` and the
// class "factor" set on the one vector of codes, so that R never copies it
// to set them.
//
// x is read without a writable pointer: in place when R has its data in
// memory, else a region at a time, so that a compact sequence stays compact.
// `arg` is the argument as messages name it ("by", "by$sex").
#include <Rinternals.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "group_codes.h"
#include "r_arguments.h"
#include "r_errors.h"
#include "r_input_reading.h"
#include "r_interrupt.h"

namespace {

// Elements per piece: a buffer of this many stays in the cache, and an
// interrupt is seen within a piece or two.
constexpr R_xlen_t piece_length = 1 << 15;

// fun(values, start, n) over consecutive pieces of x.
template <class T, class Read, class Fun>
void for_each_piece(SEXP x, Read read, Fun&& fun) {
  const R_xlen_t n = XLENGTH(x);
  const void* const data = kelvo::r::read_only_data(x);
  std::vector<T> buffer(data != nullptr ? 0 : static_cast<std::size_t>(std::min(n, piece_length)));
  kelvo::r::InterruptPoll keep_going;
  for (R_xlen_t start = 0; start < n; start += piece_length) {
    if (!keep_going()) throw kelvo::r::interrupted{};
    const R_xlen_t m = std::min(piece_length, n - start);
    const T* values = nullptr;
    if (data != nullptr) {
      values = static_cast<const T*>(data) + start;
    } else {
      read(x, start, m, buffer.data());
      values = buffer.data();
    }
    fun(values, start, m);
  }
}

SEXP new_vector(const SEXPTYPE type, const R_xlen_t n) {
  return kelvo::r::unwind_protect([=] { return Rf_allocVector(type, n); });
}

// Values that change from one read to the next: only a vector whose own
// methods answer differently each time.
[[noreturn]] void refuse_changed(const char* arg) { kelvo::r::refuse(arg, "gave other values when read again."); }

SEXP int_values(SEXP x, const char* arg) {
  const bool logical = TYPEOF(x) == LGLSXP;
  const auto read = logical ? kelvo::r::read_logicals : kelvo::r::read_ints;
  kelvo::int_span span;
  if (logical) {
    span.lo = 0;
    span.hi = 1;
  } else {
    for_each_piece<int>(x, read, [&](const int* v, R_xlen_t, const R_xlen_t m) {
      span.widen(v, static_cast<std::size_t>(m));
    });
  }
  kelvo::int_set set(span);
  for_each_piece<int>(x, read, [&](const int* v, R_xlen_t, const R_xlen_t m) {
    const auto size = static_cast<std::size_t>(m);
    if (logical) {
      set.add_logical(v, size);
    } else if (!set.add(v, size)) {
      refuse_changed(arg);
    }
  });
  const std::vector<int> values = set.sorted();
  SEXP out = new_vector(TYPEOF(x), static_cast<R_xlen_t>(values.size()));
  std::copy(values.begin(), values.end(), logical ? LOGICAL(out) : INTEGER(out));
  return out;
}

SEXP distinct_strings(SEXP x) {
  kelvo::distinct_keys keys;
  for_each_piece<SEXP>(x, kelvo::r::read_strings, [&](const SEXP* v, R_xlen_t, const R_xlen_t m) {
    keys.add(v, static_cast<std::size_t>(m));
  });
  const std::vector<const void*>& found = keys.keys();
  // x holds every string, so none is collected while this vector is made
  SEXP out = new_vector(STRSXP, static_cast<R_xlen_t>(found.size()));
  for (std::size_t i = 0; i < found.size(); ++i) {
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i), static_cast<SEXP>(const_cast<void*>(found[i])));
  }
  return out;
}

const char* arg_name(SEXP arg) {
  if (TYPEOF(arg) != STRSXP || XLENGTH(arg) != 1 || STRING_ELT(arg, 0) == NA_STRING) {
    kelvo::r::refuse("arg", "must be a single string.");
  }
  return CHAR(STRING_ELT(arg, 0));
}

// A copy of a short vector's elements.
template <class T, class Read>
std::vector<T> elements(SEXP x, const char* arg, Read read) {
  std::vector<T> out(static_cast<std::size_t>(XLENGTH(x)));
  kelvo::r::naming_argument(arg, [&] { read(x, 0, XLENGTH(x), out.data()); });
  return out;
}

// The codes of x (integers or logicals) into out.
void code_ints(SEXP x, SEXP distinct, const std::vector<int>& code, const char* arg, int* out) {
  const bool logical = TYPEOF(x) == LGLSXP;
  const auto read = logical ? kelvo::r::read_logicals : kelvo::r::read_ints;
  const std::vector<int> values = elements<int>(distinct, "distinct", read);
  try {
    const kelvo::int_code_table table(values.data(), code.data(), values.size());
    for_each_piece<int>(x, read, [&](const int* v, const R_xlen_t start, const R_xlen_t m) {
      const auto size = static_cast<std::size_t>(m);
      if (!(logical ? table.code_logical(v, size, out + start) : table.code(v, size, out + start))) {
        kelvo::r::refuse(arg, "has a value that is not among `distinct`.");
      }
    });
  } catch (const std::invalid_argument&) {
    kelvo::r::refuse("distinct", "must hold distinct values and no NA.");
  }
}

void code_strings(SEXP x, SEXP distinct, const std::vector<int>& code, const char* arg, int* out) {
  const std::vector<SEXP> strings = elements<SEXP>(distinct, "distinct", kelvo::r::read_strings);
  kelvo::distinct_keys keys;
  keys.add(strings.data(), strings.size());
  if (keys.keys().size() != strings.size()) kelvo::r::refuse("distinct", "must not hold a string twice.");
  for_each_piece<SEXP>(x, kelvo::r::read_strings, [&](const SEXP* v, const R_xlen_t start, const R_xlen_t m) {
    if (!keys.code(v, static_cast<std::size_t>(m), code.data(), out + start)) {
      kelvo::r::refuse(arg, "has a string that is not among `distinct`.");
    }
  });
}

// The codes of the distinct values: one each, NA (strings only) or 1 to
// the number of levels.
std::vector<int> distinct_codes(SEXP x, SEXP distinct, SEXP code, SEXP levels) {
  if (TYPEOF(distinct) != TYPEOF(x)) kelvo::r::refuse("distinct", "must be of the type of the values.");
  if (TYPEOF(levels) != STRSXP) kelvo::r::refuse("levels", "must be a character vector.");
  if (TYPEOF(code) != INTSXP || XLENGTH(code) != XLENGTH(distinct)) {
    kelvo::r::refuse("code", "must be an integer vector of one code per value of `distinct`.");
  }
  const std::vector<int> codes = elements<int>(code, "code", kelvo::r::read_ints);
  const R_xlen_t n_levels = XLENGTH(levels);
  for (const int c : codes) {
    const bool ok = c == NA_INTEGER ? TYPEOF(x) == STRSXP : c >= 1 && c <= n_levels;
    if (!ok) kelvo::r::refuse("code", "must be 1 to the number of levels, or NA for a string.");
  }
  return codes;
}

}  // namespace

extern "C" SEXP kelvo_group_values(SEXP x, SEXP arg) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    const char* const name = arg_name(arg);
    return kelvo::r::naming_argument(name, [&]() -> SEXP {
      switch (TYPEOF(x)) {
        case INTSXP:
        case LGLSXP:
          return int_values(x, name);
        case STRSXP:
          return distinct_strings(x);
        default:
          kelvo::r::refuse(name, std::string("must be an integer, logical or character vector, not ") +
                                     Rf_type2char(TYPEOF(x)) + ".");
      }
    });
  });
}

extern "C" SEXP kelvo_group_factor(SEXP x, SEXP distinct, SEXP code, SEXP levels, SEXP names, SEXP arg) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    const char* const name = arg_name(arg);
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP && TYPEOF(x) != STRSXP) {
      kelvo::r::refuse(name, "must be an integer, logical or character vector.");
    }
    if (names != R_NilValue && (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(x))) {
      kelvo::r::refuse("names", "must be NULL or one string per value.");
    }
    const std::vector<int> codes = distinct_codes(x, distinct, code, levels);
    const kelvo::r::held out(new_vector(INTSXP, XLENGTH(x)));
    kelvo::r::naming_argument(name, [&] {
      if (TYPEOF(x) == STRSXP) {
        code_strings(x, distinct, codes, name, INTEGER(out));
      } else {
        code_ints(x, distinct, codes, name, INTEGER(out));
      }
    });
    // in factor()'s order: names, levels, class
    kelvo::r::unwind_protect([&] {
      if (names != R_NilValue) Rf_setAttrib(out, R_NamesSymbol, names);
      Rf_setAttrib(out, R_LevelsSymbol, levels);
      SEXP factor_class = PROTECT(Rf_mkString("factor"));
      Rf_setAttrib(out, R_ClassSymbol, factor_class);
      UNPROTECT(1);
      return R_NilValue;
    });
    return out;
  });
}
