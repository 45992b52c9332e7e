// KeywordIndex: answers "which is the first keyword of each group, in table
// order, that the ASCII-lower-cased text contains?" with one pass over the
// text and no allocation. The classifiers (crawler table, user-agent tables)
// use it on every request, where the plain approach (lower-case a copy, then
// one substring search per keyword) costs a copy and dozens of scans.
//
// The answer is exactly that of the plain approach: for every group, the
// smallest priority among the keywords the lower-cased text contains.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::text {

class KeywordIndex {
 public:
  static constexpr int kNone = -1;
  static constexpr int kMaxGroups = 8;

  // Registers a keyword of `group` (0 <= group < kMaxGroups; others are ignored) with a priority
  // (smaller wins; e.g. the table row). Keywords are compared byte for byte
  // against the lower-cased text, so a keyword with an upper-case ASCII letter
  // never matches, just as with the plain approach. Empty keywords are ignored.
  // Call Build once after the last Add; the index is then read-only and may be
  // used from any number of threads.
  void Add(int group, std::string_view keyword, int priority);
  void Build();

  int groups() const { return groups_; }

  // out[g] = the smallest priority of a group-g keyword contained in the
  // lower-cased `text`, or kNone. `out` must hold at least groups() entries.
  void FindFirst(std::string_view text, std::span<int> out) const;

 private:
  struct Entry {
    uint32_t offset;  // into chars_
    uint16_t len;     // keyword length (>= 1)
    uint16_t group;
    int32_t priority;
  };
  std::string chars_;                       // all keywords, back to back
  std::vector<Entry> entries_;              // sorted by first byte after Build
  std::array<uint16_t, 257> bucket_{};      // entries_[bucket_[b], bucket_[b+1]) start with byte b
  std::array<int, kMaxGroups> min_prio_{};  // smallest priority registered per group
  // Bit (a << 8 | b) is set when some keyword may start with bytes a, b (a
  // one-byte keyword sets every b): most positions of a text are skipped
  // after one bit test.
  std::array<uint64_t, 65536 / 64> pairs_{};
  int groups_ = 0;
  bool built_ = false;
};

}  // namespace kestrovan::text
