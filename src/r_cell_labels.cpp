// Row labels of the cells, written as cut(right = FALSE, include.lowest =
// TRUE) writes its interval labels for the breaks c(-Inf, grid[-1], Inf):
// every break formatted as formatC(0 + x, digits = d, width = 1), with d the
// first of 3 .. 12 for which neighbouring distinct breaks read differently.
// Where cut() gives up after 12 digits (and labels "Range_1", ...), the
// search goes on to 17, which tells any two distinct doubles apart.
//
// std::to_chars with a precision gives exactly what printf's "%.*g" gives,
// which is what formatC() uses, at a fraction of its cost; a large grid
// would otherwise spend more time on its labels than on its sums.
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "r_binding.h"
#include "r_input_reading.h"

namespace {

// formatC() turns the infinite breaks into "-Inf" and "Inf", padded to a
// common width; the breaks always hold both, so +Inf reads " Inf".
std::string format_break(const double x, const int digits) {
  if (std::isinf(x)) return x < 0 ? "-Inf" : " Inf";
  char buffer[64];
  const double value = x + 0.0;  // as 0 + x in R: -0 reads "0"
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
  return std::string(buffer, res.ptr);
}

std::vector<std::string> format_breaks(const std::vector<double>& breaks, const int digits) {
  std::vector<std::string> text;
  text.reserve(breaks.size());
  for (const double x : breaks) text.push_back(format_break(x, digits));
  return text;
}

bool neighbours_differ(const std::vector<double>& breaks, const std::vector<std::string>& text) {
  for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
    if (breaks[i] != breaks[i + 1] && text[i] == text[i + 1]) return false;
  }
  return true;
}

}  // namespace

// grid: a double vector of at least 2 points. Anything else, or a grid R
// cannot read, gives NULL, which the caller turns into its own error.
extern "C" SEXP kelvo_cell_labels(SEXP grid) {
  return kelvo::r::call_guarded([grid]() -> SEXP {
    if (TYPEOF(grid) != REALSXP || XLENGTH(grid) < 2) return R_NilValue;
    const R_xlen_t n_grid = XLENGTH(grid);
    std::vector<double> buffer;
    const double* x = nullptr;
    try {
      x = kelvo::r::doubles_of(grid, buffer);
    } catch (const kelvo::r::unreadable_input&) {
      return R_NilValue;
    }
    std::vector<double> breaks(static_cast<std::size_t>(n_grid) + 1);
    breaks.front() = -INFINITY;
    for (R_xlen_t i = 1; i < n_grid; ++i) breaks[static_cast<std::size_t>(i)] = x[i];
    breaks.back() = INFINITY;

    std::vector<std::string> text;
    for (int digits = 3; digits <= 17; ++digits) {
      text = format_breaks(breaks, digits);
      if (neighbours_differ(breaks, text)) break;
    }

    std::string label;
    return kelvo::r::unwind_protected([&]() -> SEXP {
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
  });
}
