#include "exact_sum.h"

#include <cmath>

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
  for (int i = 0; i + 1 < n_digits; ++i) {
    // Floor division by 2^32 (the shift is arithmetic), leaving the digit
    // in 0 .. 2^32 - 1.
    const std::int64_t carry = limbs_[i] >> exact::digit_bits;
    limbs_[i] -= carry * exact::digit_base;
    limbs_[i + 1] += carry;
  }
  pending_ = 0;
}

void ExactSum::add_limbs(const int first, const std::int64_t* limbs, const int n) {
  for (int i = 0; i < n; ++i) limbs_[first + i] += limbs[i];
  normalize();
}

void ExactSum::add(const ExactSum& other) {
  ExactSum o = other;
  o.normalize();
  normalize();
  for (int i = 0; i < n_digits; ++i) limbs_[i] += o.limbs_[i];
  special_ |= o.special_;
  normalize();
}

double ExactSum::rounded() const {
  if (special_ != 0) return exact::special_result(special_);
  ExactSum m = *this;
  m.normalize();
  const bool negative = m.limbs_[n_digits - 1] < 0;
  if (negative) {
    for (int i = 0; i < n_digits; ++i) m.limbs_[i] = -m.limbs_[i];
    m.normalize();
  }
  const std::int64_t* const d = m.limbs_;
  int h = n_digits - 1;
  while (h >= 0 && d[h] == 0) --h;
  if (h < 0) return 0.0;
  // Digit 66 weighs 2^1038: far beyond the largest double.
  if (h >= 66) return negative ? -HUGE_VAL : HUGE_VAL;
  const auto word = [d](const int i) -> std::uint64_t {
    return i >= 0 && i < n_digits ? static_cast<std::uint64_t>(d[i]) : 0u;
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
    for (int i = 0; i < below / 32 && !sticky; ++i) sticky = d[i] != 0;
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
  int lo = 0;
  while (lo < n_digits && limbs_[lo] == 0) ++lo;
  if (lo == n_digits) {
    first = 0;
    return 0;
  }
  const bool negative = limbs_[n_digits - 1] < 0;
  const std::uint32_t fill = negative ? 0xFFFFFFFFu : 0u;
  const auto word = [this](const int i) { return static_cast<std::uint32_t>(limbs_[i]); };
  int hi = n_digits - 1;
  // Drops top words that only repeat the sign of the word below.
  while (hi > lo && word(hi) == fill && ((word(hi - 1) >> 31) != 0) == negative) --hi;
  for (int i = lo; i <= hi; ++i) out[i - lo] = word(i);
  first = lo;
  return hi - lo + 1;
}

bool ExactSum::add_compact(const int first, const std::uint32_t* words, const int n) {
  if (n == 0) return true;
  if (first < 0 || n < 0 || first + n > n_digits) return false;
  normalize();
  for (int i = 0; i + 1 < n; ++i) limbs_[first + i] += static_cast<std::int64_t>(words[i]);
  std::int32_t top;
  std::memcpy(&top, &words[n - 1], sizeof top);
  limbs_[first + n - 1] += top;
  // A top word below the top digit stands for all the sign words above it.
  normalize();
  return true;
}

}  // namespace kelvo
