// Row labels of the cells, written as cut(right = FALSE, include.lowest =
// TRUE) writes its interval labels for the breaks c(-Inf, grid[-1], Inf):
// every break formatted as formatC(0 + x, digits = d, width = 1), with d the
// first of 3 .. 12 for which neighbouring distinct breaks read differently.
// Where cut() gives up after 12 digits (and labels "Range_1", ...), the
// search goes on to 17, which tells any two distinct doubles apart.
//
// The labels are an ALTREP character vector over the grid: a result gets
// them at no cost, and they are written out, once, the first time anything
// reads them (printing, identical(), as.data.frame(), saveRDS(), ...). Until
// then they take no memory beyond a reference to a plain grid (the result's
// own copy, never a vector of the caller's). They serialize as a plain
// character vector.
#include <Rversion.h>

#include <cmath>
#include <cstdio>
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
#include <charconv>
#endif
#include <string>
#include <vector>

#include "r_arguments.h"
#include "r_errors.h"
#include "r_cell_labels.h"
#include "r_input_reading.h"

#include <R_ext/Altrep.h>  // after R's own headers, which it needs

namespace {

// formatC() writes with C's "%.*g" and turns the infinite breaks into
// "-Inf" and "Inf", padded to a common width; the breaks always hold both,
// so +Inf reads " Inf".
void format_break(const double x, const int digits, std::string& out) {
  if (std::isinf(x)) {
    out = x < 0 ? "-Inf" : " Inf";
    return;
  }
  char buffer[64];
  const double value = x + 0.0;  // as 0 + x in R: -0 reads "0"
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  // The same text as "%.*g" (both round the exact binary value correctly),
  // several times faster; standard libraries without floating-point
  // to_chars take snprintf() below.
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
  out.assign(buffer, res.ptr);
#else
  const int n = std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
  out.assign(buffer, static_cast<std::size_t>(n));
#endif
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

// The breaks' text at the first digit count for which every pair of
// neighbouring distinct breaks reads differently (17 if none does). Only
// the pairs that read alike are written again at the next digit count; a
// candidate is confirmed by writing every break at it, since a pair that
// differed with fewer digits can read alike with more.
std::vector<std::string> break_text(const std::vector<double>& breaks) {
  constexpr int first_digits = 3;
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

// The labels of a grid as a plain character vector.
SEXP build_labels(SEXP grid) {
  const R_xlen_t n_grid = XLENGTH(grid);
  std::vector<double> buffer;
  const double* const x = kelvo::r::doubles_of(grid, buffer);
  std::vector<double> breaks(static_cast<std::size_t>(n_grid) + 1);
  breaks.front() = -INFINITY;
  for (R_xlen_t i = 1; i < n_grid; ++i) breaks[static_cast<std::size_t>(i)] = x[i];
  breaks.back() = INFINITY;
  const std::vector<std::string> text = break_text(breaks);

  std::string label;
  return kelvo::r::unwind_protect([&]() -> SEXP {
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, n_grid));
    for (R_xlen_t i = 0; i < n_grid; ++i) {
      const auto k = static_cast<std::size_t>(i);
      label.assign("[").append(text[k]).append(",").append(text[k + 1]);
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
