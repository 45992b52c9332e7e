// The spool directory: batch files, their names and their recovery.
#include "chstore/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"

namespace kestrovan::chstore {
namespace {

// Only BatchID calls this, and it keeps just the high 32 bits of the mixed uid; because the mix is
// a bijection, no two uids collide before that cut.
uint64_t mix(uint64_t x) {
  // splitmix64's finaliser: a bijection on 64-bit numbers.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

Status writeWhole(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("写入暂存文件 " + path, errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(ErrnoError("写入暂存文件 " + path, err));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a deferred write error, so it is handled like a failed write.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(ErrnoError("写入暂存文件 " + path, err));
  }
  return {};
}

// Reads the file whole in binary mode. Used for the spool's id file and for batch bodies that are
// not held in memory.
Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrnoError("读取暂存文件 " + path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "<seq>-<day>-<rows>.tsv" or "<seq>.tmp"; false for anything else.
bool parseName(std::string_view name, SpoolBatch& b, bool& tmp) {
  std::string_view stem;
  // A .tmp name carries only the sequence number; the day and row count come later from the body
  // (describeBody).
  if (name.ends_with(".tmp")) {
    tmp = true;
    stem = name.substr(0, name.size() - 4);
    const auto seq = text::ParseInt64(stem);
    if (!seq || *seq <= 0) return false;
    b.seq = static_cast<uint64_t>(*seq);
    return true;
  }
  if (!name.ends_with(".tsv")) return false;
  tmp = false;
  stem = name.substr(0, name.size() - 4);
  // The name splits at the first and last dash: "42-<day>-17.tsv" gives seq 42, the day and 17
  // rows. A name with a single dash (a == c) is rejected, and so are the "lock" and "id" files,
  // which match neither suffix.
  const size_t a = stem.find('-');
  const size_t c = stem.rfind('-');
  if (a == std::string_view::npos || a == c) return false;
  const auto seq = text::ParseInt64(stem.substr(0, a));
  const auto day = text::ParseInt64(stem.substr(a + 1, c - a - 1));
  const auto rows = text::ParseInt64(stem.substr(c + 1));
  // The seq must be positive because the spool starts numbering at 1. A row count of 0 is
  // accepted, and the day is not range-checked.
  if (!seq || !day || !rows || *seq <= 0 || *rows < 0) return false;
  b.seq = static_cast<uint64_t>(*seq);
  b.day = static_cast<int>(*day);
  b.rows = *rows;
  return true;
}

// Day and row count of a batch body: every row starts with its day; rows end
// with a line feed (no field holds a raw one).
void describeBody(std::string_view body, SpoolBatch& b) {
  // AppendRow ends every row with '\n' and AppendTSVField escapes raw line feeds, so counting '\n'
  // counts rows. The day is the text before the first tab; with no tab, or a day that does not
  // parse, b.day keeps its value, which is 0 for a .tmp.
  b.rows = std::count(body.begin(), body.end(), '\n');
  const size_t tab = body.find('\t');
  if (tab != std::string_view::npos) {
    if (auto d = text::ParseInt64(body.substr(0, tab))) b.day = static_cast<int>(*d);
  }
}

}  // namespace

Spool::Spool(SpoolOptions opts, int lock_fd, uint64_t uid)
    : opts_(std::move(opts)), lock_fd_(lock_fd), uid_(uid) {}

// Closing the lock descriptor releases the flock taken in Open, so another process can then open
// the directory.
Spool::~Spool() { ::close(lock_fd_); }

Result<std::unique_ptr<Spool>> Spool::Open(const SpoolOptions& opts) {
  KV_TRY(fs::MakeDirs(opts.dir, 0700));
  const std::string lock_path = fs::Join(opts.dir, "lock");
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("明细暂存目录 " + opts.dir, errno));
  // The lock is taken before the id file is read or created, so two processes cannot both make an
  // identity. LOCK_NB makes a second process fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Fail(fmt::format("明细暂存目录 {} 正被另一个进程使用", opts.dir));
  }
  const std::string id_path = fs::Join(opts.dir, "id");
  uint64_t uid = 0;
  // An id file that is missing, not exactly 16 characters after trimming, or parsing to 0 counts
  // as absent, and a new identity is made.
  if (auto text = readWhole(id_path)) {
    std::string_view t = text::TrimSpace(*text);
    if (t.size() == 16) {
      uid = std::strtoull(std::string(t).c_str(), nullptr, 16);
    }
  }
  if (uid == 0) {
    std::random_device rd;
    while (uid == 0) uid = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    // The id is written to id.new and then renamed over id, so a later Open never reads a
    // half-written id.
    const std::string tmp = id_path + ".new";
    if (auto w = writeWhole(tmp, fmt::format("{:016x}\n", uid)); !w) {
      ::close(fd);
      return Fail(w.error());
    }
    if (::rename(tmp.c_str(), id_path.c_str()) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("明细暂存目录 " + opts.dir, err));
    }
  }
  return std::unique_ptr<Spool>(new Spool(opts, fd, uid));
}

std::string Spool::UidText() const { return fmt::format("{:016x}", uid_); }

// Example: seq 5 and seq 6 share the high half and differ only in the low half. A seq of 2^32 + 5
// masks to the same id as seq 5.
uint64_t Spool::BatchID(uint64_t seq) const {
  // The spool's own high half, the sequence number as the low half: unique
  // within the spool for 2^32 batches, and consecutive batches alternate
  // between shards (a Distributed table shards by this value).
  return (mix(uid_) & 0xFFFFFFFF00000000ULL) | (seq & 0xFFFFFFFFULL);
}

std::string Spool::readyPath(const SpoolBatch& b) const {
  // Zero-padding to 20 digits makes the names sort by seq. Day and rows are part of the name, so
  // Body and Remove find a file only through a SpoolBatch whose day and rows match it.
  return fs::Join(opts_.dir, fmt::format("{:020d}-{}-{}.tsv", b.seq, b.day, b.rows));
}

std::string Spool::tmpPath(uint64_t seq) const {
  return fs::Join(opts_.dir, fmt::format("{:020d}.tmp", seq));
}

Status Spool::Recover(uint64_t first_seq, uint64_t last_seq) {
  DIR* d = ::opendir(opts_.dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("明细暂存目录 " + opts_.dir, errno));
  std::vector<SpoolBatch> found;
  // max_seq starts at last_seq and is raised by every parsed name, including .tmp files about to
  // be deleted. next_seq_ therefore never reuses a number on disk or on record: last_seq 40 plus a
  // stray 45.tmp gives next_seq_ 46.
  uint64_t max_seq = last_seq;
  while (const dirent* e = ::readdir(d)) {
    SpoolBatch b;
    bool tmp = false;
    if (!parseName(e->d_name, b, tmp)) continue;
    max_seq = std::max(max_seq, b.seq);
    const std::string path = fs::Join(opts_.dir, e->d_name);
    if (tmp) {
      // With nothing recorded (first_seq = last_seq = 0), every .tmp is out of range, since every
      // seq is at least 1.
      if (b.seq < first_seq || b.seq > last_seq) {
        // Its transaction never committed.
        ::unlink(path.c_str());
        continue;
      }
      auto body = readWhole(path);
      if (!body) {
        ::closedir(d);
        return Fail(body.error());
      }
      // describeBody supplies the day and rows that the .tmp name lacks. The .tsv name built from
      // them is the one readyPath rebuilds later.
      describeBody(*body, b);
      if (::rename(path.c_str(), readyPath(b).c_str()) != 0) {
        ::closedir(d);
        return Fail(ErrnoError("明细暂存目录 " + opts_.dir, errno));
      }
    }
    struct stat st {};
    // If stat fails, bytes stays 0 and the batch adds nothing to bytes_.
    if (::stat(readyPath(b).c_str(), &st) == 0) b.bytes = st.st_size;
    b.id = BatchID(b.seq);
    // Recovered batches have no body in memory, so Body reads their file and memory_ is not
    // charged for them.
    b.uncertain = true;
    found.push_back(std::move(b));
  }
  ::closedir(d);
  // readdir returns entries in no set order; sorting by seq restores write order, which Ready
  // hands out oldest first.
  std::sort(found.begin(), found.end(),
            [](const SpoolBatch& a, const SpoolBatch& b) { return a.seq < b.seq; });
  std::lock_guard lock(mu_);
  for (SpoolBatch& b : found) {
    bytes_ += b.bytes;
    ready_.push_back(std::move(b));
  }
  next_seq_ = max_seq + 1;
  return {};
}

bool Spool::Fits(int64_t bytes) const {
  std::lock_guard lock(mu_);
  // bytes_ counts .tmp and ready files alike, so batches staged in an open transaction already
  // take up room under the bound.
  return bytes_ + bytes <= opts_.max_bytes;
}

Result<SpoolBatch> Spool::Write(int day, int64_t rows, std::string body) {
  SpoolBatch b;
  // The seq is taken without the lock because only the writer thread calls Write and NextSeq. The
  // seq is used up even if the file write below fails; bytes_ grows only on success.
  b.seq = next_seq_++;
  b.id = BatchID(b.seq);
  b.day = day;
  b.rows = rows;
  b.bytes = static_cast<int64_t>(body.size());
  KV_TRY(writeWhole(tmpPath(b.seq), body));
  // The body is moved into a shared pointer, so Publish can keep it in memory for the sender
  // without copying it.
  b.body = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(mu_);
  bytes_ += b.bytes;
  return b;
}

Status Spool::Publish(std::span<SpoolBatch> batches) {
  for (SpoolBatch& b : batches) {
    // Stops at the first failed rename: earlier batches are already in ready_, and later ones stay
    // .tmp for Recover at a later start, judged by the recorded range.
    if (::rename(tmpPath(b.seq).c_str(), readyPath(b).c_str()) != 0) {
      return Fail(ErrnoError("明细暂存目录 " + opts_.dir, errno));
    }
    std::lock_guard lock(mu_);
    // Example: with 64 MiB allowed and 60 MiB held, a 10 MiB batch loses its body here and is read
    // back from its file.
    if (memory_ + b.bytes > opts_.memory_bytes) {
      b.body.reset();  // the sender reads the file
    } else {
      memory_ += b.bytes;
    }
    ready_.push_back(b);
  }
  return {};
}

void Spool::Discard(std::span<const SpoolBatch> batches) {
  for (const SpoolBatch& b : batches) {
    // ENOENT also releases the bytes, since the file is gone either way. Any other unlink failure
    // leaves bytes_ still counting the file.
    if (::unlink(tmpPath(b.seq).c_str()) == 0 || errno == ENOENT) {
      std::lock_guard lock(mu_);
      bytes_ -= b.bytes;
    }
  }
}

std::vector<SpoolBatch> Spool::Ready(size_t max_count) const {
  std::lock_guard lock(mu_);
  const size_t n = std::min(max_count, ready_.size());
  // Returns copies: the bodies are shared pointers, not duplicated, and later MarkUncertain calls
  // change ready_, not these copies.
  return std::vector<SpoolBatch>(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
}

Result<std::string> Spool::Body(const SpoolBatch& b) const {
  if (b.body) return *b.body;
  // A batch whose body Publish dropped, or one from Recover, is read from the .tsv file named by
  // its seq, day and rows.
  return readWhole(readyPath(b));
}

void Spool::MarkUncertain(std::span<const SpoolBatch> batches) {
  std::lock_guard lock(mu_);
  for (const SpoolBatch& b : batches) {
    for (SpoolBatch& r : ready_) {
      // Matches by seq, because callers hold copies taken from Ready. A seq no longer in ready_ is
      // ignored.
      if (r.seq == b.seq) r.uncertain = true;
    }
  }
}

void Spool::Remove(std::span<const SpoolBatch> batches) {
  for (const SpoolBatch& b : batches) {
    ::unlink(readyPath(b).c_str());
    std::lock_guard lock(mu_);
    for (auto it = ready_.begin(); it != ready_.end(); ++it) {
      if (it->seq != b.seq) continue;
      bytes_ -= it->bytes;
      // memory_ drops only for entries that still hold a body, which are exactly those Publish
      // charged.
      if (it->body) memory_ -= it->bytes;
      ready_.erase(it);
      break;
    }
  }
}

int64_t Spool::ReadyCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(ready_.size());
}

int64_t Spool::ReadyRows() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const SpoolBatch& b : ready_) n += b.rows;
  return n;
}

int64_t Spool::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace kestrovan::chstore
