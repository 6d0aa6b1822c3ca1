#include "exact_sum.h"

#include <cmath>
#include <cstdint>

namespace kelvo {

namespace exact {

double na_real() {
  const std::uint64_t b = 0x7FF00000000007A2ull;  // low word 1954
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

double special_result(const unsigned flags) {
  if (flags & special_na) return na_real();
  if ((flags & special_nan) || ((flags & special_pos_inf) && (flags & special_neg_inf))) {
    return std::nan("");
  }
  return (flags & special_pos_inf) ? HUGE_VAL : -HUGE_VAL;
}

}  // namespace exact

using exact::n_digits;

void ExactSum::normalize() {
  for (int i = lo_; i < hi_; ++i) {
    // Floor division by 2^32 (the shift is arithmetic), leaving the digit
    // in 0 .. 2^32 - 1.
    const std::int64_t carry = limbs_[i] >> exact::digit_bits;
    limbs_[i] -= carry * exact::digit_base;
    limbs_[i + 1] += carry;
  }
  while (lo_ <= hi_ && limbs_[lo_] == 0) ++lo_;
  while (hi_ >= lo_ && limbs_[hi_] == 0) --hi_;
  if (hi_ < lo_) {
    lo_ = n_digits;
    hi_ = -1;
  }
  pending_ = 0;
}

void ExactSum::add_limbs(const int first, const std::int64_t* limbs, const int n) {
  for (int i = 0; i < n; ++i) limbs_[first + i] += limbs[i];
  widen(first, first + n - 1);
  normalize();
}

void ExactSum::add(const ExactSum& other) {
  if (other.hi_ >= other.lo_) {
    for (int i = other.lo_; i <= other.hi_; ++i) limbs_[i] += other.limbs_[i];
    widen(other.lo_, other.hi_);
    normalize();
  }
  special_ |= other.special_;
}

double ExactSum::rounded() {
  if (special_ != 0) return exact::special_result(special_);
  normalize();
  if (hi_ < lo_) return 0.0;
  const bool negative = limbs_[hi_] < 0;
  // The magnitude, digits lo_ .. hi_ normalized, all in 0 .. 2^32 - 1 but
  // the top one, which is >= 0. Only the digits from lo_ up are set, and
  // read (word() gives 0 for the others): a sum of a few digits costs a few.
  std::int64_t d[n_digits + 2];
  for (int i = lo_; i <= hi_; ++i) d[i] = negative ? -limbs_[i] : limbs_[i];
  int h = hi_;
  for (int i = lo_; i < h; ++i) {
    const std::int64_t carry = d[i] >> exact::digit_bits;
    d[i] -= carry * exact::digit_base;
    d[i + 1] += carry;
  }
  // The top digit may hold more than 32 bits: spread it.
  while (h + 1 < n_digits + 2 && d[h] >= exact::digit_base) {
    d[h + 1] = d[h] >> exact::digit_bits;
    d[h] &= exact::digit_base - 1;
    ++h;
  }
  while (h >= lo_ && d[h] == 0) --h;
  if (h < lo_) return 0.0;
  // Digit 66 weighs 2^1038: far beyond the largest double.
  if (h >= 66) return negative ? -HUGE_VAL : HUGE_VAL;
  const int lo = lo_;
  const auto word = [&d, lo, h](const int i) -> std::uint64_t {
    return i >= lo && i <= h ? static_cast<std::uint64_t>(d[i]) : 0u;
  };
  // Bit k of the magnitude has weight 2^(k - 1074).
  int top = 32 * h;
  for (std::uint64_t v = word(h) >> 1; v != 0; v >>= 1) ++top;
  const auto bits_from = [&word](const int k) -> std::uint64_t {
    // 64 bits starting at bit k >= 0.
    const int i = k / 32;
    const int off = k % 32;
    const std::uint64_t low = word(i) | (word(i + 1) << 32);
    return off == 0 ? low : (low >> off) | (word(i + 2) << (64 - off));
  };
  double result;
  if (top < 53) {
    result = std::ldexp(static_cast<double>(bits_from(0) & ((std::uint64_t{1} << 53) - 1)), -1074);
  } else {
    int lsb = top - 52;
    std::uint64_t mant = bits_from(lsb) & ((std::uint64_t{1} << 53) - 1);
    const bool round = (bits_from(lsb - 1) & 1u) != 0;
    bool sticky = false;
    const int below = lsb - 1;  // bits 0 .. below - 1
    for (int i = lo_; i < below / 32 && !sticky; ++i) sticky = d[i] != 0;
    if (!sticky && below % 32 != 0) {
      sticky = (word(below / 32) & ((std::uint64_t{1} << (below % 32)) - 1)) != 0;
    }
    if (round && (sticky || (mant & 1u))) {
      ++mant;
      if (mant == (std::uint64_t{1} << 53)) {
        mant >>= 1;
        ++lsb;
      }
    }
    // ldexp is exact here, and gives the infinity past the largest double.
    result = std::ldexp(static_cast<double>(mant), lsb - 1074);
  }
  return negative ? -result : result;
}

int ExactSum::compact(std::uint32_t* out, int& first) {
  normalize();
  first = 0;
  if (hi_ < lo_) return 0;
  // Two's complement words lo_ .. top, the top one carrying the sign: the
  // signed top limb is spread over as many words as it needs.
  std::int64_t top = limbs_[hi_];
  // A signed limb takes two words at most: only a top limb in the last
  // digit can need a word past the n_digits, and then there is no form.
  if (hi_ == n_digits - 1 && (top < INT32_MIN || top > INT32_MAX)) return -1;
  int n = 0;
  for (int i = lo_; i < hi_; ++i) out[n++] = static_cast<std::uint32_t>(limbs_[i]);
  while (top < INT32_MIN || top > INT32_MAX) {
    out[n++] = static_cast<std::uint32_t>(top & 0xFFFFFFFF);
    top >>= 32;  // arithmetic: floor
  }
  out[n++] = static_cast<std::uint32_t>(static_cast<std::int32_t>(top));
  // Drops a top word that only repeats the sign of the word below.
  while (n >= 2) {
    const std::uint32_t w = out[n - 1];
    const bool below_negative = (out[n - 2] >> 31) != 0;
    if ((w == 0 && !below_negative) || (w == 0xFFFFFFFFu && below_negative)) {
      --n;
    } else {
      break;
    }
  }
  first = lo_;
  return n;
}

bool ExactSum::add_compact(const int first, const std::uint32_t* words, const int n) {
  if (!compact_fits(first, n)) return false;
  if (n == 0) return true;
  for (int i = 0; i + 1 < n; ++i) limbs_[first + i] += static_cast<std::int64_t>(words[i]);
  std::int32_t top;
  std::memcpy(&top, &words[n - 1], sizeof top);
  limbs_[first + n - 1] += top;
  widen(first, first + n - 1);
  normalize();
  return true;
}

}  // namespace kelvo
