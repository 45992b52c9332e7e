// Positions of followed files, kept in the main database so that they move
// in the same transactions as the figures made from the lines before them.
//
// Table tail_position (made on first use, so databases written before it
// existed keep working):
//   path     the followed file (its absolute path, as in the offsets file)
//   site_id  the site whose stored figures include every line of that file
//            routed to it up to `offset`; 0 for all sites at once: every
//            line before `offset` is stored, whichever site it went to
//   inode    the file the offset belongs to (another inode: a new file)
//   offset   bytes of the file; the position just past a line
// A per-site row is written in the transaction that stores that site's
// snapshot, so after a crash it says exactly which lines of the file the
// site has stored. The all-sites row is written after a flush of every site
// has succeeded, like the offsets file, and tells where reading may resume.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sqlite.h"

namespace kestrovan::store {

struct FilePosition {
  std::string path;
  int64_t site_id = 0;  // 0: all sites
  uint64_t inode = 0;
  int64_t offset = 0;
  bool operator==(const FilePosition&) const = default;
};

// Creates the table when missing.
Status CreatePositionTable(Database& db);
// The rows of one followed file (every site's, and the all-sites row).
Result<std::vector<FilePosition>> LoadPositions(Database& db, const std::string& path);
// Writes (replaces) the rows; inside the caller's transaction, if any.
Status WritePositions(Database& db, std::span<const FilePosition> rows);

}  // namespace kestrovan::store
