// Backups: a consistent copy of a database file while other processes write
// it, through SQLite's online backup API.
//
// The copy is taken in one step on a read transaction of the source: the
// pages of one committed moment, whatever writers commit meanwhile (the
// databases are in WAL mode, so the writers go on, and only the log's reset
// waits until the copy is done). The copy is written beside its destination
// under a temporary name, checked (PRAGMA quick_check), synced, and renamed
// over the destination, so a destination is either the old file, or a whole
// checked copy; never half of one. The copy is a plain database file that
// needs no -wal or -shm beside it: restoring it is copying it back (with
// the writers stopped).
//
// The source is opened read-only and never upgraded or otherwise changed; a
// file of any schema version is copied as it is.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kestrovan::store {

// What one copy took.
struct BackupCopy {
  int64_t pages = 0;  // database pages copied
  int64_t bytes = 0;  // size of the copy
};

// Copies the database at `src` to `dest` (see above). `dest`'s directory must
// exist; an existing `dest` is replaced only by a whole checked copy. A
// leftover temporary file of an earlier, interrupted copy is replaced. Fails
// with SQLite's message or the file system's; the destination is then left
// as it was.
Result<BackupCopy> BackupDatabase(const std::string& src, const std::string& dest);

}  // namespace kestrovan::store
