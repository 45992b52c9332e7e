// StringPool: day-lived copies of texts that many table entries share (user
// agents, device and browser names, cut session URIs). Interning one copy
// per distinct text keeps, say, the user agent of 10,000 IPs that all run
// the same browser in memory once. Views stay valid until Clear() or the
// pool's destruction. Not thread-safe; movable, not copyable.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

namespace kestrovan::agg {

// Transparent hashing for string-keyed absl tables looked up by
// std::string_view (this absl build's own string_view is a separate type).
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
  }
};
struct StrEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

class StringPool {
 public:
  StringPool() = default;
  StringPool(StringPool&&) noexcept = default;
  StringPool& operator=(StringPool&&) noexcept = default;
  StringPool(const StringPool&) = delete;
  StringPool& operator=(const StringPool&) = delete;

  // A pooled view equal to `s`, copied on first sight.
  std::string_view Intern(std::string_view s);
  // Frees every copy; all views handed out before become invalid.
  void Clear();
  // Bytes held by the pool (blocks and index), for memory reports.
  size_t MemoryBytes() const;

 private:
  std::string_view copy(std::string_view s);

  absl::flat_hash_set<std::string_view, StrHash, StrEq> index_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_bytes_ = 0;  // sum of the block sizes
  char* cur_ = nullptr;     // free space of the newest block
  size_t left_ = 0;
};

}  // namespace kestrovan::agg
