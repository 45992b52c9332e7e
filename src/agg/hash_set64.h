// HashSet64: a set of 64-bit hash values for the per-URI and per-IP unique
// counts. Most such sets hold one to three values for their whole life, so
// up to three are kept inline and a heap table is made only past that.
// Not thread-safe; movable, not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <absl/container/flat_hash_set.h>

namespace kestrovan::agg {

class HashSet64 {
 public:
  HashSet64() = default;
  ~HashSet64() { reset(); }
  HashSet64(HashSet64&& o) noexcept { take(o); }
  HashSet64& operator=(HashSet64&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  HashSet64(const HashSet64&) = delete;
  HashSet64& operator=(const HashSet64&) = delete;

  // Adds v; true when it was not in the set yet.
  bool Insert(uint64_t v) {
    if (n_ != kBig) {
      for (uint32_t i = 0; i < n_; ++i)
        if (small_[i] == v) return false;
      if (n_ < kInline) {
        small_[n_++] = v;
        return true;
      }
      auto* big = new absl::flat_hash_set<uint64_t>(small_, small_ + kInline);
      big_ = big;
      n_ = kBig;
    }
    return big_->insert(v).second;
  }

  size_t size() const { return n_ == kBig ? big_->size() : n_; }

 private:
  static constexpr uint32_t kInline = 3;
  static constexpr uint32_t kBig = ~uint32_t{0};

  void reset() {
    if (n_ == kBig) delete big_;
    n_ = 0;
  }
  void take(HashSet64& o) {
    n_ = o.n_;
    if (n_ == kBig) {
      big_ = o.big_;
    } else {
      for (uint32_t i = 0; i < n_; ++i) small_[i] = o.small_[i];
    }
    o.n_ = 0;
  }

  union {
    uint64_t small_[kInline];                // the values while n_ <= kInline
    absl::flat_hash_set<uint64_t>* big_;     // owned, while n_ == kBig
  };
  uint32_t n_ = 0;  // inline values held, or kBig
};

}  // namespace kestrovan::agg
