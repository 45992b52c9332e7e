// ParsePipeline: a LineSink that splits ingestion over two threads. The
// thread that hands lines in (a replay's reader: read, gunzip, split) also
// parses them, into a ring of reused batches; a consumer thread of the
// pipeline's own hands each full batch to the target (the agent), which
// classifies, aggregates and flushes. The parsing then overlaps the
// aggregation instead of adding to it, but each record moves from one core's
// cache to another's: it pays only where the stages have cores of their own
// (replay uses it from three processors on; see cmd_replay.cpp).
//
// The ring is bounded (PipelineOptions::batches of batch_lines lines): a
// reader that gets ahead waits for a free batch, so memory stays fixed
// whatever the file's size. Batches keep their records, and the records
// their strings' capacity, from one use to the next.
//
// Order: the target sees every line in the order it was handed in, exactly
// as if it had been handed in directly. Everything else (Flush, Close,
// SavePositions, the position calls) first hands over the partial batch and
// waits until the consumer has applied every line before it, then calls the
// target on the caller's thread while the consumer is idle; so a Flush
// stores every line handed in before it, as it would without the pipeline.
// Destroying the pipeline without Close applies what was handed in, too.
//
// Threads: one thread hands lines in and makes every other call, except
// LinesCount, which any thread may read. Not for several producers at once
// (each needs its own pipeline; the agent takes batches from several).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/parsed_line.h"
#include "agent/sink.h"
#include "parse/detect.h"

namespace kestrovan::agent {

struct PipelineOptions {
  int batch_lines = 256;  // lines per batch (<= 0: 256)
  int batches = 8;        // batches in the ring (< 2: 2)
};

class ParsePipeline final : public LineSink {
 public:
  // `target` must outlive the pipeline. `parse_mode` names the line format
  // (parse::LineFormatOf).
  ParsePipeline(ParsedSink& target, std::string parse_mode, PipelineOptions options = {});
  ~ParsePipeline() override;
  ParsePipeline(const ParsePipeline&) = delete;
  ParsePipeline& operator=(const ParsePipeline&) = delete;

  void IngestLine(std::string_view line) override { add(line, nullptr); }
  void IngestLine(std::string_view line, const LinePosition& pos) override { add(line, &pos); }
  int TrackSource(const std::string& path) override;
  void ForgetPositions(int source) override;
  int64_t StoredPosition(int source, uint64_t inode) override;
  Status SavePositions(const std::map<std::string, OffsetInfo>& positions) override;
  Status Flush() override;
  // Applies everything handed in, stops the consumer, then closes the target.
  Status Close() override;
  // Lines handed in so far (some may still wait in the ring).
  int64_t LinesCount() const override { return lines_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds FlushInterval() const override { return target_.FlushInterval(); }

 private:
  struct Batch {
    std::vector<ParsedLine> lines;  // batch_lines of them, filled up to n
    size_t n = 0;
  };

  void add(std::string_view line, const LinePosition* pos);
  // Hands the batch being filled to the consumer (when it holds lines) and
  // waits until a batch is free to fill next.
  void publish();
  // publish, then waits until the consumer has applied every batch.
  void drain();
  // Waits (mu_ held by `lock`) until at most `in_flight` batches are
  // published and not yet applied.
  void waitApplied(std::unique_lock<std::mutex>& lock, uint64_t in_flight);
  void consume();
  void stop();

  ParsedSink& target_;
  const parse::LineFormat format_;
  std::vector<Batch> ring_;
  Batch* cur_;  // the batch being filled (the reader's)
  std::atomic<int64_t> lines_{0};

  std::mutex mu_;
  std::condition_variable ready_;  // a batch was published, or stopping
  std::condition_variable freed_;  // a batch was applied
  uint64_t published_ = 0;         // batches handed to the consumer (guarded by mu_)
  uint64_t applied_ = 0;           // batches the consumer is done with (guarded by mu_)
  bool stopping_ = false;          // guarded by mu_
  // Who waits, for the other side to wake only when needed (guarded by mu_).
  bool consumer_waiting_ = false;
  bool reader_waiting_ = false;
  uint64_t wake_at_ = 0;  // the reader's wait ends at this many batches in flight
  std::thread consumer_;
};

// Processors this process may run on (its affinity mask); at least 1.
int UsableCPUs();

}  // namespace kestrovan::agent
