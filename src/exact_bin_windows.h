// Exact sums for tables of accumulators that fit in the cache: one window
// of bins per accumulator, one bin per binary exponent.
//
// A normal number whose exponent has a bin in the window adds its signed
// 53-bit mantissa (implicit bit included) to that bin: one integer
// addition, where splitting the value into base-2^32 digits costs three and
// the shifts that place them. The window (fifteen bins, two cache lines) is
// placed at the exponent of the first value. A bin whose addition would
// overflow spills what it held, so no count of additions is kept; values
// outside the window (other exponents, subnormals) spill too. A spilled value is appended to a list,
// as an integer times a power of two, and found again by add_to(). A window
// that misses often between two spills of a bin is moved to where the
// values are. When the list grows long its values go to full accumulators,
// one per window in it, and the later spills of those windows go straight
// to theirs.
//
// Chunks of positive values (most marks) take a path without the work of
// signs and zeros; a chunk where others are common sends the chunks after
// it down the general path.
//
// The windows take twice the memory of digit windows and most values touch
// one of two lines: for tables hit at random beyond the cache, the digit
// windows of ExactCellTable cost less.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_EXACT_BIN_WINDOWS_H
#define KELVO_EXACT_BIN_WINDOWS_H

#include <cstdint>
#include <vector>

#include "exact_sum.h"
#include "row_sums.h"

namespace kelvo {

class ExactBinWindows {
 public:
  explicit ExactBinWindows(std::size_t n_accumulators);

  static constexpr std::size_t bytes_per_accumulator = 128;

  // For each column w < width: adds values[w][i] to accumulator first[w] +
  // slots[i], for i < n.
  void add(const std::size_t* first, int width, const int* slots, index_t n, const double* const* values);

  // Adds the exact sum held by one accumulator to `sum` (normalized). The
  // first call after additions sorts the spilled values: call it from one
  // thread at a time, after the additions.
  void add_to(std::size_t i, ExactSum& sum) const;

 private:
  static constexpr std::uint32_t n_bins = 15;
  struct alignas(64) Window {
    std::uint16_t top;    // biased exponent of bins[0]; `empty` before the first value
    std::uint16_t info;   // special flags, and the misses since a bin last spilled (from bit 8)
    std::uint32_t full;   // 1 + index of its full accumulator in full_; 0 for none
    std::int64_t bins[n_bins];  // bins[k]: the mantissas of exponent top - k
  };
  static_assert(sizeof(Window) == bytes_per_accumulator, "a window takes two cache lines");
  // Far enough from every exponent that no value finds a bin.
  static constexpr std::uint16_t empty = 0xFFFF;

  // v * 2^(p - 1074) belongs to window `window`.
  struct Spilled {
    std::uint32_t window;
    std::int32_t p;
    std::int64_t v;
  };

  template <bool Positive>
  bool add_fast(Window& w, std::uint64_t bits);
  template <int W, bool Positive>
  void add_columns(const std::size_t* first, const int* slots, index_t n, const double* const* values);
  template <bool Positive>
  void add_other(Window& w, std::uint64_t bits);
  void add_slow(Window& w, std::uint64_t bits);
  void spill_bin(Window& w, std::uint32_t k);
  void spill(Window& w, std::int64_t v, int p);
  void fold_spilled();
  void place(Window& w, std::uint32_t exponent);
  ExactSum& full_of(Window& w);
  void sort_spilled() const;

  std::vector<Window> windows_;
  std::vector<ExactSum> full_;
  // Values not taken by the positive path in the last chunk that tried it;
  // whether the chunks take the general path, and how many have.
  std::uint64_t others_ = 0;
  bool general_ = false;
  std::uint64_t general_chunks_ = 0;
  // Sorted by window when sorted_ is their number; spilled_start_[i] is
  // where the values of window i begin then.
  mutable std::vector<Spilled> spilled_;
  mutable std::vector<std::size_t> spilled_start_;
  mutable std::size_t sorted_ = 0;
};

}  // namespace kelvo

#endif  // KELVO_EXACT_BIN_WINDOWS_H
