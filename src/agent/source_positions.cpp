/*
 * Keeps, under one shared mutex, the followed files' paths by source number and the positions
 * loaded from the store for each: per site in stored_, all-sites (site id 0) in all_. Track loads
 * the rows and Forget clears them; Stored and Resume answer ingest and resume queries; Rows turns
 * a site's fed positions back into store rows.
 */
#include "agent/source_positions.h"

#include <algorithm>
#include <mutex>

namespace kestrovan::agent {

int SourcePositions::Track(const std::string& path, const std::vector<store::FilePosition>& rows) {
  std::unique_lock lock(mu_);
  // A linear search: a path seen before keeps its index, and a new one is appended, so source
  // numbers stay stable and count up from 0.
  int source = static_cast<int>(std::find(paths_.begin(), paths_.end(), path) - paths_.begin());
  if (source == static_cast<int>(paths_.size())) paths_.push_back(path);
  // Old rows of this source are dropped first, so a path tracked again holds only the rows passed
  // now.
  std::erase_if(stored_, [source](const auto& e) { return e.first.first == source; });
  all_.erase(source);
  for (const store::FilePosition& r : rows) {
    const OffsetInfo at{r.inode, r.offset};
    // Site id 0 marks the all-sites row; when rows repeat a key, the last one wins.
    if (r.site_id == 0) {
      all_[source] = at;
    } else {
      stored_[{source, r.site_id}] = at;
    }
  }
  return source;
}

void SourcePositions::Forget(int source) {
  std::unique_lock lock(mu_);
  std::erase_if(stored_, [source](const auto& e) { return e.first.first == source; });
  all_.erase(source);
}

bool SourcePositions::Stored(int64_t site_id, const LinePosition& pos) const {
  std::shared_lock lock(mu_);
  if (stored_.empty()) return false;
  const auto it = stored_.find({pos.source, site_id});
  // Counts as stored only for the same inode and an end at or before the stored offset: with a
  // stored offset of 500, a line ending at 500 is skipped and one ending at 501 is ingested.
  return it != stored_.end() && it->second.inode == pos.inode && pos.end <= it->second.offset;
}

int64_t SourcePositions::Resume(int source, uint64_t inode) const {
  std::shared_lock lock(mu_);
  const auto it = all_.find(source);
  // Another inode means another file, so reading starts from 0.
  return it != all_.end() && it->second.inode == inode ? it->second.offset : 0;
}

std::string SourcePositions::Path(int source) const {
  std::shared_lock lock(mu_);
  return source >= 0 && source < static_cast<int>(paths_.size()) ? paths_[source] : std::string();
}

int SourcePositions::SourceOf(const std::string& path) const {
  std::shared_lock lock(mu_);
  const auto it = std::find(paths_.begin(), paths_.end(), path);
  return it == paths_.end() ? -1 : static_cast<int>(it - paths_.begin());
}

std::vector<store::FilePosition> SourcePositions::Rows(int64_t site_id,
                                                       const std::map<int, OffsetInfo>& fed) const {
  std::vector<store::FilePosition> rows;
  if (fed.empty()) return rows;
  std::shared_lock lock(mu_);
  rows.reserve(fed.size());
  for (const auto& [source, at] : fed) {
    // A source number never tracked gets no row.
    if (source < 0 || source >= static_cast<int>(paths_.size())) continue;
    rows.push_back({paths_[source], site_id, at.inode, at.offset});
  }
  return rows;
}

}  // namespace kestrovan::agent
