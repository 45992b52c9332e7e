/*
 * Replays log files into a LineSink. Replay first checks every file with CheckReadable, then calls
 * replayOne on each in order and closes the sink. replayOne opens the file, records its on-disk
 * size for progress, and reads it through ReadPlain or ReadGzip, chosen by the name. Both readers
 * pull large blocks through Input, which counts the bytes read and reports progress. Each block,
 * or each inflated output, is fed to a LineSplitter, which hands lines to the sink and fails on an
 * over-long line. Finish hands over the unterminated last piece once the file ends.
 */
#include "agent/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "agent/line_reader.h"
#include "agent/unique_fd.h"

namespace kestrovan::agent {
namespace {

bool IsGzipPath(const std::string& path) {
  // The match is case-sensitive and is on the suffix only, so a path that is just ".gz" also
  // counts as gzip.
  return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

// Reads up to `n` bytes, retrying interrupted reads. Returns 0 at the end.
Result<size_t> ReadSome(int fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    // A result of 0 is the end of the file. Any other failure than EINTR is returned with the
    // path.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(ErrnoError("read " + path, errno));
  }
}

// Reading state of one file: the descriptor, its size and how much was read.
struct Input {
  // These are references, so an Input must not outlive the path or the callback given to
  // replayOne.
  const std::string& path;
  const ByteProgressFn& on_bytes;
  UniqueFd fd;
  // This stays 0 when fstat fails.
  int64_t size = 0;
  int64_t read = 0;

  Result<size_t> Read(char* buf, size_t n) {
    auto r = ReadSome(fd.get(), buf, n, path);
    if (r && *r > 0) {
      read += static_cast<int64_t>(*r);
      // The count is of file bytes, so for gzip it counts compressed bytes, which matches the
      // compressed size.
      if (on_bytes) on_bytes(path, read, size);
    }
    return r;
  }
};

Status ReadPlain(Input& in, LineSink& sink) {
  LineSplitter lines;
  auto buf = std::make_unique_for_overwrite<char[]>(kReplayReadSize);
  for (;;) {
    auto n = in.Read(buf.get(), kReplayReadSize);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    auto fed = lines.Feed(std::string_view(buf.get(), *n), sink, in.path);
    if (!fed) return Fail(fed.error());
  }
  // The last piece without '\n' becomes a line only here, after the end of the file.
  lines.Finish(sink);
  return {};
}

// Owns an initialised inflate stream.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    // inflateEnd is called only if inflateInit2 succeeded.
    if (ready_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Gzip framing only (window bits 15 + 16): a zlib or raw stream is an error.
  bool Init() { return ready_ = inflateInit2(&zs_, 15 + 16) == Z_OK; }
  // The stream stays owned here, and callers use it through this reference.
  z_stream& z() { return zs_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

Error GzipError(const std::string& path, z_stream& zs, int ret) {
  return Error(fmt::format("gzip {}: {}", path, zs.msg != nullptr ? zs.msg : zError(ret)));
}

Status ReadGzip(Input& in, LineSink& sink) {
  Inflater inf;
  if (!inf.Init()) return Fail(fmt::format("gzip {}: 无法初始化解压", in.path));
  z_stream& zs = inf.z();
  LineSplitter lines;
  auto inbuf = std::make_unique_for_overwrite<char[]>(kReplayReadSize);
  auto outbuf = std::make_unique_for_overwrite<char[]>(kReplayReadSize);
  bool eof = false;
  bool member_ended = false;  // the last inflate finished a member
  for (;;) {
    // New input is read only when inflate has used up the last block, and never after the end of
    // the file.
    if (zs.avail_in == 0 && !eof) {
      auto n = in.Read(inbuf.get(), kReplayReadSize);
      if (!n) return Fail(n.error());
      eof = *n == 0;
      zs.next_in = reinterpret_cast<Bytef*>(inbuf.get());
      zs.avail_in = static_cast<uInt>(*n);
    }
    // Running out of input is only valid right after a member ended. An empty or truncated .gz
    // file fails here.
    if (zs.avail_in == 0 && eof) {
      if (member_ended) break;
      return Fail(fmt::format("gzip {}: unexpected end of file", in.path));
    }
    // inflateReset clears the finished member's state but keeps the stream's allocations, so bytes
    // after a member are decoded as a new gzip member.
    if (member_ended) {
      // More input after a member: the next member follows.
      inflateReset(&zs);
      member_ended = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(outbuf.get());
    zs.avail_out = static_cast<uInt>(kReplayReadSize);
    // Z_BUF_ERROR only means no progress could be made: the output is full or the input has run
    // out. The loop then drains the output or reads more.
    const int ret = inflate(&zs, Z_NO_FLUSH);
    // The output is handed on before ret is checked, so data inflated just before an error still
    // reaches the sink.
    const size_t produced = kReplayReadSize - zs.avail_out;
    if (produced > 0) {
      auto fed = lines.Feed(std::string_view(outbuf.get(), produced), sink, in.path);
      if (!fed) return Fail(fed.error());
    }
    if (ret == Z_STREAM_END) {
      member_ended = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return Fail(GzipError(in.path, zs, ret));
    }
  }
  lines.Finish(sink);
  return {};
}

}  // namespace

Status replayOne(LineSink& sink, const std::string& path, const ByteProgressFn& on_bytes) {
  // UniqueFd closes the descriptor on every return path, the error paths of the readers included.
  Input in{path, on_bytes, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
  if (!in.fd.valid()) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(in.fd.get(), &st) == 0) in.size = st.st_size;
  ::posix_fadvise(in.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The gzip choice rests on the name alone, not on the file's first bytes.
  return IsGzipPath(path) ? ReadGzip(in, sink) : ReadPlain(in, sink);
}

namespace {

// Opens `path` and reads its first bytes; for a gzip name, inflates them.
Status checkOne(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open " + path, errno));
  // A 64 KiB probe, enough for a gzip header and the start of its data.
  constexpr size_t kProbe = 1 << 16;
  auto buf = std::make_unique_for_overwrite<char[]>(kProbe);
  auto n = ReadSome(fd.get(), buf.get(), kProbe, path);
  if (!n) return Fail(n.error());
  // For a plain file, one successful read is the whole check, so an empty plain file passes.
  if (!IsGzipPath(path)) return {};
  if (*n == 0) return Fail(fmt::format("gzip {}: unexpected end of file", path));
  Inflater inf;
  if (!inf.Init()) return Fail(fmt::format("gzip {}: 无法初始化解压", path));
  z_stream& zs = inf.z();
  auto out = std::make_unique_for_overwrite<char[]>(kProbe);
  zs.next_in = reinterpret_cast<Bytef*>(buf.get());
  zs.avail_in = static_cast<uInt>(*n);
  zs.next_out = reinterpret_cast<Bytef*>(out.get());
  zs.avail_out = static_cast<uInt>(kProbe);
  // A single inflate call checks the header and the first data. Z_BUF_ERROR is accepted because
  // the probe may hold only part of the stream.
  const int ret = inflate(&zs, Z_NO_FLUSH);
  if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_STREAM_END)
    return Fail(GzipError(path, zs, ret));
  return {};
}

}  // namespace

Status CheckReadable(std::span<const std::string> files) {
  // KV_TRY stops at the first failing file and returns its error, so nothing has been ingested
  // yet.
  for (const std::string& f : files) KV_TRY(checkOne(f));
  return {};
}

Status Replay(LineSink& sink, std::span<const std::string> files, const FileDoneFn& on_file,
              const ByteProgressFn& on_bytes) {
  KV_TRY(CheckReadable(files));
  for (const std::string& f : files) {
    KV_TRY(replayOne(sink, f, on_bytes));
    // LinesCount is cumulative over all files, so it grows with each file.
    if (on_file) on_file(sink.LinesCount());
  }
  // This is reached only when every file was read without error.
  return sink.Close();
}

}  // namespace kestrovan::agent
