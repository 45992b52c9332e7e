#include "agent/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/line_reader.h"
#include "agent/unique_fd.h"

namespace kestrovan::agent {
namespace {

bool IsGzipPath(const std::string& path) {
  return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

// Reads up to `n` bytes, retrying interrupted reads. Returns 0 at the end.
Result<size_t> ReadSome(int fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(ErrnoError("read " + path, errno));
  }
}

// Reading state of one file: the descriptor, its size and how much was read.
struct Input {
  const std::string& path;
  const ByteProgressFn& on_bytes;
  UniqueFd fd;
  int64_t size = 0;
  int64_t read = 0;

  Result<size_t> Read(char* buf, size_t n) {
    auto r = ReadSome(fd.get(), buf, n, path);
    if (r && *r > 0) {
      read += static_cast<int64_t>(*r);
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
  lines.Finish(sink);
  return {};
}

// Owns an initialised inflate stream.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (ready_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Gzip framing only (window bits 15 + 16): a zlib or raw stream is an error.
  bool Init() { return ready_ = inflateInit2(&zs_, 15 + 16) == Z_OK; }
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
    if (zs.avail_in == 0 && !eof) {
      auto n = in.Read(inbuf.get(), kReplayReadSize);
      if (!n) return Fail(n.error());
      eof = *n == 0;
      zs.next_in = reinterpret_cast<Bytef*>(inbuf.get());
      zs.avail_in = static_cast<uInt>(*n);
    }
    if (zs.avail_in == 0 && eof) {
      if (member_ended) break;
      return Fail(fmt::format("gzip {}: unexpected end of file", in.path));
    }
    if (member_ended) {
      // More input after a member: the next member follows.
      inflateReset(&zs);
      member_ended = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(outbuf.get());
    zs.avail_out = static_cast<uInt>(kReplayReadSize);
    const int ret = inflate(&zs, Z_NO_FLUSH);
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
  Input in{path, on_bytes, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
  if (!in.fd.valid()) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(in.fd.get(), &st) == 0) in.size = st.st_size;
  ::posix_fadvise(in.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return IsGzipPath(path) ? ReadGzip(in, sink) : ReadPlain(in, sink);
}

namespace {

// Opens `path` and reads its first bytes; for a gzip name, inflates them.
Status checkOne(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open " + path, errno));
  constexpr size_t kProbe = 1 << 16;
  auto buf = std::make_unique_for_overwrite<char[]>(kProbe);
  auto n = ReadSome(fd.get(), buf.get(), kProbe, path);
  if (!n) return Fail(n.error());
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
  const int ret = inflate(&zs, Z_NO_FLUSH);
  if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_STREAM_END) return Fail(GzipError(path, zs, ret));
  return {};
}

}  // namespace

Status CheckReadable(std::span<const std::string> files) {
  for (const std::string& f : files) KV_TRY(checkOne(f));
  return {};
}

namespace {

// Records per batch handed from the reading thread to the ingesting one, and
// batches filled or being filled at a time: the bound on the memory between
// the two (a few megabytes), and few enough hand-overs that one core running
// both threads loses nothing.
constexpr size_t kBatchRecords = 1024;
constexpr size_t kBatches = 6;

// A batch of parsed records, then what the reading thread has to report
// after them (the callbacks run on the ingesting thread, in order).
struct Batch {
  std::vector<model::AccessRecord> recs;  // the first n are to be ingested; all are reused
  size_t n = 0;
  const std::string* progress_path = nullptr;  // a read's progress, when set
  int64_t progress_read = 0, progress_size = 0;
  bool file_done = false;
  int64_t file_lines = 0;  // the sink's line count at the end of that file
  bool last = false;       // nothing follows; `status` says how reading ended
  Status status;
};

// The two queues between the threads: empty batches to fill, and filled
// batches to ingest, in order. The reader waits for an empty batch when the
// ingesting thread is behind (back-pressure); the ingesting thread waits
// for a filled one.
class BatchPipe {
 public:
  BatchPipe() : all_(kBatches) {
    for (Batch& b : all_) free_.push_back(&b);
  }
  Batch* TakeFree() { return take(free_); }
  void Send(Batch* b) { give(full_, b); }
  Batch* TakeFull() { return take(full_); }
  void Recycle(Batch* b) {
    b->n = 0;
    b->progress_path = nullptr;
    b->file_done = false;
    give(free_, b);
  }

 private:
  Batch* take(std::deque<Batch*>& q) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q.empty(); });
    Batch* b = q.front();
    q.pop_front();
    return b;
  }
  void give(std::deque<Batch*>& q, Batch* b) {
    {
      std::lock_guard lock(mu_);
      q.push_back(b);
    }
    cv_.notify_all();
  }

  std::vector<Batch> all_;
  std::mutex mu_;  // guards free_ and full_
  std::condition_variable cv_;
  std::deque<Batch*> free_, full_;
};

// What the line splitter feeds on the reading thread: each line is counted
// and parsed by the real sink into the batch being filled.
class ParsingSink final : public LineSink {
 public:
  ParsingSink(LineSink& target, BatchPipe& pipe) : target_(target), pipe_(pipe) {}

  void IngestLine(std::string_view line) override {
    Batch& b = current();
    if (b.recs.size() <= b.n) b.recs.emplace_back();
    if (target_.ParseLine(line, b.recs[b.n])) ++b.n;
    if (b.n == kBatchRecords) Send();
  }
  void Progress(const std::string& path, int64_t read, int64_t size) {
    Batch& b = current();
    b.progress_path = &path;
    b.progress_read = read;
    b.progress_size = size;
  }
  void FileDone() {
    Batch& b = current();
    b.file_done = true;
    b.file_lines = target_.LinesCount();
    Send();
  }
  void End(Status st) {
    Batch& b = current();
    b.last = true;
    b.status = std::move(st);
    Send();
  }
  Status Flush() override { return {}; }
  Status Close() override { return {}; }
  int64_t LinesCount() const override { return target_.LinesCount(); }
  std::chrono::milliseconds FlushInterval() const override { return target_.FlushInterval(); }

 private:
  Batch& current() {
    if (cur_ == nullptr) cur_ = pipe_.TakeFree();
    return *cur_;
  }
  void Send() {
    pipe_.Send(cur_);
    cur_ = nullptr;
  }

  LineSink& target_;
  BatchPipe& pipe_;
  Batch* cur_ = nullptr;
};

// Reading, splitting and parsing on a thread of its own; classifying,
// aggregating and storing on the caller's. The sink sees the same records
// in the same order as when fed line by line.
Status replayPipelined(LineSink& sink, std::span<const std::string> files,
                       const FileDoneFn& on_file, const ByteProgressFn& on_bytes) {
  BatchPipe pipe;
  std::thread reader([&] {
    ParsingSink parsing(sink, pipe);
    const ByteProgressFn progress = [&](const std::string& path, int64_t read, int64_t size) {
      parsing.Progress(path, read, size);
    };
    for (const std::string& f : files) {
      if (Status st = replayOne(parsing, f, on_bytes ? progress : ByteProgressFn{}); !st) {
        parsing.End(std::move(st));
        return;
      }
      parsing.FileDone();
    }
    parsing.End({});
  });
  Status st;
  for (;;) {
    Batch* b = pipe.TakeFull();
    sink.IngestParsed(std::span<const model::AccessRecord>(b->recs.data(), b->n));
    if (b->progress_path != nullptr && on_bytes)
      on_bytes(*b->progress_path, b->progress_read, b->progress_size);
    if (b->file_done && on_file) on_file(b->file_lines);
    const bool last = b->last;
    if (last) st = std::move(b->status);
    pipe.Recycle(b);
    if (last) break;
  }
  reader.join();
  if (!st) return st;
  return sink.Close();
}

}  // namespace

Status Replay(LineSink& sink, std::span<const std::string> files, const FileDoneFn& on_file,
              const ByteProgressFn& on_bytes) {
  KV_TRY(CheckReadable(files));
  if (sink.SplitsParsing()) return replayPipelined(sink, files, on_file, on_bytes);
  for (const std::string& f : files) {
    KV_TRY(replayOne(sink, f, on_bytes));
    if (on_file) on_file(sink.LinesCount());
  }
  return sink.Close();
}

}  // namespace kestrovan::agent
