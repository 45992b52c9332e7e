// SmallCounter: counts per key for tables that normally hold a handful of
// keys (methods, statuses, browser and OS names). Up to 16 keys are found by
// a scan over one 64-bit word per key (a text's length and first bytes),
// which beats hashing a string per request; past 16 keys (odd logs can hold
// any method text) a hash index takes over so a call never degrades to a
// long scan.
// Not thread-safe; copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "agg/string_pool.h"

namespace kestrovan::agg {

template <class K>
class SmallCounter {
 public:
  // The type a key is looked up by: std::string_view for text keys.
  using Arg = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, K>;

  [[gnu::always_inline]] void Add(Arg key, int64_t n = 1) { items_[find(key)].second += n; }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<std::pair<K, int64_t>>& items() const { return items_; }

  // Hands over the counts and starts empty.
  std::vector<std::pair<K, int64_t>> Take() {
    std::vector<std::pair<K, int64_t>> out = std::move(items_);
    clear();
    return out;
  }
  void clear() {
    items_.clear();
    words_.clear();
    index_.clear();
  }

 private:
  static constexpr size_t kScan = 16;
  using Index = std::conditional_t<std::is_same_v<K, std::string>,
                                   absl::flat_hash_map<std::string, size_t, StrHash, StrEq>,
                                   absl::flat_hash_map<K, size_t>>;

  // An int key itself; for a text, its length in the top byte and up to its
  // first seven bytes below: equal words mean equal texts of up to 7 bytes,
  // longer ones are compared in full.
  static uint64_t word(Arg key) {
    if constexpr (std::is_same_v<K, std::string>) {
      const size_t len = key.size();
      uint64_t w = 0;
      if (len >= 8) {
        std::memcpy(&w, key.data(), 8);
        w &= 0x00ffffffffffffffULL;  // first seven bytes (little-endian)
      } else {
        for (size_t i = 0; i < len; ++i)
          w |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
      }
      return w | (static_cast<uint64_t>(len < 255 ? len : 255) << 56);
    } else {
      return static_cast<uint64_t>(key);
    }
  }

  [[gnu::always_inline]] size_t find(Arg key) {
    const uint64_t w = word(key);
    if (items_.size() <= kScan) {
      for (size_t i = 0; i < items_.size(); ++i) {
        if (words_[i] == w) {
          if constexpr (std::is_same_v<K, std::string>) {
            if (key.size() >= 8 && items_[i].first != key) continue;
          }
          return i;
        }
      }
    }
    return slowFind(key, w);
  }

  // Past the scan: the hash index, or a new key.
  [[gnu::noinline]] size_t slowFind(Arg key, uint64_t w) {
    if (items_.size() > kScan) {
      if (auto it = index_.find(key); it != index_.end()) return it->second;
    }
    items_.emplace_back(K(key), 0);
    words_.push_back(w);
    const size_t at = items_.size() - 1;
    if (items_.size() > kScan) {
      if (index_.empty()) {
        for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
      } else {
        index_.emplace(items_.back().first, at);
      }
    }
    return at;
  }

  std::vector<std::pair<K, int64_t>> items_;
  std::vector<uint64_t> words_;  // word() of each key
  Index index_;                  // key -> position, once there are more than kScan keys
};

}  // namespace kestrovan::agg
