// SourcePositions: what the agent knows of the followed files' positions in
// its main database (store/positions.h), so that after a crash no line of a
// followed file is counted twice.
//
// Each site's snapshot is stored together with, for every followed file, the
// position just past the last line of that file fed to the site. After a
// restart the follower reads again from a position where every earlier line
// is stored (the offsets file's, or the database's all-sites row when it is
// further on); a line read again whose site has stored it already (its end
// at or before the site's stored position for the same inode) is not
// ingested a second time.
//
// Threads: Track and Forget are called by followers as they start or find
// their file truncated; Stored and Path by ingesting threads. mu_ guards all.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/offsets.h"
#include "agent/sink.h"
#include "base/error.h"
#include "store/positions.h"

namespace kestrovan::agent {

class SourcePositions {
 public:
  // Registers the followed file `path` with the rows stored for it; returns
  // its source number. A path registered before keeps its number (and its
  // rows are read again).
  int Track(const std::string& path, const std::vector<store::FilePosition>& rows);
  // Forgets the stored rows of a source whose file was truncated: its new
  // lines are new, whatever their positions.
  void Forget(int source);
  // Whether the line at `pos` is stored already for the site it goes to.
  bool Stored(int64_t site_id, const LinePosition& pos) const;
  // The all-sites position of the source's file `inode` (0 when none).
  int64_t Resume(int source, uint64_t inode) const;
  // The path of a source ("" for an unknown number).
  std::string Path(int source) const;
  // The source number of a path, or -1.
  int SourceOf(const std::string& path) const;

  // The rows that record, for `site_id`, the positions in `fed` (source ->
  // position past the last line fed to the site).
  std::vector<store::FilePosition> Rows(int64_t site_id,
                                        const std::map<int, OffsetInfo>& fed) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> paths_;                        // by source number
  std::map<std::pair<int, int64_t>, OffsetInfo> stored_;  // (source, site id) -> row at start
  std::map<int, OffsetInfo> all_;                         // source -> all-sites row at start
};

}  // namespace kestrovan::agent
