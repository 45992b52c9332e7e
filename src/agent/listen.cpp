#include "agent/listen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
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

// One receiving thread. Blocks in recv until a datagram comes; once the
// listener is stopping (the socket shut down for reading, which wakes a
// blocked recv with 0), it takes what is still queued without blocking and
// ends. The receive timeout only guards against a kernel that would not wake
// it on shutdown.
void Worker(int fd, LineSink& sink, const std::atomic<bool>& stopping) {
  auto buf = std::make_unique_for_overwrite<char[]>(kDatagramBufferSize);
  bool draining = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.get(), kDatagramBufferSize, draining ? MSG_DONTWAIT : 0);
    if (n > 0) {
      IngestDatagram(buf.get(), static_cast<size_t>(n), sink);
      continue;
    }
    if (n == 0) {
      // An empty datagram, or the wake-up of the shutdown.
      if (stopping.load(std::memory_order_acquire)) draining = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (draining) return;  // the queue is empty
      if (stopping.load(std::memory_order_acquire)) draining = true;
      continue;
    }
    return;  // any other receive error ends this worker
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
  StopSignal flusher_done;             // ends the flusher (after the stop signal)
  std::vector<std::thread> workers;
  std::thread flusher;
  Status started;
  try {
    flusher = std::thread([&sink, &flusher_done] {
      auto interval = sink.FlushInterval();
      if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(2);
      while (!flusher_done.WaitFor(interval)) {
        auto flushed = sink.Flush();
        if (!flushed) fmt::print(stderr, "定时刷盘失败: {}\n", flushed.error().message);
      }
    });
    const int n = WorkerCount(options);
    for (int i = 0; i < n; ++i) {
      workers.emplace_back(Worker, sock.get(), std::ref(sink), std::cref(stopping));
    }
  } catch (const std::system_error& e) {
    started = Fail(fmt::format("监听 {}: 无法启动线程: {}", socket_path, e.what()));
  }

  // A failed start ends at once; otherwise run until the stop signal.
  if (started) stop.Wait();
  stopping.store(true, std::memory_order_release);
  // Stops the socket taking datagrams and wakes every worker blocked in recv
  // (closing the descriptor would not wake them).
  ::shutdown(sock.get(), SHUT_RD);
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
