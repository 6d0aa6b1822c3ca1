// Row labels of the cells: "[a,b)" for the breaks c(-Inf, grid[-1], Inf),
// the last cell closed ("[a,Inf]"). Every break is written as R prints that
// number alone (as.character(), format() of one value: 15 significant
// digits, fixed or scientific notation by R's width rule with scipen = 0),
// so that a label never rounds a break into another number; where two
// neighbouring distinct breaks still read alike, digits are added, up to 17,
// which tells any two distinct doubles apart. Fewer digits can be asked for
// (as cut()'s dig.lab), and the text of the breaks can be given (dates).
//
// The labels are an ALTREP character vector over the grid: a result gets
// them at no cost, and they are written out, once, the first time anything
// reads them (printing, identical(), as.data.frame(), saveRDS(), ...). Until
// then they take no memory beyond a reference to a plain grid (the result's
// own copy, never a vector of the caller's). They serialize as a plain
// character vector.
#include <Rversion.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "r_arguments.h"
#include "r_errors.h"
#include "r_cell_labels.h"
#include "r_input_reading.h"

#include <R_ext/Altrep.h>  // after R's own headers, which it needs

namespace {

// Powers of ten, exact as long doubles up to 10^27.
long double power_of_ten(const int k) {
  long double p = 1.0L;
  for (int i = 0; i < k; ++i) p *= 10.0L;
  return p;
}

// R's significant digits of x > 0 at `digits`: the exponent of 10 and the
// number of significant digits that show x rounded to `digits` (at most
// 15 digits by R's scaling in long double, more from the decimal text),
// and whether rounding widens the integer part.
void significant_digits(const double r, const int digits, int& kpower, int& nsig, bool& widens) {
  widens = false;
  if (digits > 15) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%#.*e", digits - 1, r);
    kpower = static_cast<int>(std::strtol(&buffer[digits + 2], nullptr, 10));
    int j = digits;
    while (buffer[j] == '0') --j;
    nsig = j;
    return;
  }
  int kp = static_cast<int>(std::floor(std::log10(r))) - digits + 1;
  long double scaled = r;
  if (std::abs(kp) <= 27) {
    if (kp > 0) {
      scaled /= power_of_ten(kp);
    } else if (kp < 0) {
      scaled *= power_of_ten(-kp);
    }
  } else if (kp <= -308) {
    scaled = (static_cast<long double>(r) * 1e303L) / std::pow(10.0L, static_cast<long double>(kp + 303));
  } else {
    scaled /= std::pow(10.0L, static_cast<long double>(kp));
  }
  if (scaled < power_of_ten(digits - 1)) {
    scaled *= 10.0L;
    --kp;
  }
  double alpha = static_cast<double>(std::nearbyint(scaled));
  nsig = digits;
  for (int j = 1; j <= digits; ++j) {
    alpha /= 10.0;
    if (alpha != std::floor(alpha)) break;
    --nsig;
  }
  if (nsig == 0) {
    nsig = 1;
    ++kp;
  }
  kpower = kp + digits - 1;
  // 9996 at 3 digits is 1e+04 in scientific notation but 9996 in fixed
  int rgt = digits - kpower;
  rgt = rgt < 0 ? 0 : rgt > 27 ? 27 : rgt;
  const double fuzz = 0.5 / static_cast<double>(power_of_ten(rgt));
  widens = kpower > 0 && kpower <= 27 && r < static_cast<double>(power_of_ten(kpower)) - fuzz;
}

// A finite x as R's formatReal() writes one value at `digits` significant
// digits: the fewest significant digits that show x rounded to `digits`,
// then fixed notation unless scientific notation is narrower.
void format_finite(const double x, const int digits, std::string& out) {
  char buffer[400];
  const double value = x + 0.0;  // -0 reads "0"
  const bool neg = value < 0;
  int nsig = 1;
  int kpower = 0;
  bool widens = false;
  if (value != 0.0) significant_digits(neg ? -value : value, digits, kpower, nsig, widens);
  const int left = kpower + 1 - (widens ? 1 : 0);
  const int rgt = std::max(0, nsig - left);
  const int fixed_width = neg + (left <= 0 ? 1 : left) + rgt + (rgt > 0 ? 1 : 0);
  const int exponent_digits = (kpower >= 100 || kpower <= -100) ? 3 : 2;
  const int sci_width = neg + (nsig > 1 ? nsig : 0) + 1 + 2 + exponent_digits;
  int n = 0;
  if (fixed_width <= sci_width) {
    n = std::snprintf(buffer, sizeof buffer, "%.*f", rgt, value);
  } else {
    n = std::snprintf(buffer, sizeof buffer, "%.*e", nsig - 1, value);
  }
  out.assign(buffer, static_cast<std::size_t>(n));
}

void format_break(const double x, const int digits, std::string& out) {
  if (std::isinf(x)) {
    out = x < 0 ? "-Inf" : "Inf";
    return;
  }
  format_finite(x, digits, out);
}

// Neighbouring distinct breaks i, i + 1 (i in `pairs`) that read alike.
std::vector<std::size_t> alike_pairs(const std::vector<double>& breaks,
                                     const std::vector<std::string>& text,
                                     const std::vector<std::size_t>& pairs) {
  std::vector<std::size_t> alike;
  for (const std::size_t i : pairs) {
    if (breaks[i] != breaks[i + 1] && text[i] == text[i + 1]) alike.push_back(i);
  }
  return alike;
}

// The breaks' text at the first digit count from `first_digits` on for
// which every pair of neighbouring distinct breaks reads differently (17 if
// none does). Only
// the pairs that read alike are written again at the next digit count; a
// candidate is confirmed by writing every break at it, since a pair that
// differed with fewer digits can read alike with more.
std::vector<std::string> break_text(const std::vector<double>& breaks, const int first_digits) {
  constexpr int last_digits = 17;
  const std::size_t n = breaks.size();
  std::vector<std::size_t> every(n > 0 ? n - 1 : 0);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;

  std::vector<std::string> text(n);
  const auto write_all = [&](const int digits) {
    for (std::size_t i = 0; i < n; ++i) format_break(breaks[i], digits, text[i]);
  };
  write_all(first_digits);
  std::vector<std::size_t> alike = alike_pairs(breaks, text, every);
  std::vector<std::size_t> stale;  // breaks whose text is not at `digits`
  for (int digits = first_digits + 1; !alike.empty() && digits <= last_digits; ++digits) {
    stale.clear();
    for (const std::size_t i : alike) {
      if (stale.empty() || stale.back() != i) stale.push_back(i);
      stale.push_back(i + 1);
    }
    for (const std::size_t i : stale) format_break(breaks[i], digits, text[i]);
    alike = alike_pairs(breaks, text, alike);
    if (alike.empty() || digits == last_digits) {
      write_all(digits);
      alike = alike_pairs(breaks, text, every);
      if (digits == last_digits) break;
    }
  }
  return text;
}

// The labels of a grid as a plain character vector: its breaks written at
// `digits` and more (see break_text()), or, where `text` is not null, with
// text[i] for grid point i (i >= 1).
SEXP build_labels(SEXP grid, const int digits = 15, SEXP text = R_NilValue) {
  const R_xlen_t n_grid = XLENGTH(grid);
  std::vector<double> buffer;
  const double* const x = kelvo::r::doubles_of(grid, buffer);
  std::vector<double> breaks(static_cast<std::size_t>(n_grid) + 1);
  breaks.front() = -INFINITY;
  for (R_xlen_t i = 1; i < n_grid; ++i) breaks[static_cast<std::size_t>(i)] = x[i];
  breaks.back() = INFINITY;
  std::vector<std::string> written = break_text(breaks, digits);
  if (text != R_NilValue) {
    for (R_xlen_t i = 1; i < n_grid; ++i) written[static_cast<std::size_t>(i)] = CHAR(STRING_ELT(text, i));
  }
  const std::vector<std::string>& words = written;

  std::string label;
  return kelvo::r::unwind_protect([&]() -> SEXP {
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, n_grid));
    for (R_xlen_t i = 0; i < n_grid; ++i) {
      const auto k = static_cast<std::size_t>(i);
      label.assign("[").append(words[k]).append(",").append(words[k + 1]);
      label.append(i + 1 < n_grid ? ")" : "]");
      SET_STRING_ELT(labels, i, Rf_mkCharLen(label.data(), static_cast<int>(label.size())));
    }
    UNPROTECT(1);
    return labels;
  });
}

// The ALTREP class: data1 is the grid, data2 the labels once written.
R_altrep_class_t labels_class;

SEXP written_labels(SEXP x) {
  SEXP labels = R_altrep_data2(x);
  if (labels == R_NilValue) {
    SEXP grid = R_altrep_data1(x);
    labels = PROTECT(kelvo::r::guarded([grid]() -> SEXP { return build_labels(grid); }));
    R_set_altrep_data2(x, labels);
    UNPROTECT(1);
  }
  return labels;
}

R_xlen_t labels_length(SEXP x) { return XLENGTH(R_altrep_data1(x)); }

SEXP labels_elt(SEXP x, R_xlen_t i) { return STRING_ELT(written_labels(x), i); }

void labels_set_elt(SEXP x, R_xlen_t i, SEXP value) { SET_STRING_ELT(written_labels(x), i, value); }

// The strings of the written labels, for a Dataptr method: R from 4.6 has
// DATAPTR_RW() for it; before, the read-only pointer is all the API gives.
void* strings_of(SEXP labels) {
#if R_VERSION >= R_Version(4, 6, 0)
  return DATAPTR_RW(labels);
#else
  return const_cast<SEXP*>(STRING_PTR_RO(labels));
#endif
}

void* labels_dataptr(SEXP x, Rboolean) { return strings_of(written_labels(x)); }

const void* labels_dataptr_or_null(SEXP x) {
  SEXP labels = R_altrep_data2(x);
  return labels == R_NilValue ? nullptr : STRING_PTR_RO(labels);
}

Rboolean labels_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" kelvo cell labels of a grid of %lld points%s\n", static_cast<long long>(labels_length(x)),
          R_altrep_data2(x) == R_NilValue ? "" : " (written)");
  return TRUE;
}

}  // namespace

namespace kelvo {
namespace r {

void register_cell_labels(DllInfo* dll) {
  labels_class = R_make_altstring_class("kelvo_cell_labels", "kelvo", dll);
  R_set_altrep_Length_method(labels_class, labels_length);
  R_set_altrep_Inspect_method(labels_class, labels_inspect);
  R_set_altvec_Dataptr_method(labels_class, labels_dataptr);
  R_set_altvec_Dataptr_or_null_method(labels_class, labels_dataptr_or_null);
  R_set_altstring_Elt_method(labels_class, labels_elt);
  R_set_altstring_Set_elt_method(labels_class, labels_set_elt);
}

}  // namespace r
}  // namespace kelvo

// grid: a double vector of at least one point. written: TRUE for a plain
// character vector, FALSE for labels written when first read, from the grid
// itself when it is a plain vector (a result's own copy), else from a plain
// copy of it: labels never follow a vector whose memory changes later.
// Anything else than such a grid, or a grid R cannot read, is refused (see
// r_arguments.h).
extern "C" SEXP kelvo_cell_labels(SEXP grid, SEXP written) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    kelvo::r::double_vector_length(grid, "grid", 1, "points");
    if (Rf_asLogical(written) == TRUE) {
      return kelvo::r::naming_argument("grid", [grid] { return build_labels(grid); });
    }
    const kelvo::r::held points(
        kelvo::r::naming_argument("grid", [grid] { return kelvo::r::plain_vector(grid); }));
    return kelvo::r::unwind_protect([&points] { return R_new_altrep(labels_class, points, R_NilValue); });
  });
}

// The labels of `grid` written out at once, with its breaks at `digits`
// (1 .. 17) and more, or, where `text` is a character vector of one string
// per grid point, with those strings for the points from the second on.
extern "C" SEXP kelvo_cell_labels_text(SEXP grid, SEXP digits, SEXP text) {
  return kelvo::r::refusing_entry([&]() -> SEXP {
    kelvo::r::double_vector_length(grid, "grid", 1, "points");
    const int d = Rf_asInteger(digits);
    if (d == NA_INTEGER || d < 1 || d > 17) kelvo::r::refuse("digits", "must be a whole number from 1 to 17.");
    if (text != R_NilValue && (TYPEOF(text) != STRSXP || XLENGTH(text) != XLENGTH(grid))) {
      kelvo::r::refuse("text", "must be a character vector of one string per grid point.");
    }
    return kelvo::r::naming_argument("grid", [&] { return build_labels(grid, d, text); });
  });
}
