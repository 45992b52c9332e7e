#include "agent/listen.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/datagram_queue.h"
#include "agent/unique_fd.h"

namespace kestrovan::agent {
namespace {

int WorkerCount(const ListenOptions& options) {
  if (options.workers > 0) return options.workers;
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 8);
}

// Hands each piece of at least 2 bytes of one datagram to the sink.
void IngestDatagram(const char* p, size_t n, LineSink& sink) {
  const char* const end = p + n;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl != nullptr ? nl : end;
    if (stop - p >= 2) sink.IngestLine(std::string_view(p, static_cast<size_t>(stop - p)));
    p = stop + 1;
  }
}

// Lets the reader run as soon as a datagram arrives. The socket's queue and
// each sender's own buffer hold only a few hundred lines, that is a few tens
// of milliseconds at the rates nginx reaches, and on a machine busy with the
// web server and its clients an ordinary thread may wait longer than that for
// a processor. The reader only copies datagrams and never spins, so a
// real-time priority (the lowest) takes little from the rest. Without the
// privilege it runs as it is.
void raiseReaderPriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -20);
}

// Waits up to `ms` for the socket to have a datagram.
void waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, ms);
}

// How long the reader leaves arriving datagrams in the socket, once it has
// emptied it, before it takes them all at once. At a web server's pace,
// where lines come one by one, a reader woken for every datagram costs a
// context switch per log line; napping between rounds makes that one per
// many lines. A nap may let in only what the socket certainly holds: a
// quarter of the smaller of the socket's depth and the datagrams one sender
// can have in flight before its own send buffer is full and it drops lines
// (nginx), at the rate of the recent rounds, and never more than kMaxNap (a
// sudden burst finds room for that long). Rates where a nap would not take
// at least kMinPerNap datagrams, and shallow sockets, get no nap: the reader
// then blocks for the next datagram as before.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kMaxNap = std::chrono::milliseconds(1);
  static constexpr double kMinPerNap = 2;

  explicit Pacer(int socket_depth) : depth_(socket_depth), last_(Clock::now()) {}

  // A round that took `got` datagrams of `bytes` in all ended at `now`: how
  // long to nap before the next one (zero: wait for the next datagram).
  std::chrono::nanoseconds Next(int got, size_t bytes, Clock::time_point now) {
    const double secs = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (secs > 0) {
      // Up at once, down gently: a quiet round after a busy one does not
      // make the next nap long.
      const double rate = got / secs;
      rate_ = rate > rate_ ? rate : 0.75 * rate_ + 0.25 * rate;
    }
    if (got > 0) {
      // Long lines fill a sender's buffer sooner: the largest size of late.
      const double size = static_cast<double>(bytes) / got;
      size_ = std::max(size, 0.75 * size_ + 0.25 * size);
    }
    const double budget = std::min<double>(depth_, inFlight(size_)) / 4;
    if (budget < kMinPerNap || rate_ <= 0) return {};
    const double nap = std::min(std::chrono::duration<double>(kMaxNap).count(), budget / rate_);
    if (rate_ * nap < kMinPerNap) return {};
    return std::chrono::nanoseconds(static_cast<int64_t>(nap * 1e9));
  }

 private:
  // Datagrams of `size` bytes a sender can have waiting in the socket before
  // its send buffer (208 KiB by default) is full: each takes its size
  // rounded up to a power of two with the buffer's own header, plus the
  // kernel's bookkeeping (a JSON line of 400 bytes takes about 1.3 KiB).
  static double inFlight(double size) {
    constexpr double kSendBuffer = 212992;
    const auto held = std::bit_ceil(static_cast<uint64_t>(size) + 320) + 256;
    return kSendBuffer / static_cast<double>(held);
  }

  const int depth_;    // datagrams the socket's queue holds (0: unknown)
  double rate_ = 0;    // datagrams per second of the recent rounds
  double size_ = 400;  // bytes per datagram of the recent rounds
  Clock::time_point last_;
};

// How long a chunk that is not full may wait in the reader's hands before
// an idle worker gets it: a chunk per wake-up of a worker, rather than a
// datagram, at the price of lines reaching the sink that much later.
constexpr auto kHoldPartial = std::chrono::milliseconds(10);

// The socket reader. Takes what the socket holds in rounds, several
// datagrams per system call (on a busy socket the calls, not the copying,
// are what the reading costs), and between rounds naps (Pacer) or blocks for
// the next datagram. It packs the datagrams into its chunks and hands those
// to the workers (datagram_queue.h): full ones at once, the one being filled
// once it is kHoldPartial old and a worker is idle. While it holds datagrams
// it cannot hand over yet (the queue's lock taken, or a chunk not due or
// every worker busy), it waits for the socket only until it may hand them,
// then tries again.
// Once the listener is stopping (the socket shut down for reading, which
// wakes a blocked receive), it takes what is still queued without blocking,
// hands everything over, then closes the queue. The receive timeout only
// guards against a kernel that would not wake it on shutdown.
void Reader(int fd, int socket_depth, DatagramQueue& queue, const std::atomic<bool>& stopping) {
  using Clock = std::chrono::steady_clock;
  raiseReaderPriority();
  constexpr unsigned kPerCall = 16;
  auto buf = std::make_unique_for_overwrite<char[]>(kDatagramBufferSize * kPerCall);
  iovec iov[kPerCall];
  mmsghdr msgs[kPerCall];
  ReaderChunks chunks;
  Pacer pacer(socket_depth);
  bool draining = false;
  bool more = false;       // the last receive filled every slot: the socket may hold more
  int round = 0;           // datagrams taken since the socket was last found empty
  size_t round_bytes = 0;  // their bytes
  std::chrono::nanoseconds nap{};
  for (;;) {
    bool busy = false;                 // the queue's lock was taken by another thread
    std::chrono::milliseconds due{0};  // until the chunk being filled may be handed over
    if (chunks.Holding()) {
      const auto now = Clock::now();
      bool partial = false;
      if (!chunks.current->empty()) {
        const auto age = chunks.CurrentAge(now);
        partial = age >= kHoldPartial;
        if (!partial) {
          due = std::chrono::ceil<std::chrono::milliseconds>(kHoldPartial - age);
        }
      }
      partial = partial && queue.WorkerIdle();
      if (chunks.full.size() >= DatagramQueue::kMaxHeld) {
        queue.HandAll(chunks);
      } else if (!chunks.full.empty() || partial) {
        busy = queue.TryHand(chunks, partial) == DatagramQueue::Hand::kBusy;
      }
    }
    int flags = MSG_WAITFORONE;  // block for the first datagram only
    if (draining || more) {
      flags = MSG_DONTWAIT;
    } else if (nap.count() > 0) {
      std::this_thread::sleep_for(nap);
      flags = MSG_DONTWAIT;
    } else if (chunks.Holding()) {
      // Back soon to hand over: at once when the lock was busy, a little
      // later for a chunk that waits for a worker or its time.
      int ms = 10;
      if (busy || !chunks.full.empty()) {
        ms = 1;
      } else if (!chunks.current->empty() && due.count() > 0) {
        ms = static_cast<int>(std::min<int64_t>(ms, due.count()));
      }
      waitReadable(fd, ms);
      flags = MSG_DONTWAIT;
    }
    for (unsigned i = 0; i < kPerCall; ++i) {
      iov[i] = {buf.get() + i * kDatagramBufferSize, kDatagramBufferSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd, msgs, kPerCall, flags, nullptr);
    more = got == static_cast<int>(kPerCall);
    if (got > 0) {
      for (int i = 0; i < got; ++i) {
        const size_t n = msgs[i].msg_len;
        if (n == 0) {
          // An empty datagram, or the wake-up of the shutdown.
          if (stopping.load(std::memory_order_acquire)) draining = true;
          continue;
        }
        chunks.Add(buf.get() + static_cast<size_t>(i) * kDatagramBufferSize, n);
        round_bytes += n;
      }
      round += got;
      if (!more) {
        nap = pacer.Next(round, round_bytes, Clock::now());
        round = 0;
        round_bytes = 0;
      }
      continue;
    }
    nap = pacer.Next(round, round_bytes, Clock::now());
    round = 0;
    round_bytes = 0;
    if (got == 0) {
      if (stopping.load(std::memory_order_acquire)) draining = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (draining) break;  // the socket's queue is empty
      if (stopping.load(std::memory_order_acquire)) draining = true;
      continue;
    }
    break;  // any other receive error ends the reading
  }
  queue.HandAll(chunks);
  queue.Close();
}

// One thread handing queued datagrams to the sink until the queue is closed
// and empty.
void Worker(DatagramQueue& queue, LineSink& sink) {
  ChunkPtr chunk;
  while (queue.Take(chunk)) {
    for (size_t i = 0; i < chunk->size(); ++i) {
      const std::string_view d = (*chunk)[i];
      IngestDatagram(d.data(), d.size(), sink);
    }
  }
}

Error BindError(const std::string& path, const Error& cause) {
  return Error::Wrap(fmt::format("监听 {} 失败（需要 unixgram 支持）", path), cause);
}

Result<UniqueFd> Bind(const std::string& path, int queue, DatagramQueueDepth& depth) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(BindError(path, ErrnoError("bind", ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto fd = NewDatagramSocket(queue, depth);
  if (!fd) return Fail(BindError(path, fd.error()));
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(BindError(path, ErrnoError("bind", errno)));
  }
  return std::move(*fd);
}

}  // namespace

Status Listen(LineSink& sink, const std::string& socket_path, const ReadyFn& ready,
              const StopSignal& stop, const ListenOptions& options) {
  ::unlink(socket_path.c_str());  // a stale socket file from an earlier run
  DatagramQueueDepth depth;
  auto bound = Bind(socket_path,
                    options.socket_queue > 0 ? options.socket_queue : kWantedDatagramQueue, depth);
  if (!bound) return Fail(bound.error());
  UniqueFd sock = std::move(*bound);
  if (::chmod(socket_path.c_str(), 0666) != 0) {
    return Fail(ErrnoError("chmod " + socket_path, errno));
  }
  timeval timeout{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  if (ready) ready(socket_path, depth);

  std::atomic<bool> stopping{false};  // set before the socket is shut down
  StopSignal flusher_done;            // ends the flusher (after the stop signal)
  DatagramQueue queue(options.queue_bytes > 0 ? options.queue_bytes : kListenQueueBytes);
  std::thread reader;
  std::vector<std::thread> workers;
  std::thread flusher;
  Status started;
  try {
    flusher = std::thread([&sink, &flusher_done, &options] {
      auto interval = sink.FlushInterval();
      if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(2);
      while (!flusher_done.WaitFor(interval)) {
        auto flushed = sink.Flush();
        if (!flushed) Say(options.say, fmt::format("定时刷盘失败: {}", flushed.error().message));
      }
    });
    const int n = WorkerCount(options);
    for (int i = 0; i < n; ++i) workers.emplace_back(Worker, std::ref(queue), std::ref(sink));
    reader = std::thread(Reader, sock.get(), depth.socket, std::ref(queue), std::cref(stopping));
  } catch (const std::system_error& e) {
    started = Fail(fmt::format("监听 {}: 无法启动线程: {}", socket_path, e.what()));
  }

  // A failed start ends at once; otherwise run until the stop signal.
  if (started) stop.Wait();
  stopping.store(true, std::memory_order_release);
  // Stops the socket taking datagrams and wakes the reader blocked in recv
  // (closing the descriptor would not wake it).
  ::shutdown(sock.get(), SHUT_RD);
  if (reader.joinable()) {
    reader.join();  // it closes the queue once the socket is drained
  } else {
    queue.Close();
  }
  for (auto& w : workers) w.join();
  flusher_done.Fire();
  if (flusher.joinable()) flusher.join();
  // Every worker has ended: nothing more comes in, and this flush covers all
  // lines received.
  auto flushed = sink.Flush();
  if (!started) return started;
  return flushed;
}

}  // namespace kestrovan::agent
