// TailOffsets: where each followed file was read up to, shared by all
// followers of one `tail` run and kept in the offsets file across restarts.
//
// The offsets file is one JSON object: a member per followed file (the path as
// given on the command line) whose value is {"inode": N, "offset": N}, members
// in ascending byte order of their paths, two-space indentation, one member
// per line, no newline at the end. Paths are written with HTML-safe escaping
// (base/json_text.h); bytes that are not valid UTF-8 become U+FFFD, so such a
// path no longer matches its entry when read back. Example:
//   {
//     "/var/log/nginx/access.log": {
//       "inode": 1837452,
//       "offset": 99120
//     }
//   }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace kestrovan::agent {

// One followed file's position.
struct OffsetInfo {
  uint64_t inode = 0;  // inode of the file when the position was taken
  int64_t offset = 0;  // bytes of that file read and handed on as lines

  bool operator==(const OffsetInfo&) const = default;
};

// Thread-safe: every method takes mu_. Not copyable (it holds a mutex), so it
// is handed around as a pointer or reference; LoadOffsets gives a unique_ptr.
class TailOffsets {
 public:
  explicit TailOffsets(std::string path) : path_(std::move(path)) {}
  TailOffsets(const TailOffsets&) = delete;
  TailOffsets& operator=(const TailOffsets&) = delete;

  // The offsets file.
  const std::string& path() const { return path_; }

  // The entry of a followed file, if any.
  std::optional<OffsetInfo> Get(const std::string& file) const;
  void Set(const std::string& file, OffsetInfo info);
  // Moves the entry of `from`, if any, to `to` (replacing an entry there).
  // Returns whether there was one.
  bool Rename(const std::string& from, const std::string& to);
  // A copy of all entries, in path order.
  std::map<std::string, OffsetInfo> Entries() const;

  // The offsets file text of the current entries.
  std::string Encode() const;

  // Writes the offsets file: creates its directory (and parents, mode 0755)
  // when missing, writes the text to path() + ".tmp" (mode 0600), syncs it and
  // renames it over path(), so readers see the old or the new file, never a
  // part. Holds mu_ throughout, so concurrent saves do not interleave. Returns
  // the first failing step's error.
  Status Save() const;
  // The same with entries taken earlier (Entries()): a follower takes them
  // before a flush and saves them after it, so that no position saved is
  // ahead of what the flush stored.
  Status Save(const std::map<std::string, OffsetInfo>& entries) const;

  // Replaces the entries with those decoded from an offsets file text. A text
  // that is not a JSON object decodes to nothing; a member whose value is not
  // an {"inode", "offset"} object of non-negative integers is left out.
  void Decode(std::string_view text);

 private:
  static std::string EncodeEntries(const std::map<std::string, OffsetInfo>& entries);
  Status SaveLocked(const std::string& text) const;  // mu_ held

  const std::string path_;
  mutable std::mutex mu_;                      // guards entries_ and serialises Save
  std::map<std::string, OffsetInfo> entries_;  // by followed path; std::map keeps byte order
};

// Reads the offsets file at `path`. A missing file gives no entries; another
// read error is returned; content that does not decode is ignored (no entries,
// no error).
Result<std::unique_ptr<TailOffsets>> LoadOffsets(const std::string& path);

}  // namespace kestrovan::agent
