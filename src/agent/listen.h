// The socket listener: receives log lines that the web server pushes as
// datagrams over a unix socket (nginx "access_log syslog:server=unix:..."),
// with one reading thread, several threads feeding one LineSink, and a
// flusher thread.
//
// Each datagram holds one or more lines separated by '\n'; every piece of at
// least 2 bytes goes to the sink in order (the last piece needs no '\n';
// pieces of 0 or 1 byte are dropped). A datagram longer than
// kDatagramBufferSize is cut to that size by the receive.
//
// The reading thread only moves datagrams from the socket into an in-memory
// queue (at most ListenOptions::queue_bytes, datagram_queue.h); the workers
// take them from there. nginx drops a log line it cannot send at once, and
// the socket's queue plus nginx's own send buffer hold only a few hundred
// lines, so nothing may keep the reader from the socket for long: a sink
// that stalls (a database write), a worker holding a lock while it waits for
// a processor, or the reader itself waiting for one. The socket gets a deep
// queue (socket_queue.h) and, when the process may, the reader runs at the
// lowest real-time priority.
//
// What a line costs at a web server's pace, where datagrams come one by one,
// is mostly wake-ups: a reader woken per datagram that wakes a worker per
// datagram makes two context switches per line. So the threads take batches
// instead: the reader empties the socket in rounds and, while datagrams come
// fast enough, naps between rounds for as long as the socket certainly has
// room for what arrives meanwhile (at most 1 ms, never on a socket whose
// queue is shallow); it hands the datagrams over in chunks (datagram_queue.h),
// a chunk that is not full once it is 10 ms old; a worker wakes per chunk.
// A line thus waits up to about 11 ms for a free worker, instead of none: a
// timed flush leaves the lines of those last milliseconds to the next one;
// the final flush leaves none (the stop hands everything over).
//
// Stop: when the stop signal fires, the socket stops taking datagrams
// (senders then get an error), the reader takes what the socket still holds,
// the workers end once the in-memory queue is empty, the flusher ends, and
// only then does the final Flush run, so no line received before the stop is
// left unflushed. The socket file stays on disk; the next start removes it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "agent/notice.h"
#include "agent/sink.h"
#include "agent/socket_queue.h"
#include "agent/stop_signal.h"
#include "base/error.h"

namespace kestrovan::agent {

// Receive buffer of the reading thread.
inline constexpr size_t kDatagramBufferSize = 262144;
// Default bound of the received datagrams waiting for the sink.
inline constexpr size_t kListenQueueBytes = 64 << 20;

struct ListenOptions {
  // Threads handing datagrams to the sink; 0 means the number of
  // processors, at least 2, at most 8.
  int workers = 0;
  // Bytes of received datagrams that may wait for the sink; 0 means
  // kListenQueueBytes. At the bound the socket is not read until there is room.
  size_t queue_bytes = 0;
  // Receives the listener's notices, one line each (called from the flusher
  // thread); empty drops them.
  SayFn say = nullptr;
  // Datagrams the socket's own queue should hold (see socket_queue.h); 0
  // means kWantedDatagramQueue.
  int socket_queue = 0;
};

// Called once the socket is bound and open to everyone, with its path and
// the depth its queue got.
using ReadyFn =
    std::function<void(const std::string& socket_path, const DatagramQueueDepth& queue)>;

// Removes any file at `socket_path`, binds a unix datagram socket there
// (mode 0666) with a deep queue when it may (NewDatagramSocket), calls
// `ready` (when given), then receives until `stop` fires,
// flushing the sink every sink.FlushInterval() (notice "定时刷盘失败: %v" on
// failure). Returns after every thread has ended, with the result of the
// final Flush. A bind failure is "监听 <path> 失败（需要 unixgram 支持）: <cause>".
// Runs on the caller's thread; `sink` and `stop` must outlive the call.
Status Listen(LineSink& sink, const std::string& socket_path, const ReadyFn& ready,
              const StopSignal& stop, const ListenOptions& options = {});

}  // namespace kestrovan::agent
