/*
 * Turns the values of a vector into group codes in two passes, the second after the caller has
 * chosen the codes. Integers are first measured with int_span, whose result makes int_set pick a
 * flat table indexed by value minus lo, or int_map. int_code_table measures its own values and
 * makes the same choice for the lookup. Pointers go through distinct_keys, which numbers them by
 * first appearance. In the integer tables missing_group marks an empty slot or an absent value, so
 * it can be neither a key nor a code.
 */
#include "group_codes.h"

#include <algorithm>
#include <stdexcept>

namespace kelvo {
namespace {

// A power of two, because slots are found by masking with size - 1; growth by doubling keeps it
// one.
constexpr std::size_t first_table_size = 64;

// The place of v in a direct table from lo on, as an unsigned offset: a
// value below lo wraps far beyond any table.
unsigned offset_of(const int v, const int lo) { return static_cast<unsigned>(v) - static_cast<unsigned>(lo); }

}  // namespace

void int_span::widen(const int* x, const std::size_t n) {
  // Without a branch, and four values at a time on their own running
  // bounds, which compilers turn into vector instructions. The missing
  // value is the smallest int: it never raises hi, and stands in for the
  // largest to stay out of lo.
  constexpr int none = std::numeric_limits<int>::max();
  int l[4] = {lo, lo, lo, lo};
  int h[4] = {hi, hi, hi, hi};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const int v = x[i + k];
      l[k] = std::min(l[k], v == missing_group ? none : v);
      h[k] = std::max(h[k], v);
    }
  }
  for (; i < n; ++i) {
    l[0] = std::min(l[0], x[i] == missing_group ? none : x[i]);
    h[0] = std::max(h[0], x[i]);
  }
  // Each lane started from the current bounds, so a further piece can only widen the span, and n =
  // 0 leaves it as it was.
  lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
  hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
}

int_map::int_map()
    : key_(first_table_size, missing_group), payload_(first_table_size, 0), mask_(first_table_size - 1) {}

bool int_map::insert(const int key, const int payload) {
  std::size_t s = slot_of(key);
  while (key_[s] != key && key_[s] != missing_group) s = (s + 1) & mask_;
  if (key_[s] == key) return false;
  key_[s] = key;
  payload_[s] = payload;
  ++size_;
  // Staying at most half full guarantees an empty slot, which ends every probe for an absent key.
  // The 33rd key in 64 slots (66 > 64) doubles the table to 128.
  if (2 * size_ > key_.size()) grow();
  return true;
}

void int_map::grow() {
  std::vector<int> key(key_.size() * 2, missing_group);
  std::vector<int> payload(key.size(), 0);
  key.swap(key_);
  payload.swap(payload_);
  // Must come before the loop: slot_of() masks with mask_, and every key needs its place in the
  // larger table.
  mask_ = key_.size() - 1;
  for (std::size_t s = 0; s < key.size(); ++s) {
    if (key[s] == missing_group) continue;
    // The old keys are distinct, so the probe looks only for an empty slot and compares no keys.
    std::size_t t = slot_of(key[s]);
    while (key_[t] != missing_group) t = (t + 1) & mask_;
    key_[t] = key[s];
    payload_[t] = payload[s];
  }
}

// An empty span counts as small and leaves seen_ without slots, so add() then accepts nothing but
// missing values.
int_set::int_set(const int_span span) : direct_(span.is_small()) {
  if (direct_ && !span.empty()) {
    lo_ = span.lo;
    // The difference is taken in 64 bits before the 1 is added; a span from -2 to 3 gets 6 slots.
    seen_.assign(static_cast<std::size_t>(static_cast<std::int64_t>(span.hi) - span.lo) + 1, 0);
  }
}

bool int_set::add(const int* x, const std::size_t n) {
  if (direct_) {
    unsigned char* const seen = seen_.data();
    const std::size_t size = seen_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] == missing_group) continue;
      const unsigned offset = offset_of(x[i], lo_);
      // One comparison rejects both sides: with lo_ = 5, the value 3 gives offset 4294967294.
      // Values marked before the failure stay marked.
      if (offset >= size) return false;
      seen[offset] = 1;
    }
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int v = x[i];
    // nearly every value is known already: only the others take the long way
    if (v != missing_group && map_.find(v) == missing_group && map_.insert(v, 0)) values_.push_back(v);
  }
  return true;
}

void int_set::add_logical(const int* x, const std::size_t n) {
  // The index below is the truth value itself, so the set must have been built with the span 0 to
  // 1; a hashed set has no slots and throws too.
  if (seen_.size() != 2) throw std::logic_error("a set of logicals spans 0 and 1");
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != missing_group) seen_[x[i] != 0] = 1;
  }
}

std::vector<int> int_set::sorted() const {
  if (!direct_) {
    std::vector<int> values(values_);
    std::sort(values.begin(), values.end());
    return values;
  }
  std::vector<int> values;
  // Slots are visited in value order, so no sort is needed here.
  for (std::size_t j = 0; j < seen_.size(); ++j) {
    if (seen_[j]) values.push_back(static_cast<int>(static_cast<std::int64_t>(lo_) + static_cast<std::int64_t>(j)));
  }
  return values;
}

int_code_table::int_code_table(const int* values, const int* codes, const std::size_t n) {
  int_span span;
  span.widen(values, n);
  direct_ = span.is_small();
  if (direct_) {
    lo_ = span.empty() ? 0 : span.lo;
    code_.assign(span.empty() ? 0 : static_cast<std::size_t>(static_cast<std::int64_t>(span.hi) - span.lo) + 1,
                 missing_group);
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (values[k] == missing_group || codes[k] == missing_group) {
      throw std::invalid_argument("a value or code is missing");
    }
    // A slot still at missing_group means the value is new, which works only because missing codes
    // were refused just above.
    const bool added = direct_ ? code_[offset_of(values[k], lo_)] == missing_group : map_.find(values[k]) == missing_group;
    if (!added) throw std::invalid_argument("a value is given twice");
    if (direct_) {
      code_[offset_of(values[k], lo_)] = codes[k];
    } else {
      map_.insert(values[k], codes[k]);
    }
  }
}

bool int_code_table::code(const int* x, const std::size_t n, int* out) const {
  if (!direct_) {
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] == missing_group) {
        out[i] = missing_group;
      } else if ((out[i] = map_.find(x[i])) == missing_group) {
        return false;
      }
    }
    return true;
  }
  const int* const table = code_.data();
  const std::size_t size = code_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const int v = x[i];
    if (v == missing_group) {
      out[i] = missing_group;
      continue;
    }
    const unsigned offset = offset_of(v, lo_);
    // The second test catches gaps inside the span: with values 10 and 12, the value 11 has offset
    // 1, whose slot is still missing_group.
    if (offset >= size || table[offset] == missing_group) return false;
    out[i] = table[offset];
  }
  return true;
}

bool int_code_table::code_logical(const int* x, const std::size_t n, int* out) const {
  // the table for 0 and 1 starts at 0 when it holds 0
  const int* const table = code_.data();
  const std::size_t size = code_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] == missing_group) {
      out[i] = missing_group;
      continue;
    }
    // If the table holds only 1, lo_ is 1 and a 0 wraps to 4294967295, so it is refused as
    // unknown.
    const unsigned offset = offset_of(x[i] != 0, lo_);
    if (!direct_ || offset >= size || table[offset] == missing_group) return false;
    out[i] = table[offset];
  }
  return true;
}

distinct_keys::distinct_keys()
    : slot_key_(first_table_size, nullptr), slot_place_(first_table_size, 0), mask_(first_table_size - 1) {}

void distinct_keys::grow() {
  const std::size_t size = slot_key_.size() * 2;
  slot_key_.assign(size, nullptr);
  slot_place_.assign(size, 0);
  mask_ = size - 1;
  // Rebuilding from keys_ in order keeps every place unchanged, so places handed out earlier stay
  // valid.
  for (std::size_t p = 0; p < keys_.size(); ++p) {
    const std::size_t s = slot_of(keys_[p]);
    slot_key_[s] = keys_[p];
    slot_place_[s] = p;
  }
}

std::size_t distinct_keys::add(const void* key) {
  // an empty slot holds the null address
  if (key == nullptr) throw std::invalid_argument("a key must not be null");
  const std::size_t s = slot_of(key);
  // slot_of() stops at the key's own slot or at the first empty one, so this comparison tells
  // known from new.
  if (slot_key_[s] == key) return slot_place_[s];
  const std::size_t place = keys_.size();
  slot_key_[s] = key;
  slot_place_[s] = place;
  keys_.push_back(key);
  // Growth follows the push_back because grow() refills the slots from keys_ alone and would
  // otherwise lose the new key.
  if (2 * keys_.size() > slot_key_.size()) grow();
  return place;
}

}  // namespace kelvo
