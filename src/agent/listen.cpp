#include "agent/listen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// Datagrams received but not yet handed to the sink. The kernel queues only
// a handful of datagrams on a unix socket (net.unix.max_dgram_qlen, 10 by
// default) and nginx sends without blocking, dropping a log line that does
// not fit; so the socket is read by a thread that never waits for the sink,
// and a sink that stalls (a database write, a flush) is absorbed here, up to
// a bound in bytes. At the bound the reader waits and the kernel's queue is
// the only buffer left.
//
// Datagrams move in batches (all that the socket holds, up to kBatch, and up
// to kTake per worker), so a busy listener takes the lock and wakes a thread
// once per batch rather than once per datagram. Their strings travel back to
// the reader for reuse, so the steady state allocates nothing.
class DatagramQueue {
 public:
  static constexpr size_t kBatch = 64;  // datagrams the reader collects before handing over
  static constexpr size_t kTake = 16;   // datagrams a worker takes at once
  // Strings larger than this are freed rather than kept for reuse.
  static constexpr size_t kSpareMaxBytes = 16384;

  explicit DatagramQueue(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Moves the datagrams of `batch` in (leaving it empty) and refills `spare`
  // with strings to receive into; waits while the queue is at its bound.
  // Reader only.
  void Push(std::vector<std::string>& batch, std::vector<std::string>& spare) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return bytes_ < max_bytes_; });
    for (std::string& d : batch) {
      bytes_ += d.size();
      items_.push_back(std::move(d));
    }
    const size_t n = batch.size();
    batch.clear();
    while (spare.size() < kBatch && !spare_.empty()) {
      spare.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
    const bool wake = waiting_ > 0;
    lock.unlock();
    if (wake) n > 1 ? ready_.notify_all() : ready_.notify_one();
  }

  // No more datagrams will come: Take returns false once the queue is empty.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Gives the strings of `out` back for reuse, then moves up to kTake of the
  // oldest datagrams into it. Waits while the queue is empty and open; false
  // when it is empty and closed.
  bool Take(std::vector<std::string>& out) {
    std::unique_lock lock(mu_);
    for (std::string& d : out) {
      if (spare_.size() >= 2 * kBatch) break;
      if (d.capacity() <= kSpareMaxBytes) spare_.push_back(std::move(d));
    }
    out.clear();
    ++waiting_;
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    --waiting_;
    if (items_.empty()) return false;
    const bool was_full = bytes_ >= max_bytes_;
    while (out.size() < kTake && !items_.empty()) {
      bytes_ -= items_.front().size();
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    const bool room = was_full && bytes_ < max_bytes_;
    const bool more = !items_.empty() && waiting_ > 0;
    lock.unlock();
    if (room) room_.notify_one();
    if (more) ready_.notify_one();
    return true;
  }

 private:
  const size_t max_bytes_;
  std::mutex mu_;                   // guards the fields below
  std::condition_variable ready_;   // datagrams arrived, or the queue closed
  std::condition_variable room_;    // the queue fell below its bound
  std::deque<std::string> items_;   // oldest first
  size_t bytes_ = 0;                // text bytes in items_
  std::vector<std::string> spare_;  // emptied strings, for the reader to reuse
  int waiting_ = 0;                 // workers waiting in Take
  bool closed_ = false;
};

// The socket reader. Blocks until a datagram comes, then takes what else the
// socket holds without blocking (up to a batch) and hands it over. Datagrams
// are received several per system call: on a busy socket the calls, not the
// copying, are what the reading costs.
// Once the listener is stopping (the socket shut down for reading, which
// wakes a blocked receive), it takes what is still queued without blocking,
// then closes the queue. The receive timeout only guards against a kernel
// that would not wake it on shutdown.
void Reader(int fd, DatagramQueue& queue, const std::atomic<bool>& stopping) {
  constexpr unsigned kPerCall = 16;
  auto buf = std::make_unique_for_overwrite<char[]>(kDatagramBufferSize * kPerCall);
  iovec iov[kPerCall];
  mmsghdr msgs[kPerCall];
  std::vector<std::string> batch, spare;
  bool draining = false;
  for (;;) {
    for (unsigned i = 0; i < kPerCall; ++i) {
      iov[i] = {buf.get() + i * kDatagramBufferSize, kDatagramBufferSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE: block for the first datagram only (unless the batch
    // waits to be handed over or the listener drains), then take what is
    // there.
    const int flags = draining || !batch.empty() ? MSG_DONTWAIT : MSG_WAITFORONE;
    const int got = ::recvmmsg(fd, msgs, kPerCall, flags, nullptr);
    if (got > 0) {
      for (int i = 0; i < got; ++i) {
        const size_t n = msgs[i].msg_len;
        if (n == 0) {
          // An empty datagram, or the wake-up of the shutdown.
          if (stopping.load(std::memory_order_acquire)) draining = true;
          continue;
        }
        const char* data = buf.get() + static_cast<size_t>(i) * kDatagramBufferSize;
        if (spare.empty()) {
          batch.emplace_back(data, n);
        } else {
          batch.push_back(std::move(spare.back()));
          spare.pop_back();
          batch.back().assign(data, n);
        }
        if (batch.size() >= DatagramQueue::kBatch) queue.Push(batch, spare);
      }
      continue;
    }
    if (got == 0) {
      if (stopping.load(std::memory_order_acquire)) draining = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!batch.empty()) {  // the socket is empty for now
        queue.Push(batch, spare);
        continue;
      }
      if (draining) break;  // the socket's queue is empty
      if (stopping.load(std::memory_order_acquire)) draining = true;
      continue;
    }
    break;  // any other receive error ends the reading
  }
  if (!batch.empty()) queue.Push(batch, spare);
  queue.Close();
}

// One thread handing queued datagrams to the sink until the queue is closed
// and empty.
void Worker(DatagramQueue& queue, LineSink& sink) {
  std::vector<std::string> taken;
  while (queue.Take(taken)) {
    for (const std::string& d : taken) IngestDatagram(d.data(), d.size(), sink);
  }
}

Error BindError(const std::string& path, const Error& cause) {
  return Error::Wrap(fmt::format("监听 {} 失败（需要 unixgram 支持）", path), cause);
}

Result<UniqueFd> Bind(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(BindError(path, ErrnoError("bind", ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(BindError(path, ErrnoError("socket", errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(BindError(path, ErrnoError("bind", errno)));
  }
  return fd;
}

}  // namespace

Status Listen(LineSink& sink, const std::string& socket_path, const ReadyFn& ready,
              const StopSignal& stop, const ListenOptions& options) {
  ::unlink(socket_path.c_str());  // a stale socket file from an earlier run
  auto bound = Bind(socket_path);
  if (!bound) return Fail(bound.error());
  UniqueFd sock = std::move(*bound);
  if (::chmod(socket_path.c_str(), 0666) != 0) {
    return Fail(ErrnoError("chmod " + socket_path, errno));
  }
  timeval timeout{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  if (ready) ready(socket_path);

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
    reader = std::thread(Reader, sock.get(), std::ref(queue), std::cref(stopping));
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
