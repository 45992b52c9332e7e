// The file replay: reads whole log files once, plain or gzip-compressed, and
// hands every line to a LineSink (the agent), then closes the sink.
//
// A path ending in exactly ".gz" is read through a gzip decompressor (every
// member of a multi-member file, in turn); any other path, "c.log.GZ" too, is
// read as plain text. Lines follow LineSplitter (line_reader.h): '\n' ends a
// line, a '\r' before it is removed, an unterminated last piece is a line, and
// a line of LineSplitter::kMaxLineBuffer bytes or more fails the file.
//
// Reads are large (kReplayReadSize) and lines go to the sink as views into the
// read buffer: no per-line copy or system call. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "agent/sink.h"
#include "base/error.h"

namespace kestrovan::agent {

// Bytes asked of the file (or of the decompressor) per read.
inline constexpr size_t kReplayReadSize = 1 << 20;

// Called after each file with the sink's cumulative LinesCount().
using FileDoneFn = std::function<void(int64_t lines)>;
// Called after every read from a file, with the file, the bytes of it read so
// far and its size (both as stored on disk, so compressed for gzip); for a
// live progress line. Runs on the replay's thread; keep it cheap.
using ByteProgressFn = std::function<void(const std::string& path, int64_t read, int64_t size)>;

// Checks that every file can be opened and read (and, for a ".gz" name, that
// it starts as gzip data) before anything of them is ingested: a replay that
// fails on its second file after storing the first would count the first
// twice when run again with the name corrected. Returns the first file's
// error, worded as replayOne would word it.
Status CheckReadable(std::span<const std::string> files);

// Replays `files` in order into `sink`, after CheckReadable. On the first file that fails, returns
// that file's error at once: the remaining files are not read and the sink is
// NOT closed. After the last file, returns the result of sink.Close().
Status Replay(LineSink& sink, std::span<const std::string> files, const FileDoneFn& on_file = {},
              const ByteProgressFn& on_bytes = {});

// Reads one file into `sink` (no Close). Errors: open/read failures ("open
// a.log: No such file or directory"), the decompressor's error ("gzip d.gz:
// incorrect header check"), or the line-too-long error. The file and the
// decompressor are closed in every case.
Status replayOne(LineSink& sink, const std::string& path, const ByteProgressFn& on_bytes = {});

}  // namespace kestrovan::agent
