// The file follower: keeps reading a growing log file, hands each complete
// line to a LineSink (the agent), survives rotation, and records its position
// in the shared TailOffsets so a restart resumes where it stopped.
//
// Behaviour:
//  - Start: the file's entry in the offsets gives inode and offset. Another
//    inode (the file was replaced while we were away), no entry, or a file now
//    shorter than the offset (truncated while we were away) starts at 0.
//  - Lines follow LineSplitter (line_reader.h). An unterminated last piece is
//    held back until its '\n' arrives, since the writer may be in the middle
//    of it; the recorded offset stays at the end of the last complete line, so
//    a restart reads that piece again in full. A line longer than
//    LineSplitter::kMaxLine is skipped with a notice (it must not stop the
//    follower for good).
//  - While data arrives the follower reads on at once; at the end of the
//    file it waits one poll period (or the stop signal) and then looks at the
//    path: a new inode there means rotation by rename. The old file is then
//    read to its end (lines written after the last look), its unterminated
//    rest ingested as a last line, and the new file followed from 0. A path
//    that no longer exists changes nothing: the open file is kept.
//  - A file truncated in place (same inode, now shorter than the position
//    read) is read again from its start, with a notice.
//  - Every sink.FlushInterval() the sink is flushed (notice "定时刷盘失败: %v"
//    on failure) and, if that worked, the positions taken before it go to the
//    sink (SavePositions); every TailOptions::save_period the offsets file
//    is saved too.
//  - Exactly once across crashes: each line goes to the sink with its
//    position (LinePosition), and a sink that tracks the file (the agent)
//    stores every snapshot with the positions of the lines it holds and
//    skips lines it has stored already. At the start the follower resumes
//    from the later of the offsets file's position and the sink's
//    (StoredPosition) for the same inode; a file truncated meanwhile makes
//    the sink forget the positions it knew.
//  - On the stop signal: flush the sink first, then (if the flush worked)
//    save the offsets, so a saved offset never runs ahead of stored data;
//    returns the flush's result.
//  - A file that does not exist at the start is waited for (like `tail -F`):
//    notice "跟踪 %s: 文件不存在，等待它出现" once, then it is read from its
//    start when it appears.
//  - A file that cannot be opened (also after a rotation), positioned or read
//    (a directory, no permission) ends the follower with that error, after a
//    last flush of the sink (notice "刷盘失败(%s): %v" if that fails).
//  - Notices go to TailOptions::say (agent/notice.h); the follower prints
//    nothing itself.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/notice.h"
#include "agent/offsets.h"
#include "agent/sink.h"
#include "agent/stop_signal.h"
#include "base/error.h"

namespace kestrovan::agent {

// Bytes read from the followed file per read.
inline constexpr size_t kTailReadSize = 1 << 20;

struct TailOptions {
  // How long the follower waits at the end of the file before looking again.
  std::chrono::milliseconds poll_period{500};
  // How often the offsets file is saved (after a flush) while following.
  std::chrono::milliseconds save_period{60000};
  // Receives the follower's notices, one line each; empty drops them.
  SayFn say = nullptr;
};

// Follows `path` (the text the command line gave; it is also the key in
// `offsets`) until `stop` fires or an error ends it. Runs on the caller's
// thread; one follower per file. Followers of several files may share one
// sink (the tail command's all feed one agent): it then takes lines from
// their threads at once, and a follower's Flush stores the others' lines too.
// `offsets`, `stop` and `sink` must outlive the call.
Status Tail(LineSink& sink, const std::string& path, TailOffsets& offsets, const StopSignal& stop,
            const TailOptions& options = {});

// The inode number in a file status (0 when the platform gives none).
uint64_t inodeOf(const struct stat& st);

}  // namespace kestrovan::agent
