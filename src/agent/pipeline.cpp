/*
 * The reader thread parses each line into the batch cur_ points at, and publish hands a full batch
 * to the consumer thread, which passes it to the target's IngestParsed. The two threads share only
 * the ring and the counters guarded by mu_. published_ and applied_ only grow, and their
 * difference is the number of batches in flight, so a ring slot is reused only after the consumer
 * is done with it. Every control call drains the ring first, so it reaches the target while the
 * consumer is idle.
 */
#include "agent/pipeline.h"

#include <sched.h>

namespace kestrovan::agent {
namespace {

constexpr int kDefaultBatchLines = 256;

}  // namespace

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity mask cannot be read, the answer is one processor.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

ParsePipeline::ParsePipeline(ParsedSink& target, std::string parse_mode, PipelineOptions options)
    : target_(target), format_(parse::LineFormatOf(parse_mode)) {
  const int batch_lines = options.batch_lines > 0 ? options.batch_lines : kDefaultBatchLines;
  // The ring needs at least two batches: one being filled while another is applied.
  ring_.resize(static_cast<size_t>(options.batches >= 2 ? options.batches : 2));
  for (Batch& b : ring_) b.lines.resize(static_cast<size_t>(batch_lines));
  cur_ = &ring_[0];
  // The thread starts last, because consume reads ring_ from the start.
  consumer_ = std::thread([this] { consume(); });
}

ParsePipeline::~ParsePipeline() { stop(); }

void ParsePipeline::add(std::string_view line, const LinePosition* pos) {
  // One writer: a plain store, no locked add per line.
  lines_.store(lines_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // There is always room here, since a batch is published as soon as it is full and cur_ then
  // points at an emptied one.
  ParsedLine& p = cur_->lines[cur_->n++];
  p.bytes = static_cast<int64_t>(line.size());
  p.has_pos = pos != nullptr;
  if (pos != nullptr) p.pos = *pos;
  // rec is reused from the slot's earlier use, so its strings keep their capacity.
  if (Status st = parse::ParseLine(line, format_, p.rec)) {
    p.outcome = ParsedLine::Outcome::kParsed;
  } else {
    p.outcome = st.error().kind == Error::Kind::kEmptyLine ? ParsedLine::Outcome::kEmpty
                                                           : ParsedLine::Outcome::kFailed;
  }
  if (cur_->n == cur_->lines.size()) publish();
}

void ParsePipeline::publish() {
  // An empty batch is never published, so a drain or stop with nothing new wakes no one.
  if (cur_->n == 0) return;
  std::unique_lock lock(mu_);
  ++published_;
  if (consumer_waiting_) ready_.notify_one();
  // For example, with 8 batches all in flight, the reader waits until at most 4 remain.
  if (published_ - applied_ == ring_.size()) {
    // The ring is full: wait until half of it is free, not just one batch,
    // so that the two threads take turns once per half ring rather than
    // once per batch when the consumer is the slower one.
    waitApplied(lock, ring_.size() / 2);
  }
  // Fewer than ring_.size() batches are now in flight, so this slot has already been applied
  // (published_ 8, applied_ at least 4: slot 0 is free).
  cur_ = &ring_[published_ % ring_.size()];
  cur_->n = 0;
}

void ParsePipeline::waitApplied(std::unique_lock<std::mutex>& lock, uint64_t in_flight) {
  wake_at_ = in_flight;
  reader_waiting_ = true;
  freed_.wait(lock, [&] { return published_ - applied_ <= in_flight; });
  reader_waiting_ = false;
}

void ParsePipeline::drain() {
  publish();
  std::unique_lock lock(mu_);
  // Waiting for 0 in flight means the consumer has applied every batch.
  if (applied_ != published_) waitApplied(lock, 0);
}

void ParsePipeline::consume() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (applied_ == published_ && !stopping_) {
      consumer_waiting_ = true;
      ready_.wait(lock, [this] { return applied_ < published_ || stopping_; });
      consumer_waiting_ = false;
    }
    // Once stopping_ is set, the loop still applies every published batch before it returns, so
    // stop loses no lines.
    if (applied_ == published_) return;  // stopping, and nothing left
    Batch& b = ring_[applied_ % ring_.size()];
    // The lock is released while the target works, so the reader can publish meanwhile. The reader
    // never touches b until applied_ moves past it.
    lock.unlock();
    target_.IngestParsed(std::span<const ParsedLine>(b.lines.data(), b.n));
    lock.lock();
    ++applied_;
    // The reader is woken only once its threshold is reached, not after every batch.
    if (reader_waiting_ && published_ - applied_ <= wake_at_) freed_.notify_one();
  }
}

void ParsePipeline::stop() {
  // After a first stop (Close, then the destructor), the thread is no longer joinable and this
  // returns.
  if (!consumer_.joinable()) return;
  // This may wait for a free batch. It runs before stopping_ is set, so the partial batch is
  // applied too.
  publish();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_one();
  consumer_.join();
}

int ParsePipeline::TrackSource(const std::string& path) {
  drain();
  return target_.TrackSource(path);
}

void ParsePipeline::ForgetPositions(int source) {
  drain();
  target_.ForgetPositions(source);
}

int64_t ParsePipeline::StoredPosition(int source, uint64_t inode) {
  drain();
  return target_.StoredPosition(source, inode);
}

Status ParsePipeline::SavePositions(const std::map<std::string, OffsetInfo>& positions) {
  drain();
  return target_.SavePositions(positions);
}

Status ParsePipeline::Flush() {
  drain();
  return target_.Flush();
}

Status ParsePipeline::Close() {
  stop();
  return target_.Close();
}

}  // namespace kestrovan::agent
