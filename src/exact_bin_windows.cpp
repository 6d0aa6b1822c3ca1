#include "exact_bin_windows.h"

#include <algorithm>
#include <new>

namespace kelvo {

namespace {

// Misses (values outside the window) after which a window moves to the
// exponent of the next one.
constexpr std::uint32_t misses_before_moving = 16;
constexpr unsigned miss_shift = 8;
// Bins above the exponent a window is placed at: room for values up to
// eight times the first one.
constexpr std::uint32_t bins_above = 2;

constexpr std::uint64_t fraction_mask = 0x000FFFFFFFFFFFFFull;
constexpr std::uint64_t implicit_bit = 0x0010000000000000ull;

}  // namespace

ExactBinWindows::ExactBinWindows(const std::size_t n_accumulators) : windows_(n_accumulators) {
  // A spilled value names its window in 32 bits.
  if (n_accumulators >= std::size_t{0xFFFFFFFFu}) throw std::bad_alloc();
  for (Window& w : windows_) {
    w.top = empty;
    w.info = 0;
    w.full = 0;
    std::fill(w.bins, w.bins + n_bins, 0);
  }
}

// The fast path of one value: normal numbers (and zeros) with a bin in the
// window of `w`. Returns false, having added nothing, for the others.
// Positive: only positive numbers are taken, which saves the work of signs
// and zeros; negative numbers and zeros find no bin either (with the sign
// bit in it, their exponent is beyond every window, or 0).
template <bool Positive>
__attribute__((always_inline)) inline bool ExactBinWindows::add_fast(Window& w, const std::uint64_t b) {
  // Subnormals (exponent 0), infinities and NaN (2047) never have a bin,
  // as place() keeps the window within 1 .. 2046.
  std::uint32_t k;
  std::int64_t m;
  if (Positive) {
    k = std::uint32_t{w.top} - static_cast<std::uint32_t>(b >> 52);
    m = static_cast<std::int64_t>((b & fraction_mask) | implicit_bit);
  } else {
    // A zero takes bin 0 and adds 0 to it, by masks rather than branches
    // (a branch on zeros would be mispredicted in data with many).
    const std::uint64_t magnitude = b << 1;
    const std::uint64_t nonzero = -static_cast<std::uint64_t>(magnitude != 0);
    k = (std::uint32_t{w.top} - static_cast<std::uint32_t>(magnitude >> 53)) & static_cast<std::uint32_t>(nonzero);
    const std::int64_t neg = static_cast<std::int64_t>(b) >> 63;
    m = static_cast<std::int64_t>(((b & fraction_mask) | implicit_bit) & nonzero);
    m = (m ^ neg) - neg;
  }
  if (__builtin_expect(k >= n_bins, 0)) return false;
  // A bin that would overflow spills what it held and starts again.
  std::int64_t v;
  if (__builtin_expect(__builtin_add_overflow(w.bins[k], m, &v), 0)) {
    spill_bin(w, k);
    v = m;
  }
  w.bins[k] = v;
  return true;
}

template <int W, bool Positive>
void ExactBinWindows::add_columns(const std::size_t* first, const int* slots, const index_t n,
                                  const double* const* values) {
  // Local copies, so that the compiler need not reload them after a call of
  // the slow path.
  Window* table[W];
  const double* column[W];
  for (int w = 0; w < W; ++w) {
    table[w] = windows_.data() + first[w];
    column[w] = values[w];
  }
  const auto add_one = [this](Window& w, const std::uint64_t b) {
    if (!add_fast<Positive>(w, b)) add_other<Positive>(w, b);
  };
  // Two rows per step: their values are read and split together, which
  // gives the processor independent work; the additions stay in row order.
  index_t i = 0;
  for (; i + 1 < n; i += 2) {
    const int s0 = slots[i];
    const int s1 = slots[i + 1];
    std::uint64_t b0[W], b1[W];
    for (int w = 0; w < W; ++w) {
      b0[w] = exact::bits_of(column[w][i]);
      b1[w] = exact::bits_of(column[w][i + 1]);
    }
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) add_one(table[w][s0], b0[w]);
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) add_one(table[w][s1], b1[w]);
  }
  if (i < n) {
    for (int w = 0; w < W; ++w) add_one(table[w][slots[i]], exact::bits_of(column[w][i]));
  }
}

template <bool Positive>
__attribute__((noinline, cold)) void ExactBinWindows::add_other(Window& w, const std::uint64_t b) {
  if (Positive) {
    ++others_;
    if (add_fast<false>(w, b)) return;
  }
  add_slow(w, b);
}

void ExactBinWindows::add(const std::size_t* first, const int width, const int* slots, const index_t n,
                          const double* const* values) {
  // Most marks are positive: chunks are added by the positive path, which
  // hands other values to the general one at the cost of a mispredicted
  // branch. Where more than one value in 32 was other, the chunks that
  // follow take the general path, and every 16th tries again.
  const bool positive = !general_ || ++general_chunks_ % 16 == 0;
  if (positive) others_ = 0;
  int w = 0;
  if (positive) {
    for (; w + 1 < width; w += 2) add_columns<2, true>(first + w, slots, n, values + w);
    if (w < width) add_columns<1, true>(first + w, slots, n, values + w);
    general_ = others_ * 32 > static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(width);
  } else {
    for (; w + 1 < width; w += 2) add_columns<2, false>(first + w, slots, n, values + w);
    if (w < width) add_columns<1, false>(first + w, slots, n, values + w);
  }
}

__attribute__((noinline, cold)) void ExactBinWindows::add_slow(Window& w, const std::uint64_t b) {
  if (exact::is_special_bits(b)) {
    w.info = static_cast<std::uint16_t>(w.info | exact::special_of(b));
    return;
  }
  const auto e = static_cast<std::uint32_t>((b >> 52) & 0x7FF);
  const std::int64_t neg = static_cast<std::int64_t>(b) >> 63;
  if (e == 0) {
    // A subnormal: its fraction times 2^-1074.
    const auto m = static_cast<std::int64_t>(b & fraction_mask);
    spill(w, (m ^ neg) - neg, 0);
    return;
  }
  if (w.top != empty && (std::uint32_t{w.info} >> miss_shift) + 1 < misses_before_moving) {
    w.info = static_cast<std::uint16_t>(w.info + (1u << miss_shift));
    const auto m = static_cast<std::int64_t>((b & fraction_mask) | implicit_bit);
    spill(w, (m ^ neg) - neg, static_cast<int>(e) - 1);
    return;
  }
  place(w, e);
  add_fast<false>(w, b);
}

__attribute__((noinline, cold)) void ExactBinWindows::spill_bin(Window& w, const std::uint32_t k) {
  // A normal number of biased exponent e is its mantissa times 2^(e - 1075).
  spill(w, w.bins[k], static_cast<int>(std::uint32_t{w.top} - k) - 1);
  w.bins[k] = 0;
  // A bin spills after hundreds of additions: the window is where the
  // values are, whatever missed it before.
  w.info &= exact::special_all;
}

void ExactBinWindows::spill(Window& w, const std::int64_t v, const int p) {
  // A window that has spilled often has a full accumulator: straight there.
  if (w.full != 0) {
    full_[w.full - 1].add_scaled(v, p);
    return;
  }
  const auto window = static_cast<std::uint32_t>(&w - windows_.data());
  spilled_.push_back(Spilled{window, p, v});
  // A few spilled values per window are kept as they are; beyond, the
  // full accumulators cost less memory.
  const std::size_t limit = std::max<std::size_t>(4096, 8 * windows_.size());
  if (spilled_.size() >= limit) fold_spilled();
}

void ExactBinWindows::fold_spilled() {
  for (const Spilled& s : spilled_) full_of(windows_[s.window]).add_scaled(s.v, s.p);
  spilled_.clear();
  sorted_ = 0;
}

// Moves the window so that exponent e has a bin, bins_above below the top:
// the bins spill what they hold first.
void ExactBinWindows::place(Window& w, const std::uint32_t e) {
  if (w.top != empty) {
    for (std::uint32_t k = 0; k < n_bins; ++k) {
      if (w.bins[k] != 0) spill_bin(w, k);
    }
  }
  w.top = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(e + bins_above, n_bins, 2046));
  w.info &= exact::special_all;
}

ExactSum& ExactBinWindows::full_of(Window& w) {
  if (w.full == 0) {
    full_.emplace_back();
    w.full = static_cast<std::uint32_t>(full_.size());
  }
  return full_[w.full - 1];
}

// A counting sort by window: spilled_start_[i] is where the values of
// window i begin.
void ExactBinWindows::sort_spilled() const {
  spilled_start_.assign(windows_.size() + 1, 0);
  for (const Spilled& s : spilled_) ++spilled_start_[s.window + 1];
  for (std::size_t i = 0; i < windows_.size(); ++i) spilled_start_[i + 1] += spilled_start_[i];
  std::vector<Spilled> sorted(spilled_.size());
  std::vector<std::size_t> next(spilled_start_.begin(), spilled_start_.end() - 1);
  for (const Spilled& s : spilled_) sorted[next[s.window]++] = s;
  spilled_.swap(sorted);
  sorted_ = spilled_.size();
}

void ExactBinWindows::add_to(const std::size_t i, ExactSum& sum) const {
  const Window& w = windows_[i];
  if (w.full != 0) sum.add(full_[w.full - 1]);
  if (w.top != empty) {
    for (std::uint32_t k = 0; k < n_bins; ++k) {
      if (w.bins[k] != 0) sum.add_scaled(w.bins[k], static_cast<int>(std::uint32_t{w.top} - k) - 1);
    }
  }
  if (!spilled_.empty()) {
    if (sorted_ != spilled_.size()) sort_spilled();
    for (std::size_t s = spilled_start_[i]; s < spilled_start_[i + 1]; ++s) {
      sum.add_scaled(spilled_[s].v, spilled_[s].p);
    }
  }
  sum.normalize();
  sum.add_special(w.info & exact::special_all);
}

}  // namespace kelvo
