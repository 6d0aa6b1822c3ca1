#include "exact_cells.h"

#include <algorithm>
#include <cstdlib>


namespace kelvo {

namespace {

// Rows per chunk: the cells of a chunk are found once for every column.
constexpr index_t exact_chunk_rows = 16384;

// A window keeps its top limb signed; beyond this size it is handed to a
// full accumulator, long before the limb could overflow.
constexpr std::int64_t window_top_limit = std::int64_t{1} << 40;

// Tables of bin windows up to this size stay in the cache of a core.
constexpr std::size_t binned_bytes = std::size_t{1} << 19;

bool takes_bins(const std::size_t n_accumulators) {
  return n_accumulators <= binned_bytes / ExactBinWindows::bytes_per_accumulator;
}

}  // namespace

std::size_t ExactCellTable::window_bytes(const std::size_t n_accumulators) {
  return n_accumulators * (takes_bins(n_accumulators) ? ExactBinWindows::bytes_per_accumulator : sizeof(Window));
}

ExactCellTable::ExactCellTable(const std::size_t n_accumulators)
    : size_(n_accumulators),
      binned_(takes_bins(n_accumulators)),
      bins_(binned_ ? n_accumulators : 0),
      windows_(binned_ ? 0 : n_accumulators) {
  for (Window& w : windows_) {
    std::fill(w.limbs, w.limbs + 7, 0);
    w.base = no_base;
    w.info = empty;
  }
}

// The fast path of one value: normal numbers (and zeros) whose digits fall
// in the window of `w`. Returns false, having added nothing, for the others.
__attribute__((always_inline)) inline bool ExactCellTable::add_fast(Window& w, const std::uint64_t b) {
  // With e the biased exponent, ((e + 1) & 0x7FF) - 2 is the position of
  // the lowest mantissa bit for normal numbers and wraps to a huge value
  // for zeros, subnormals, infinities and NaN, whose window offset then
  // fails the test: only zeros are let through, adding nothing.
  const std::uint64_t magnitude = b << 1;
  const auto e = static_cast<std::uint32_t>(magnitude >> 53);
  const std::uint32_t p = ((e + 1u) & 0x7FFu) - 2u;
  std::uint32_t k = (p >> 5) - static_cast<std::uint32_t>(w.base);
  k = magnitude == 0 ? 0u : k;
  if (k > 4u) return false;
  // The signed mantissa times 2^s, split into two unsigned 32-bit digits
  // and a signed top one: the same value as the signed pieces of
  // pieces_of(), with fewer operations.
  const std::int64_t neg = static_cast<std::int64_t>(b) >> 63;
  std::int64_t m = static_cast<std::int64_t>((b & 0x000FFFFFFFFFFFFFull) | 0x0010000000000000ull);
  m = magnitude == 0 ? 0 : m;
  m = (m ^ neg) - neg;
  const unsigned s = p & 31u;
  const std::int64_t rest = m >> (32 - s);  // arithmetic: floor(m * 2^s / 2^32)
  std::int64_t* const limb = w.limbs + static_cast<std::size_t>(k);
  limb[0] += static_cast<std::int64_t>((static_cast<std::uint64_t>(m) << s) & 0xFFFFFFFFull);
  limb[1] += static_cast<std::int64_t>(static_cast<std::uint64_t>(rest) & 0xFFFFFFFFull);
  limb[2] += rest >> 32;
  return true;
}

void ExactCellTable::add_column(const std::size_t first, const int* slots, const index_t n,
                                const double* values) {
  Window* const table = windows_.data() + first;
  // Windows that do not fit in the cache are hit at random: asking for
  // them a few rows ahead hides most of the wait.
  constexpr index_t ahead = 16;
  const index_t fetched = std::max<index_t>(n - ahead, 0);
  for (index_t i = 0; i < n; ++i) {
    if (i < fetched) __builtin_prefetch(table + slots[i + ahead], 1);
    const std::uint64_t b = exact::bits_of(values[i]);
    if (!add_fast(table[slots[i]], b)) add_slow(table[slots[i]], b);
  }
}

void ExactCellTable::add(const std::size_t* first, const int width, const int* slots,
                         const index_t n, const double* const* values) {
  if (binned_) {
    bins_.add(first, width, slots, n, values);
    return;
  }
  // Digit windows beyond the cache: one column at a time, with prefetching.
  for (int w = 0; w < width; ++w) add_column(first[w], slots, n, values[w]);
}

__attribute__((noinline, cold)) void ExactCellTable::add_slow(Window& w, const std::uint64_t b) {
  if (exact::is_special_bits(b)) {
    w.info |= exact::special_of(b);
    return;
  }
  const exact::Pieces p = exact::pieces_of(b);
  if (w.info & promoted) {
    full_[static_cast<std::size_t>(w.limbs[0])].add_pieces(p);
    return;
  }
  if (w.info & empty) {
    // Room for two digits below and above the first value, which therefore
    // lands inside the window.
    w.base = std::clamp(p.digit - 2, 0, exact::n_digits - 7);
    w.info &= ~empty;
  }
  // Subnormals in a window low enough for them are not taken by the fast
  // path of add().
  const int k = p.digit - w.base;
  if (k >= 0 && k <= 4) {
    w.limbs[k] += p.lo;
    w.limbs[k + 1] += p.mid;
    w.limbs[k + 2] += p.hi;
    return;
  }
  promote(w);
  full_[static_cast<std::size_t>(w.limbs[0])].add_pieces(p);
}

void ExactCellTable::promote(Window& w) {
  ExactSum full;
  if (!(w.info & empty)) full.add_limbs(w.base, w.limbs, 7);
  full_.push_back(full);
  std::fill(w.limbs, w.limbs + 7, 0);
  w.limbs[0] = static_cast<std::int64_t>(full_.size() - 1);
  w.base = no_base;
  w.info = (w.info & exact::special_all) | promoted;
}

void ExactCellTable::normalize_windows() {
  for (Window& w : windows_) {
    if (w.info & (empty | promoted)) continue;
    for (int i = 0; i < 6; ++i) {
      const std::int64_t carry = w.limbs[i] >> exact::digit_bits;
      w.limbs[i] -= carry * exact::digit_base;
      w.limbs[i + 1] += carry;
    }
    if (std::llabs(w.limbs[6]) > window_top_limit) promote(w);
  }
  rows_since_carry_ = 0;
}

void ExactCellTable::note_rows(const index_t n) {
  // Bins spill before they could overflow: nothing to pass on.
  if (binned_) return;
  rows_since_carry_ += n;
  if (rows_since_carry_ + exact_chunk_rows > exact::additions_between_carries) normalize_windows();
}

ExactSum ExactCellTable::total(const std::size_t i) const {
  ExactSum s;
  add_to(i, s);
  return s;
}

void ExactCellTable::add_to(const std::size_t i, ExactSum& sum) const {
  if (binned_) {
    bins_.add_to(i, sum);
    return;
  }
  const Window& w = windows_[i];
  if (w.info & promoted) {
    sum.add(full_[static_cast<std::size_t>(w.limbs[0])]);
  } else if (!(w.info & empty)) {
    sum.add_limbs(w.base, w.limbs, 7);
  }
  sum.add_special(w.info & exact::special_all);
}

ExactRowTables::ExactRowTables(const index_t n_cols, const int n_slots)
    : n_cols_(n_cols),
      per_column_(static_cast<std::size_t>(n_slots) + 1),
      per_set_(static_cast<std::size_t>((n_cols + columns_per_table - 1) / columns_per_table)) {
  add_set();
}

void ExactRowTables::add_set() {
  for (index_t j = 0; j < n_cols_; j += columns_per_table) {
    const auto width = static_cast<std::size_t>(std::min(columns_per_table, n_cols_ - j));
    tables_.emplace_back(width * per_column_);
  }
  ++n_sets_;
}

// Called on the calling thread before the threads start: when the memory
// for the sets cannot be had, std::bad_alloc leaves the outputs untouched.
int ExactRowTables::spread_over(const int workers) {
  std::size_t set_bytes = 0;
  for (index_t j = 0; j < n_cols_; j += columns_per_table) {
    const auto width = static_cast<std::size_t>(std::min(columns_per_table, n_cols_ - j));
    set_bytes += ExactCellTable::window_bytes(width * per_column_);
  }
  const std::size_t fit = std::max<std::size_t>(1, spread_budget / std::max<std::size_t>(set_bytes, 1));
  const auto wanted = std::min(static_cast<std::size_t>(std::max(workers, 1)), fit);
  tables_.reserve(wanted * per_set_);
  while (n_sets_ < wanted) add_set();
  return static_cast<int>(n_sets_);
}

// The sets are added in the order of the workers; being exact, the sum is
// the same in any order and however the rows were split.
ExactSum ExactRowTables::total(const std::size_t i) const {
  const auto j = static_cast<index_t>(i / per_column_);
  const std::size_t at = first_of(j) + i % per_column_;
  const auto table = static_cast<std::size_t>(j / columns_per_table);
  ExactSum sum;
  for (std::size_t w = 0; w < n_sets_; ++w) tables_[w * per_set_ + table].add_to(at, sum);
  return sum;
}

void ExactRowSums::take(const int worker, const index_t first_row, const int* slots, const index_t n,
                        const index_t first_col, const int width) {
  const index_t end_col = first_col + width;
  // The carries are passed on at least every exact_chunk_rows rows.
  for (index_t r0 = 0; r0 < n; r0 += exact_chunk_rows) {
    const index_t m = std::min(exact_chunk_rows, n - r0);
    for (index_t j = first_col; j < end_col;) {
      // The columns of one table are added together.
      ExactCellTable& table = tables_.table_of(worker, j);
      std::size_t first[ExactRowTables::columns_per_table];
      const double* values[ExactRowTables::columns_per_table];
      int w = 0;
      for (; j < end_col && &tables_.table_of(worker, j) == &table; ++j, ++w) {
        first[w] = tables_.first_of(j);
        values[w] = mark_ + j * shape_.n_rows + first_row + r0;
      }
      table.add(first, w, slots + r0, m, values);
      table.note_rows(m);
    }
  }
}

}  // namespace kelvo
