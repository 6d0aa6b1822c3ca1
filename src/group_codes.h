// Group codes of a grouping vector: the place of every value among the
// vector's distinct values, found without writing the values as strings.
//
// Two passes, so that the values may come in pieces (a vector read by
// regions) and the codes are written once, into the vector that is the
// result: the first finds the distinct values (int_set, distinct_keys), the
// caller decides their order and codes (integers in increasing order; the
// strings by rules that live outside this code, a locale's collation), the
// second writes every value's code (int_code_table, distinct_keys::code()).
//
// A small span of values is counted in a table with a slot per value of the
// span (direct_span_limit bounds its size); any other set in a hash table
// that grows with the number of distinct values, never with the number of
// rows. The missing value is no group: its code stays missing.
#ifndef KELVO_GROUP_CODES_H
#define KELVO_GROUP_CODES_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelvo {

// The missing value of the input and the code of a row without a group
// (the bits of R's NA_integer_ and NA_logical).
constexpr int missing_group = std::numeric_limits<int>::min();

// Spans of up to this many values are counted in a table of their own
// (256 KB); wider ones go to a hash table.
constexpr std::int64_t direct_span_limit = 65536;

// The smallest and largest value that is not missing, over all pieces.
struct int_span {
  int lo = std::numeric_limits<int>::max();
  int hi = std::numeric_limits<int>::min();

  bool empty() const { return lo > hi; }
  bool is_small() const { return empty() || static_cast<std::int64_t>(hi) - lo < direct_span_limit; }
  void widen(const int* x, std::size_t n);
};

// A map of int keys (never missing_group) to int payloads, by open
// addressing, at most half full.
class int_map {
 public:
  int_map();

  // key's payload, or missing_group when key is not in the map.
  int find(int key) const {
    std::size_t s = slot_of(key);
    while (key_[s] != key && key_[s] != missing_group) s = (s + 1) & mask_;
    return key_[s] == key ? payload_[s] : missing_group;
  }
  // Adds key with payload unless key is in the map; true when it was added.
  bool insert(int key, int payload);
  std::size_t size() const { return size_; }

 private:
  std::size_t slot_of(int key) const {
    // Fibonacci hashing: the high bits of the product spread neighbouring keys
    return static_cast<std::size_t>((static_cast<std::uint32_t>(key) * 0x9E3779B97F4A7C15ULL) >> 32) & mask_;
  }
  void grow();

  std::vector<int> key_;  // missing_group: an empty slot
  std::vector<int> payload_;
  std::size_t mask_;
  std::size_t size_ = 0;
};

// The distinct values of integers (or logicals), over all pieces.
class int_set {
 public:
  // span: the values' span, as int_span::widen() found it over all of them.
  explicit int_set(int_span span);

  // Adds x[0 .. n - 1]; false (and the rest left out) for a value outside
  // the span.
  bool add(const int* x, std::size_t n);
  // The same for logical values: any value other than 0 and missing is true.
  void add_logical(const int* x, std::size_t n);

  // The distinct values in increasing order (for logicals 0, 1 or both).
  std::vector<int> sorted() const;

 private:
  bool direct_;
  int lo_ = 0;
  std::vector<unsigned char> seen_;  // direct: per value of the span
  int_map map_;                      // otherwise: value to 0
  std::vector<int> values_;          // otherwise: by first appearance
};

// The codes of given distinct integers (or logicals).
class int_code_table {
 public:
  // values[k] has code codes[k], for k < n; the values are distinct and
  // not missing, the codes not missing.
  int_code_table(const int* values, const int* codes, std::size_t n);

  // out[i] = the code of x[i] (missing for missing), for i < n; false (and
  // out unfinished) when some x[i] is none of the values.
  bool code(const int* x, std::size_t n, int* out) const;
  // The same for logical values, true being any value other than 0.
  bool code_logical(const int* x, std::size_t n, int* out) const;

 private:
  bool direct_;
  int lo_ = 0;
  std::vector<int> code_;  // direct: per value of the span, missing_group when absent
  int_map map_;            // otherwise
};

// The distinct keys (addresses) of a sequence, by first appearance.
class distinct_keys {
 public:
  distinct_keys();

  // The place of key (not null) among the distinct keys (0-based), added
  // when new.
  std::size_t add(const void* key);
  // Adds x[0 .. n - 1], addresses of any object type.
  template <class T>
  void add(const T* const* x, std::size_t n);

  // out[i] = code_of_place[place of x[i]] for i < n; false (and out
  // unfinished) when some x[i] is not among the keys.
  template <class T>
  bool code(const T* const* x, std::size_t n, const int* code_of_place, int* out) const;

  const std::vector<const void*>& keys() const { return keys_; }

 private:
  std::size_t slot_of(const void* key) const;
  void grow();

  std::vector<const void*> slot_key_;  // nullptr: an empty slot
  std::vector<std::size_t> slot_place_;
  std::size_t mask_;
  std::vector<const void*> keys_;
};

inline std::size_t distinct_keys::slot_of(const void* key) const {
  // Fibonacci hashing: the product's high bits depend on all of the address
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  std::size_t s = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 32) & mask_;
  while (slot_key_[s] != key && slot_key_[s] != nullptr) s = (s + 1) & mask_;
  return s;
}

template <class T>
void distinct_keys::add(const T* const* x, const std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // nearly every key is known already: only the others take the long way
    const void* const key = x[i];
    if (slot_key_[slot_of(key)] != key || key == nullptr) add(key);
  }
}

template <class T>
bool distinct_keys::code(const T* const* x, const std::size_t n, const int* code_of_place, int* out) const {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = slot_of(x[i]);
    // an empty slot holds the null address, which is no key either
    if (slot_key_[s] != x[i] || x[i] == nullptr) return false;
    out[i] = code_of_place[slot_place_[s]];
  }
  return true;
}

}  // namespace kelvo

#endif  // KELVO_GROUP_CODES_H
