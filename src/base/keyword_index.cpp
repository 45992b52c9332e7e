#include "base/keyword_index.h"

#include <algorithm>
#include <climits>

#include "base/text.h"

namespace kestrovan::text {
void KeywordIndex::Add(int group, std::string_view keyword, int priority) {
  if (keyword.empty() || group < 0 || group >= kMaxGroups) return;
  keyword = keyword.substr(0, UINT16_MAX);
  entries_.push_back(Entry{static_cast<uint32_t>(chars_.size()),
                           static_cast<uint16_t>(keyword.size()), static_cast<uint16_t>(group),
                           priority});
  chars_.append(keyword);
  groups_ = std::max(groups_, group + 1);
  built_ = false;
}

void KeywordIndex::Build() {
  auto first = [this](const Entry& e) { return static_cast<unsigned char>(chars_[e.offset]); };
  // Within a bucket keep priority order, so better candidates are tried first.
  std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
    if (first(a) != first(b)) return first(a) < first(b);
    return a.priority < b.priority;
  });
  bucket_.fill(0);
  for (const Entry& e : entries_) ++bucket_[first(e) + 1];
  for (size_t b = 1; b < bucket_.size(); ++b) bucket_[b] += bucket_[b - 1];
  pairs_.fill(0);
  auto set_pair = [this](unsigned a, unsigned b) {
    const unsigned bit = a << 8 | b;
    pairs_[bit >> 6] |= uint64_t{1} << (bit & 63);
  };
  for (const Entry& e : entries_) {
    const auto a = static_cast<unsigned char>(chars_[e.offset]);
    if (e.len == 1) {
      for (unsigned b = 0; b < 256; ++b) set_pair(a, b);
    } else {
      set_pair(a, static_cast<unsigned char>(chars_[e.offset + 1]));
    }
  }
  min_prio_.fill(INT_MAX);
  for (const Entry& e : entries_) min_prio_[e.group] = std::min(min_prio_[e.group], e.priority);
  built_ = true;
}

void KeywordIndex::FindFirst(std::string_view text, std::span<int> out) const {
  const int ng = groups_;
  std::array<int, kMaxGroups> best;
  best.fill(INT_MAX);
  // A group is settled once it found a keyword of its smallest priority; when
  // all are settled the rest of the text cannot change the answer.
  int unsettled = built_ ? ng : 0;

  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const char* kw = chars_.data();
  for (size_t i = 0; i < n && unsettled > 0; ++i) {
    const unsigned char c = ToLower(s[i]);
    // Past the end the second byte reads as 0; only one-byte keywords (which
    // set every pair) or keywords that cannot fit get through, and the length
    // test below rejects the latter.
    const unsigned pair = unsigned{c} << 8 | (i + 1 < n ? ToLower(s[i + 1]) : 0u);
    if (!(pairs_[pair >> 6] >> (pair & 63) & 1)) continue;
    for (uint16_t k = bucket_[c], hi = bucket_[c + 1]; k < hi; ++k) {
      const Entry& e = entries_[k];
      if (e.priority >= best[e.group] || e.len > n - i) continue;
      const char* p = kw + e.offset;
      size_t j = 1;  // byte 0 matched through the bucket
      while (j < e.len && ToLower(s[i + j]) == static_cast<unsigned char>(p[j])) ++j;
      if (j != e.len) continue;
      best[e.group] = e.priority;
      if (e.priority == min_prio_[e.group]) --unsettled;
    }
  }
  for (int g = 0; g < ng; ++g) out[g] = best[g] == INT_MAX ? kNone : best[g];
}

}  // namespace kestrovan::text
