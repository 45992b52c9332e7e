/*
 * Keeps a map from file name to inode and byte offset, guarded by mu_, and stores it as JSON. Save
 * encodes the map, or a snapshot the caller passes in, and writes it to a temporary file that is
 * synced and then renamed over path_, so path_ holds either the old text or the new. LoadOffsets
 * reads the whole file; a missing file gives an empty map. Decode replaces the map with the
 * entries it can read, skipping any whose inode or offset is not a non-negative integer that fits.
 */
#include "agent/offsets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/unique_fd.h"
#include "base/fs.h"
#include "base/json_text.h"

namespace kestrovan::agent {
namespace {

// Loops because write may take only part of the data; EINTR is retried and any other error is
// returned.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads a JSON integer that fits T; nullopt for anything else.
template <class T>
std::optional<T> IntegerOf(const nlohmann::json& v) {
  // Unsigned is tested first, because a non-negative JSON integer parsed as unsigned also reports
  // is_number_integer. Example: 2^63 fails the check for int64_t.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    // Negative values are rejected for both uint64_t inode and int64_t offset.
    if (i < 0) return std::nullopt;
    return static_cast<T>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<OffsetInfo> TailOffsets::Get(const std::string& file) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(file);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void TailOffsets::Set(const std::string& file, OffsetInfo info) {
  std::lock_guard lock(mu_);
  entries_[file] = info;
}

bool TailOffsets::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  // A missing `from` returns false and changes nothing; an existing `to` entry is overwritten.
  auto node = entries_.extract(from);
  if (node.empty()) return false;
  entries_[to] = node.mapped();
  return true;
}

// Returns a copy, so the caller can walk it without holding mu_.
std::map<std::string, OffsetInfo> TailOffsets::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::string TailOffsets::Encode() const {
  std::lock_guard lock(mu_);
  return EncodeEntries(entries_);
}

std::string TailOffsets::EncodeEntries(const std::map<std::string, OffsetInfo>& entries) {
  // Keys come out in the map's sorted order, one object with inode and offset per file.
  if (entries.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [file, info] : entries) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    text::AppendJSONString(out, file);
    out += ": {\n    \"inode\": ";
    text::AppendJSONUint(out, info.inode);
    out += ",\n    \"offset\": ";
    text::AppendJSONInt(out, info.offset);
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

Status TailOffsets::Save() const {
  std::lock_guard lock(mu_);
  return SaveLocked(EncodeEntries(entries_));
}

// Takes mu_ even for a caller's snapshot, so two saves never write the same temporary file at
// once.
Status TailOffsets::Save(const std::map<std::string, OffsetInfo>& entries) const {
  std::lock_guard lock(mu_);
  return SaveLocked(EncodeEntries(entries));
}

Status TailOffsets::SaveLocked(const std::string& text) const {
  KV_TRY(fs::MakeDirs(fs::DirOf(path_)));
  const std::string tmp = path_ + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(ErrnoError("open " + tmp, errno));
  // A leftover temporary file keeps its old mode through O_CREAT; the
  // positions are the owner's business only.
  ::fchmod(fd.get(), 0600);
  KV_TRY(WriteAll(fd.get(), text, tmp));
  // Synced before the rename, so a crash cannot leave an empty offsets file.
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("fsync " + tmp, errno));
  // Release hands the descriptor to close, so UniqueFd does not close it again and a close error
  // is reported.
  if (::close(fd.Release()) != 0) return Fail(ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return Fail(ErrnoError("rename " + tmp + " " + path_, errno));
  }
  return {};
}

void TailOffsets::Decode(std::string_view text) {
  std::map<std::string, OffsetInfo> decoded;
  // Without exceptions, unparsable text gives a value that is not an object, so the map becomes
  // empty.
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    for (const auto& [file, value] : doc.items()) {
      OffsetInfo info;
      // A null entry keeps the file with a default OffsetInfo.
      if (value.is_null()) {
        decoded[file] = info;
        continue;
      }
      if (!value.is_object()) continue;
      // A missing key keeps its default, while a present but invalid one drops the whole entry.
      bool ok = true;
      if (auto it = value.find("inode"); it != value.end()) {
        auto v = IntegerOf<uint64_t>(*it);
        ok = ok && v.has_value();
        if (v) info.inode = *v;
      }
      if (auto it = value.find("offset"); it != value.end()) {
        auto v = IntegerOf<int64_t>(*it);
        ok = ok && v.has_value();
        if (v) info.offset = *v;
      }
      if (ok) decoded[file] = info;
    }
  }
  // The lock is held only for the swap; parsing runs without it.
  std::lock_guard lock(mu_);
  entries_ = std::move(decoded);
}

Result<std::unique_ptr<TailOffsets>> LoadOffsets(const std::string& path) {
  auto offsets = std::make_unique<TailOffsets>(path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return offsets;
    return Fail(ErrnoError("open " + path, errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // An empty file leaves the map empty without parsing.
  if (!text.empty()) offsets->Decode(text);
  return offsets;
}

}  // namespace kestrovan::agent
