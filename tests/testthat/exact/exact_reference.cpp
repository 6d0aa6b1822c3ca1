// A deliberately plain correctly rounded sum of doubles, to check the
// package's exact sums against: the positive and the negative values are
// added up apart as long binary numbers, one bit per byte, the smaller is
// taken from the larger bit by bit, and the difference is rounded to 53
// bits by looking at the bits one at a time. Slow and obvious.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int n_bits = 2300;  // bit k weighs 2^(k - 1074)

struct Natural {
  std::vector<unsigned char> bit = std::vector<unsigned char>(n_bits, 0);

  void add_shifted(std::uint64_t m, int shift) {
    int carry = 0;
    for (int k = shift; k < n_bits && (m != 0 || carry != 0); ++k) {
      const int s = bit[k] + static_cast<int>(m & 1u) + carry;
      bit[k] = static_cast<unsigned char>(s & 1);
      carry = s >> 1;
      m >>= 1;
    }
  }
};

int compare(const Natural& a, const Natural& b) {
  for (int k = n_bits - 1; k >= 0; --k) {
    if (a.bit[k] != b.bit[k]) return a.bit[k] > b.bit[k] ? 1 : -1;
  }
  return 0;
}

// a - b for a >= b.
Natural subtract(const Natural& a, const Natural& b) {
  Natural d;
  int borrow = 0;
  for (int k = 0; k < n_bits; ++k) {
    int s = a.bit[k] - b.bit[k] - borrow;
    borrow = s < 0;
    d.bit[k] = static_cast<unsigned char>(s & 1);
  }
  return d;
}

double round_natural(const Natural& x) {
  int top = n_bits - 1;
  while (top >= 0 && x.bit[top] == 0) --top;
  if (top < 0) return 0.0;
  const int low = top >= 52 ? top - 52 : 0;
  double mant = 0;
  for (int k = top; k >= low; --k) mant = mant * 2 + x.bit[k];
  if (low > 0) {
    const bool half = x.bit[low - 1] != 0;
    bool rest = false;
    for (int k = 0; k < low - 1; ++k) rest = rest || x.bit[k] != 0;
    if (half && (rest || x.bit[low] != 0)) mant += 1;  // exact: mant <= 2^53
  }
  return std::ldexp(mant, low - 1074);
}

}  // namespace

extern "C" void reference_exact_sum(const int* n, const double* x, double* out) {
  Natural pos, neg;
  for (int i = 0; i < *n; ++i) {
    const double v = x[i];
    if (v == 0) continue;
    int e;
    const double f = std::frexp(std::fabs(v), &e);  // |v| = f 2^e, 0.5 <= f < 1
    // |v| = m 2^(e - 53) with a 53-bit m; below 2^-1022 fewer bits count.
    int shift = e - 53 + 1074;
    std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    while (shift < 0) {
      m >>= 1;  // only zero bits fall off, v being a multiple of 2^-1074
      ++shift;
    }
    (v > 0 ? pos : neg).add_shifted(m, shift);
  }
  const int c = compare(pos, neg);
  if (c == 0) {
    *out = 0.0;
  } else if (c > 0) {
    *out = round_natural(subtract(pos, neg));
  } else {
    *out = -round_natural(subtract(neg, pos));
  }
}
