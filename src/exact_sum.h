// Exact sums of doubles: a fixed-point accumulator that covers the whole
// double range, so that the sum of any set of doubles is held without a
// rounding error, in any order, and rounded once at the end.
//
// Every finite double is an integer multiple of 2^-1074 (the smallest
// subnormal), below 2^1024. The accumulator holds that multiple as a signed
// big integer in base-2^32 digits kept in 64-bit limbs: one value adds into
// three neighbouring limbs, and the 31 spare bits of each limb absorb about
// 2^30 additions before carries must be passed on (`normalize()`). Integer
// additions are associative, so two accumulators merge exactly and the
// result never depends on the order of the values or how they were split.
//
// Special values are tracked apart from the digits: R's NA (a NaN whose low
// word is 1954), other NaNs, +Inf and -Inf.
//
// Plain C++ on values and pointers: no R types here.
#ifndef KELVO_EXACT_SUM_H
#define KELVO_EXACT_SUM_H

#include <cstdint>
#include <cstring>

namespace kelvo {

namespace exact {

// Base-2^32 digits of the fixed-point number; digit d has weight
// 2^(32 d - 1074). The largest double reaches digit 65; the rest is room for
// the carries of very many additions.
constexpr int n_digits = 72;
constexpr int digit_bits = 32;
constexpr std::int64_t digit_base = std::int64_t{1} << digit_bits;

// Flags of the special values seen.
enum Special : unsigned {
  special_na = 1u,
  special_nan = 2u,
  special_pos_inf = 4u,
  special_neg_inf = 8u,
  special_all = 15u
};

// Carries may be left in the limbs for this many additions per limb at most.
constexpr std::int64_t additions_between_carries = std::int64_t{1} << 29;

// The pieces of one double: its class, and for finite non-zero values the
// lowest digit touched and three signed digits to add there.
struct Pieces {
  int digit;  // lowest digit touched, 0 .. 65
  std::int64_t lo, mid, hi;
};

inline std::uint64_t bits_of(const double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// The special flag of a NaN or an infinity.
inline unsigned special_of(const std::uint64_t b) {
  if ((b & 0x000FFFFFFFFFFFFFull) == 0) return (b >> 63) ? special_neg_inf : special_pos_inf;
  return (b & 0xFFFFFFFFull) == 1954u ? special_na : special_nan;
}

inline bool is_special_bits(const std::uint64_t b) {
  return ((b >> 52) & 0x7FF) == 0x7FF;
}

// The digits of a finite double. A zero gives three zero digits at digit 0.
inline Pieces pieces_of(const std::uint64_t b) {
  const unsigned biased = static_cast<unsigned>((b >> 52) & 0x7FF);
  const std::uint64_t frac = b & 0x000FFFFFFFFFFFFFull;
  const std::uint64_t m = biased != 0 ? (frac | 0x0010000000000000ull) : frac;
  // Position of the lowest mantissa bit above 2^-1074.
  const unsigned p = biased != 0 ? biased - 1 : 0;
  const unsigned s = p & 31u;
  const std::uint64_t lo = (m << s) & 0xFFFFFFFFull;
  const std::uint64_t rest = (m >> 1) >> (31 - s);  // m >> (32 - s), also for s = 0
  const std::uint64_t mid = rest & 0xFFFFFFFFull;
  const std::uint64_t hi = rest >> 32;
  // Negation without a branch: (v ^ -neg) + neg.
  const std::int64_t neg = static_cast<std::int64_t>(b >> 63);
  const auto sign = [neg](const std::uint64_t v) {
    return (static_cast<std::int64_t>(v) ^ -neg) + neg;
  };
  return Pieces{static_cast<int>(p >> 5), sign(lo), sign(mid), sign(hi)};
}

// The digits of v * 2^p, for a signed v and 0 <= p <= 2045: the three
// digits from digit p / 32 up (the top one signed, below 2^31 in size).
inline Pieces pieces_of_scaled(const std::int64_t v, const int p) {
  const unsigned s = static_cast<unsigned>(p) & 31u;
  const std::uint64_t lo = (static_cast<std::uint64_t>(v) << s) & 0xFFFFFFFFull;
  // The shifts by 32 - s and 64 - s, split so that s = 0 stays defined.
  const std::int64_t mid = ((v >> 1) >> (31 - s)) & 0xFFFFFFFF;
  const std::int64_t hi = (v >> 1) >> (63 - s);
  return Pieces{p >> 5, static_cast<std::int64_t>(lo), mid, hi};
}

// R's NA_real_.
double na_real();

// The result that the special flags call for: NA if any NA, else NaN if any
// NaN or both infinities, else the infinity seen. Only for flags != 0.
double special_result(unsigned flags);

}  // namespace exact

// One exact sum over the whole double range. Only the digits lo_ .. hi_
// are ever non-zero, and only they are carried, copied or rounded: a sum of
// values of one order of magnitude touches a handful of digits.
class ExactSum {
 public:
  ExactSum() { clear(); }

  void clear() {
    std::memset(limbs_, 0, sizeof limbs_);
    lo_ = exact::n_digits;
    hi_ = -1;
    special_ = 0;
    pending_ = 0;
  }

  // clear(), touching only the digits that can be non-zero: for one
  // accumulator reused over many small sums.
  void reset() {
    if (hi_ >= lo_) std::memset(limbs_ + lo_, 0, static_cast<std::size_t>(hi_ - lo_ + 1) * sizeof limbs_[0]);
    lo_ = exact::n_digits;
    hi_ = -1;
    special_ = 0;
    pending_ = 0;
  }

  void add(const double x) {
    const std::uint64_t b = exact::bits_of(x);
    if (exact::is_special_bits(b)) {
      special_ |= exact::special_of(b);
      return;
    }
    if ((b << 1) == 0) return;  // a zero
    add_pieces(exact::pieces_of(b));
  }

  void add_pieces(const exact::Pieces& p) {
    limbs_[p.digit] += p.lo;
    limbs_[p.digit + 1] += p.mid;
    limbs_[p.digit + 2] += p.hi;
    widen(p.digit, p.digit + 2);
    if (++pending_ >= exact::additions_between_carries) normalize();
  }

  // Adds v * 2^(p - 1074), 0 <= p <= 2045.
  void add_scaled(const std::int64_t v, const int p) { add_pieces(exact::pieces_of_scaled(v, p)); }

  // Adds `n` limbs starting at digit `first` (each below 2^41 in size).
  void add_limbs(int first, const std::int64_t* limbs, int n);

  // Adds another exact sum.
  void add(const ExactSum& other);

  void add_special(const unsigned flags) { special_ |= flags; }
  unsigned special() const { return special_; }

  // Passes the carries on: digits lo_ .. hi_ - 1 in 0 .. 2^32 - 1, the top
  // one signed (so the value is negative exactly when it is). The value is
  // unchanged.
  void normalize();

  // The sum, correctly rounded to the nearest double (ties to even), or
  // the special value that the flags call for.
  double rounded();

  // The compact form: the digits from the lowest non-zero one up to the
  // highest one needed for the sign, as 32-bit words (the last one read as
  // signed). Writes them to `out` (room for n_digits words) and returns
  // their number; `first` gets the index of the lowest. A zero sum has none.
  // A sum that needs more than the n_digits words (only sums of compact
  // forms can get there: the rows of a call stay far below) has no compact
  // form: nothing is written and the result is -1.
  int compact(std::uint32_t* out, int& first);

  // Whether words first .. first + n - 1 lie within the n_digits digits
  // (an empty form says first = 0).
  static bool compact_fits(const int first, const int n) {
    return first >= 0 && n >= 0 && first <= exact::n_digits - n && (n > 0 || first == 0);
  }

  // Adds a compact form back; returns false (and adds nothing) when it
  // does not fit.
  bool add_compact(int first, const std::uint32_t* words, int n);

 private:
  void widen(const int lo, const int hi) {
    if (lo < lo_) lo_ = lo;
    if (hi > hi_) hi_ = hi;
  }

  std::int64_t limbs_[exact::n_digits];
  int lo_, hi_;
  unsigned special_;
  std::int64_t pending_;
};

}  // namespace kelvo

#endif  // KELVO_EXACT_SUM_H
