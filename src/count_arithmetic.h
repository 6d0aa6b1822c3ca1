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

  // The same for additions that grow the sums by `grow` at most in all (see
  // CountSpread).
  bool admit_growth(const std::int64_t grow) {
    if (bound_ < 0 || grow > max_int - bound_) return false;
    bound_ += grow;
    return true;
  }

  // After checked additions: the sums may hold NA now, so the bound is no
  // longer to be trusted.
  void forget() { bound_ = -1; }

 private:
  std::int64_t bound_ = 0;
};

// Counts added in any order, by several workers, each into 64-bit sums of
// its own, then merged. R's checked addition in row order gives the same
// result as long as no running sum can leave the range, and two cases show
// it cannot:
// - no count is negative or NA: the running sums of a cell never go down,
//   so one leaves the range exactly when the cell's total does (it is then
//   NA, with the overflow noted), and an NA starting sum stays NA;
// - otherwise, the starting sums are not NA and the magnitudes of all
//   counts together (CountBound) keep every sum in range, whatever the
//   order.
// When neither holds, the counts must be added again in row order.
// CountSpread notes what the chunks of one worker held; merged over the
// workers, it says which case applies.
class CountSpread {
 public:
  // A chunk of n counts whose or is `seen`; `magnitudes` the or of their
  // magnitudes (asked only when seen has its top bit, a negative count or
  // NA).
  template <class Magnitudes>
  void note(const index_t n, const unsigned seen, Magnitudes magnitudes) {
    const bool negative = (seen >> 31) != 0;
    negative_ = negative_ || negative;
    grow(n, negative ? magnitudes() : seen);
  }

  void merge(const CountSpread& other) {
    negative_ = negative_ || other.negative_;
    growth_ = std::min(growth_ + other.growth_, beyond);
  }

  bool negative() const { return negative_; }

  // Whether the merged chunks keep every sum in range from the starting
  // sums of `bound`.
  bool bounded(CountBound bound) const { return bound.admit_growth(growth_); }

 private:
  // Beyond every sum's range: growth saturates there.
  static constexpr std::int64_t beyond = std::int64_t{1} << 40;

  void grow(const index_t n, const unsigned seen) {
    const std::int64_t largest = static_cast<std::int64_t>(seen) + 1;
    const std::int64_t most = static_cast<std::int64_t>(n) >= beyond / largest ? beyond : n * largest;
    growth_ = std::min(growth_ + most, beyond);
  }

  std::int64_t growth_ = 0;
  bool negative_ = false;
};

// The sum of a cell whose counts were all >= 0 (first case above): `start`
// plus the `added` total of its counts, R's way.
inline int spread_total(const int start, const std::int64_t added, bool& overflow) {
  if (start == na_int) return na_int;
  const std::int64_t s = static_cast<std::int64_t>(start) + added;
  if (s > max_int) {
    overflow = true;
    return na_int;
  }
  return static_cast<int>(s);
}

}  // namespace kelvo

#endif  // KELVO_COUNT_ARITHMETIC_H
