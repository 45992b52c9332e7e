// HashSet64: a set of 64-bit hash values, for every unique count of the
// aggregator (per URI, per IP, per minute, per day).
//
// Most per-URI and per-IP sets hold one to three values for their whole
// life, so up to three are kept inline (32 bytes in all, no heap block).
// Larger sets use an open-addressed table of the values themselves: the
// values are already hashes, so a multiply spreads them over the slots and a
// lookup is a few instructions and usually one cache line. The table is kept
// at most three quarters full. Not thread-safe; movable, not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrovan::agg {

class HashSet64 {
 public:
  HashSet64() = default;
  ~HashSet64() { release(); }
  HashSet64(HashSet64&& o) noexcept { take(o); }
  HashSet64& operator=(HashSet64&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  HashSet64(const HashSet64&) = delete;
  HashSet64& operator=(const HashSet64&) = delete;

  // Adds v; true when it was not in the set yet.
  [[gnu::always_inline]] bool Insert(uint64_t v) {
    if (lg_ == 0) {
      for (uint32_t i = 0; i < size_; ++i)
        if (u_.small[i] == v) return false;
      if (size_ < kInline) {
        u_.small[size_++] = v;
        return true;
      }
      toTable();
    }
    return tableInsert(v);
  }

  size_t size() const { return size_; }

  // Starts loading the slot where v would be (a hint before an Insert soon after).
  void Prefetch(uint64_t v) const {
    if (lg_ != 0) __builtin_prefetch(&u_.t.slots[slotOf(v, lg_)]);
  }

  // Empties the set and frees its table.
  void clear() {
    release();
    size_ = 0;
  }

  // Heap bytes held (for memory reports).
  size_t HeapBytes() const { return lg_ == 0 ? 0 : (size_t{1} << lg_) * sizeof(uint64_t); }

 private:
  static constexpr uint32_t kInline = 3;
  static constexpr uint64_t kSpread = 0x9e3779b97f4a7c15ULL;  // 2^64 / golden ratio

  // The high bits of the product depend on every bit of v.
  static uint32_t slotOf(uint64_t v, uint32_t lg) {
    return static_cast<uint32_t>((v * kSpread) >> (64 - lg));
  }

  // Slot value 0 marks an empty slot, so the value 0 itself is a flag.
  [[gnu::always_inline]] bool tableInsert(uint64_t v) {
    if (v == 0) [[unlikely]] {
      if (u_.t.zero) return false;
      u_.t.zero = true;
      ++size_;
      return true;
    }
    const uint32_t mask = (uint32_t{1} << lg_) - 1;
    for (uint32_t i = slotOf(v, lg_);; i = (i + 1) & mask) {
      uint64_t& s = u_.t.slots[i];
      if (s == v) return false;
      if (s == 0) {
        s = v;
        ++size_;
        if ((size_ - (u_.t.zero ? 1 : 0)) * 4 > mask * 3) grow(lg_ + 1);
        return true;
      }
    }
  }

  [[gnu::noinline]] void toTable() {
    uint64_t vals[kInline];
    std::memcpy(vals, u_.small, sizeof vals);
    const uint32_t n = size_;
    u_.t.slots = nullptr;
    u_.t.zero = false;
    size_ = 0;
    grow(3);
    for (uint32_t i = 0; i < n; ++i) tableInsert(vals[i]);
  }

  // Moves the values into a table of 2^lg slots.
  [[gnu::noinline]] void grow(uint32_t lg) {
    uint64_t* old = u_.t.slots;
    const uint32_t old_cap = lg_ == 0 ? 0 : uint32_t{1} << lg_;
    u_.t.slots = new uint64_t[size_t{1} << lg]();
    lg_ = lg;
    const uint32_t mask = (uint32_t{1} << lg) - 1;
    for (uint32_t j = 0; j < old_cap; ++j) {
      const uint64_t v = old[j];
      if (v == 0) continue;
      uint32_t i = slotOf(v, lg);
      while (u_.t.slots[i] != 0) i = (i + 1) & mask;
      u_.t.slots[i] = v;
    }
    delete[] old;
  }

  void release() {
    if (lg_ != 0) delete[] u_.t.slots;
    lg_ = 0;
  }
  void take(HashSet64& o) {
    u_ = o.u_;
    size_ = o.size_;
    lg_ = o.lg_;
    o.lg_ = 0;
    o.size_ = 0;
  }

  union {
    uint64_t small[kInline];  // the values while lg_ == 0
    struct {
      uint64_t* slots;  // 2^lg_ slots, owned
      bool zero;        // the value 0 is in the set
    } t;
  } u_{};
  uint32_t size_ = 0;  // values in the set
  uint32_t lg_ = 0;    // log2 of the table's slots; 0 while the values are inline
};

}  // namespace kestrovan::agg
