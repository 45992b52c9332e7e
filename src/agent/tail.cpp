#include "agent/tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "agent/line_reader.h"
#include "agent/unique_fd.h"

namespace kestrovan::agent {

uint64_t inodeOf(const struct stat& st) { return static_cast<uint64_t>(st.st_ino); }

namespace {

using Clock = std::chrono::steady_clock;

// The state of one follower. Lives on the follower's thread.
class Follower {
 public:
  Follower(LineSink& sink, const std::string& path, TailOffsets& offsets, const StopSignal& stop,
           const TailOptions& options)
      : sink_(sink),
        path_(path),
        offsets_(offsets),
        stop_(stop),
        options_(options),
        buf_(std::make_unique_for_overwrite<char[]>(kTailReadSize)) {}

  Status Run();
  // Whether Run ended through the stop signal (its final flush done).
  bool stopped() const { return stopped_; }

 private:
  Status Open(OffsetInfo remembered);
  Result<bool> Pass();
  Status Drain();
  Status Look();
  void Timers();
  void Record() { offsets_.Set(path_, {inode_, read_pos_ - lines_.held()}); }
  Status Stop();

  LineSink& sink_;
  const std::string& path_;
  TailOffsets& offsets_;
  const StopSignal& stop_;
  const TailOptions& options_;

  UniqueFd fd_;
  uint64_t inode_ = 0;    // inode of the open file
  int64_t read_pos_ = 0;  // position of the next byte read from it
  LineSplitter lines_{LineSplitter::TooLong::kSkip};
  int source_ = -1;              // the sink's number for this file (-1: it keeps no positions)
  std::unique_ptr<char[]> buf_;  // read-ahead buffer, kTailReadSize bytes
  Clock::time_point last_flush_ = Clock::now();
  Clock::time_point last_save_ = Clock::now();
  bool stopped_ = false;
};

// The open step: opens the path and positions it at the remembered offset, or
// at 0 for another inode or a file now shorter than the offset.
Status Follower::Open(OffsetInfo remembered) {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open " + path_, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path_, errno));
  int64_t offset = remembered.offset;
  const bool truncated = inodeOf(st) == remembered.inode && st.st_size < offset;
  if (inodeOf(st) != remembered.inode || offset < 0 || truncated) offset = 0;
  if (source_ >= 0) {
    // The sink's database may know a later position of this file: every
    // line before it is stored there.
    const int64_t stored = sink_.StoredPosition(source_, inodeOf(st));
    if (truncated || stored > st.st_size) {
      // Truncated while we were away: the positions recorded no longer
      // say which lines were stored.
      sink_.ForgetPositions(source_);
    } else if (stored > offset) {
      offset = stored;
    }
  }
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) return Fail(ErrnoError("seek " + path_, errno));
  fd_ = std::move(fd);
  inode_ = inodeOf(st);
  read_pos_ = offset;
  lines_.Reset();
  return {};
}

// One read of up to kTailReadSize bytes, its lines handed to the sink.
// Returns whether any bytes came.
Result<bool> Follower::Pass() {
  ssize_t n;
  do {
    n = ::read(fd_.get(), buf_.get(), kTailReadSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrnoError("read " + path_, errno));
  if (n == 0) return false;
  const LinePosition at{source_, inode_, read_pos_};
  read_pos_ += n;
  const int64_t skipped = lines_.skipped();
  // The skip policy never fails.
  (void)lines_.Feed(std::string_view(buf_.get(), static_cast<size_t>(n)), sink_, path_,
                    source_ >= 0 ? &at : nullptr);
  if (lines_.skipped() != skipped) {
    Say(options_.say, fmt::format("跟踪 {}: 跳过超过 {} 字节的行", path_, LineSplitter::kMaxLine));
  }
  return true;
}

// Reads the open file to its current end.
Status Follower::Drain() {
  for (;;) {
    auto got = Pass();
    if (!got) return Fail(got.error());
    if (!*got) return {};
  }
}

// After an idle poll period: rotation by rename, truncation in place.
Status Follower::Look() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && inodeOf(st) != inode_) {
    // Rotated. The writer may have added lines to the old file since the
    // last pass: read them before letting it go.
    KV_TRY(Drain());
    const LinePosition at{source_, inode_, read_pos_};
    lines_.Finish(sink_, source_ >= 0 ? &at : nullptr);
    fd_.Reset();
    KV_TRY(Open({inode_, read_pos_}));
    Record();
    return {};
  }
  if (::fstat(fd_.get(), &st) == 0 && st.st_size < read_pos_) {
    Say(options_.say, fmt::format("跟踪 {}: 文件被截断，从头读取", path_));
    if (source_ >= 0) sink_.ForgetPositions(source_);
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return Fail(ErrnoError("seek " + path_, errno));
    read_pos_ = 0;
    lines_.Reset();
    Record();
  }
  return {};
}

void Follower::Timers() {
  const auto now = Clock::now();
  auto interval = sink_.FlushInterval();
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(2);
  const bool flush_due = now - last_flush_ >= interval;
  const bool save_due = now - last_save_ >= options_.save_period;
  if (!flush_due && !save_due) return;
  // Positions as they stand before the flush: every line up to them is in
  // the sink already, so the flush stores it. Other followers of the same
  // sink may move theirs on during the flush.
  const auto positions = offsets_.Entries();
  auto flushed = sink_.Flush();
  if (!flushed) Say(options_.say, fmt::format("定时刷盘失败: {}", flushed.error().message));
  // The sink's database keeps the same positions at every flush (the
  // offsets file only now and then): a restart resumes from the later one.
  if (flushed) (void)sink_.SavePositions(positions);
  // Counted from the end of the flush: one that waited out a locked database
  // is tried again an interval later, not at once after every read.
  last_flush_ = Clock::now();
  if (save_due) {
    // Only a position whose lines are stored may be saved. Save failures are
    // not fatal: the next save tries again.
    if (flushed) (void)offsets_.Save(positions);
    last_save_ = now;
  }
}

Status Follower::Stop() {
  stopped_ = true;
  const auto positions = offsets_.Entries();
  auto flushed = sink_.Flush();
  if (flushed) {
    (void)sink_.SavePositions(positions);
    (void)offsets_.Save(positions);
  }
  return flushed;
}

Status Follower::Run() {
  // A file that does not exist yet (nginx not started, a log not written to
  // yet) is waited for, like `tail -F`: said once, then looked for every poll
  // period. Any other failure to open it ends the follower.
  struct stat st {};
  for (bool said = false; ::stat(path_.c_str(), &st) != 0 && errno == ENOENT;) {
    if (!said) {
      Say(options_.say, fmt::format("跟踪 {}: 文件不存在，等待它出现", path_));
      said = true;
    }
    if (stop_.WaitFor(options_.poll_period)) return Stop();
  }
  source_ = sink_.TrackSource(path_);
  KV_TRY(Open(offsets_.Get(path_).value_or(OffsetInfo{})));
  Record();
  for (;;) {
    auto got = Pass();
    if (!got) return Fail(got.error());
    Record();
    if (stop_.Fired()) return Stop();
    if (!*got) {
      if (stop_.WaitFor(options_.poll_period)) return Stop();
      KV_TRY(Look());
    }
    Timers();
  }
}

}  // namespace

Status Tail(LineSink& sink, const std::string& path, TailOffsets& offsets, const StopSignal& stop,
            const TailOptions& options) {
  Follower follower(sink, path, offsets, stop, options);
  auto result = follower.Run();
  if (!result && !follower.stopped()) {
    // The follower ends on an error: store what it has handed over so far.
    auto flushed = sink.Flush();
    if (!flushed) Say(options.say, fmt::format("刷盘失败({}): {}", path, flushed.error().message));
  }
  return result;
}

}  // namespace kestrovan::agent
