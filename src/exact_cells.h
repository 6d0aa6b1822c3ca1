// Exact sums per cell and column: one small accumulator per cell and
// column that holds the exact sum of its values, whatever their order.
//
// A full accumulator (ExactSum) spans the whole double range and takes
// 600 bytes; a grid of 1e4 cells and ten columns would need 60 MB of them,
// hit at random. So each cell and column first gets a window of seven
// digits (64 bytes, one cache line) placed around the exponent of its first
// value: values whose digits fall inside the window (about 2^64 either way
// of the first value) are added there with three integer additions, and an
// accumulator is promoted to a full one only when a value falls outside.
//
// A table small enough for the cache takes bin windows instead
// (ExactBinWindows): twice the memory, a third of the work per value.
//
// A table can be filled from any subset of the rows and merged with
// another exactly (through total()), which is how the rows of one column
// can be split between workers without changing a bit.
//
// Plain C++ on pointers and sizes: no R types here.
#ifndef KELVO_EXACT_CELLS_H
#define KELVO_EXACT_CELLS_H

#include <cstdint>
#include <vector>

#include "exact_bin_windows.h"
#include "exact_sum.h"
#include "row_sums.h"

namespace kelvo {

class ExactCellTable {
 public:
  explicit ExactCellTable(std::size_t n_accumulators);

  std::size_t size() const { return size_; }

  // The memory of the windows of a table of n accumulators.
  static std::size_t window_bytes(std::size_t n_accumulators);

  // For each column w < width: adds values[w][i] to accumulator first[w] +
  // slots[i], for i < n. Columns are added two at a time (the tables of
  // ExactRowTables hold two).
  void add(const std::size_t* first, int width, const int* slots, index_t n,
           const double* const* values);

  // Call between batches of additions: passes the carries on before any
  // limb could fill up (each addition puts at most 2^32 into a limb).
  void note_rows(index_t n);

  // The exact sum held by one accumulator.
  ExactSum total(std::size_t i) const;

  // Adds the exact sum held by one accumulator to `sum`.
  void add_to(std::size_t i, ExactSum& sum) const;

 private:
  struct alignas(64) Window {
    std::int64_t limbs[7];
    std::int32_t base;  // digit of limbs[0]; far out of range when unused
    std::uint32_t info; // special flags, plus the state bits below
  };
  static constexpr std::int32_t no_base = -(1 << 28);
  static constexpr std::uint32_t empty = 1u << 4;
  static constexpr std::uint32_t promoted = 1u << 5;

  static bool add_fast(Window& w, std::uint64_t bits);
  void add_column(std::size_t first, const int* slots, index_t n, const double* values);
  void add_slow(Window& w, std::uint64_t bits);
  void promote(Window& w);
  void normalize_windows();

  std::size_t size_;
  // Bin windows (binned_) or digit windows: the other stays empty.
  bool binned_;
  ExactBinWindows bins_;
  std::vector<Window> windows_;
  std::vector<ExactSum> full_;
  std::int64_t rows_since_carry_ = 0;
};

// The accumulators of exact row sums: accumulator j * (n_slots + 1) + s
// holds the values of column j that fall in slot s (group * n_grid + cell),
// s = n_slots those in no slot. They are kept in one table per pair of
// columns (0 and 1, 2 and 3, ...), so that pairs of columns summed on
// different threads share nothing, carries and promotions included.
//
// Threads may also split the rows between them: each worker then fills a
// set of tables of its own, and an accumulator's sum is the exact sum of
// its sums in every set. That costs one set per worker, so the rows are
// split only while all the sets together stay within spread_budget bytes.
class ExactRowTables {
 public:
  ExactRowTables(index_t n_cols, int n_slots);

  // The exact sum held by accumulator i.
  ExactSum total(std::size_t i) const;

 private:
  friend class ExactRowSums;
  static constexpr index_t columns_per_table = 2;
  static constexpr std::size_t spread_budget = std::size_t{64} << 20;
  void add_set();
  // Makes sets for up to `workers` workers; returns how many there are.
  int spread_over(int workers);

  // Set w is tables_[w * per_set_ .. (w + 1) * per_set_ - 1].
  ExactCellTable& table_of(const int worker, const index_t j) {
    return tables_[static_cast<std::size_t>(worker) * per_set_ + static_cast<std::size_t>(j / columns_per_table)];
  }
  std::size_t first_of(const index_t j) const {
    return static_cast<std::size_t>(j % columns_per_table) * per_column_;
  }

  index_t n_cols_;
  std::size_t per_column_;
  std::size_t per_set_;
  std::size_t n_sets_ = 0;
  std::vector<ExactCellTable> tables_;
};

// Exact mark sums of the rows of `mark`, fed by the row kernel
// (add_row_counts()) with the slots of each chunk of rows as it sums the
// counts, so that the data are read once.
class ExactRowSums final : public ChunkSink {
 public:
  ExactRowSums(const SumShape& shape, const double* mark, ExactRowTables& tables)
      : shape_(shape), mark_(mark), tables_(tables) {}

  int spread_over(int threads) override { return tables_.spread_over(threads); }
  void take(int worker, index_t first_row, const int* slots, index_t n, index_t first_col,
            int width) override;

 private:
  SumShape shape_;
  const double* mark_;
  ExactRowTables& tables_;
};

}  // namespace kelvo

#endif  // KELVO_EXACT_CELLS_H
