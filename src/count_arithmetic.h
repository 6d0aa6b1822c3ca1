// R's integer arithmetic for the count sums of the summing kernels, and the
// bound that lets them add a chunk of counts without a check per entry.
//
// NA (the smallest int) is sticky, and a sum that leaves the 32-bit range
// becomes NA.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_COUNT_ARITHMETIC_H
#define KELVO_COUNT_ARITHMETIC_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "na_int.h"
#include "sum_shape.h"

namespace kelvo {

constexpr int max_int = std::numeric_limits<int>::max();

// A count as R's integer: counts are int, or double holding whole numbers
// in the int range or NaN (read as NA).
inline int as_count(const int x) { return x; }
inline int as_count(const double x) { return std::isnan(x) ? na_int : static_cast<int>(x); }

// R's integer addition: NA is sticky, a result outside the 32-bit range
// (the smallest int is NA itself) becomes NA.
inline int add_count(const int sum, const int x, bool& overflow) {
  if (sum == na_int || x == na_int) return na_int;
  const std::int64_t s = static_cast<std::int64_t>(sum) + x;
  if (s > max_int || s < -static_cast<std::int64_t>(max_int)) {
    overflow = true;
    return na_int;
  }
  return static_cast<int>(s);
}

// |x| for x >= 0, |x| - 1 for x < 0, and the largest int for NA: or-ing
// these over a chunk bounds its largest |count| (plus one) from above.
inline unsigned magnitude(const unsigned x) { return x ^ (0u - (x >> 31)); }

// Tracks a bound on |sum| over the count accumulators of a column (or of a
// pair of columns), so that a chunk whose counts cannot push any sum out of
// the 32-bit range is added without a check per entry. The kernels add a
// chunk with plain wrapping additions while they note the largest |count|;
// when the bound does not admit the chunk afterwards, they subtract the same
// counts again, which restores the sums exactly, and redo the chunk with
// R's checked arithmetic. So the results are always those of checked
// addition: no sum that could leave the range, and no NA, is ever kept from
// the unchecked path.
class CountBound {
 public:
  CountBound() = default;

  // Takes in more starting sums.
  void include(const int* sums, const int n) {
    for (int c = 0; c < n && bound_ >= 0; ++c) {
      if (sums[c] == na_int) {
        bound_ = -1;
      } else {
        bound_ = std::max<std::int64_t>(bound_, std::abs(static_cast<std::int64_t>(sums[c])));
      }
    }
  }

  bool lost() const { return bound_ < 0; }

  // True when n additions of counts whose magnitudes or to `seen` keep
  // every sum in range; the bound then grows by what they could add. seen
  // + 1 bounds every |count|; NA (or anything near the ends of the range)
  // shows as a bound beyond the range.
  bool admit(const index_t n, const unsigned seen) {
    const std::int64_t largest = static_cast<std::int64_t>(seen) + 1;
    if (bound_ < 0) return false;
    const std::int64_t grow = static_cast<std::int64_t>(n) * largest;
    if (grow > max_int - bound_) return false;
    bound_ += grow;
    return true;
  }

  // After checked additions: the sums may hold NA now, so the bound is no
  // longer to be trusted.
  void forget() { bound_ = -1; }

 private:
  std::int64_t bound_ = 0;
};

}  // namespace kelvo

#endif  // KELVO_COUNT_ARITHMETIC_H
