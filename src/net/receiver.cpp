#include "net/receiver.h"

#include <linux/sock_diag.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace kestrovan::net {
namespace {

using Clock = std::chrono::steady_clock;

// Datagrams per receive call, and the room for each (the largest UDP
// payload).
constexpr unsigned kPerCall = 64;
constexpr size_t kUDPSlot = 65536;
// Rounds of a UDP socket per turn, so that connections get their turn too.
constexpr int kUDPRounds = 16;
// Bytes of a connection per read, and per turn.
constexpr size_t kTCPRead = 256 << 10;
constexpr size_t kTCPBudget = 1 << 20;
// How long a chunk that is not full may wait before an idle worker gets it
// (as the unix socket's listener).
constexpr auto kHoldPartial = std::chrono::milliseconds(10);

int64_t unixNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

}  // namespace

struct Receiver::Watch {
  enum class Kind { kWake, kUDP, kListener, kConn };
  Kind kind;
  int fd = -1;
  Transport transport = Transport::kUDP;
  uint32_t drops = 0;  // kUDP: the kernel's drop counter as last seen
};

struct Receiver::Conn : Watch {
  agent::UniqueFd owned;
  uint32_t sender = 0;
  size_t slot = 0;  // index in conns_
  std::unique_ptr<TLSSession> tls;
  StreamFramer framer;
  int64_t oversized = 0;  // framer.Oversized() already counted
  bool queued = false;    // in ready_
  Clock::time_point opened;
};

Receiver::Receiver(std::vector<InputSocket> sockets, const AllowList& allow, TLSContext* tls,
                   SenderTable& senders, agent::DatagramQueue& queue, agent::SayFn say)
    : sockets_(std::move(sockets)),
      allow_(allow),
      tls_(tls),
      senders_(senders),
      queue_(queue),
      say_(std::move(say)) {}

Receiver::~Receiver() = default;

Status Receiver::Start() {
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return Fail(ErrnoError("epoll_create1", errno));
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return Fail(ErrnoError("eventfd", errno));
  auto watch = [&](Watch::Kind kind, int fd, Transport t) -> Status {
    auto w = std::make_unique<Watch>();
    w->kind = kind;
    w->fd = fd;
    w->transport = t;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = w.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
      return Fail(ErrnoError("epoll_ctl", errno));
    watches_.push_back(std::move(w));
    return {};
  };
  KV_TRY(watch(Watch::Kind::kWake, wake_.get(), Transport::kUDP));
  for (InputSocket& s : sockets_) {
    KV_TRY(watch(s.transport == Transport::kUDP ? Watch::Kind::kUDP : Watch::Kind::kListener,
                 s.fd.get(), s.transport));
  }
  udp_buf_ = std::make_unique_for_overwrite<char[]>(kPerCall * kUDPSlot);
  tcp_buf_ = std::make_unique_for_overwrite<char[]>(kTCPRead);
  last_sweep_ = Clock::now();
  return {};
}

void Receiver::Stop() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// ---- Chunks ----

void Receiver::add(agent::ReaderChunks& c, uint32_t sender, const char* p, size_t n) {
  char head[kTagBytes];
  std::memcpy(head, &sender, kTagBytes);
  c.Add(std::string_view(head, kTagBytes), std::string_view(p, n));
}

void Receiver::handOver(agent::ReaderChunks& c) {
  if (!c.Holding()) return;
  const bool partial =
      !c.current->empty() && c.CurrentAge(Clock::now()) >= kHoldPartial && queue_.WorkerIdle();
  if (c.full.empty() && !partial) return;
  // What does not fit stays here: the caller decides what to do at the
  // bound (drop UDP, pause TCP).
  (void)queue_.TryHand(c, partial, /*wait_at_bound=*/false);
}

void Receiver::dropOldest(agent::ReaderChunks& c) {
  agent::ChunkPtr chunk = std::move(c.full.front());
  c.full.erase(c.full.begin());
  uint32_t run = 0;
  int64_t count = 0;
  for (size_t i = 0; i < chunk->size(); ++i) {
    uint32_t sender;
    std::memcpy(&sender, (*chunk)[i].data(), kTagBytes);
    if (count > 0 && sender != run) {
      senders_.at(run).lost.fetch_add(count, std::memory_order_relaxed);
      count = 0;
    }
    run = sender;
    ++count;
  }
  if (count > 0) senders_.at(run).lost.fetch_add(count, std::memory_order_relaxed);
  chunk->Clear();
  c.spare.push_back(std::move(chunk));
}

// ---- UDP ----

void Receiver::noteDrops(Watch& w, uint32_t drops) {
  if (drops == w.drops) return;
  // The counter is the socket's total since it was made (it wraps).
  const uint32_t more = drops - w.drops;
  w.drops = drops;
  Sender& star = senders_.at(senders_.Unattributed(Transport::kUDP));
  star.lost.fetch_add(more, std::memory_order_relaxed);
  star.last_seen.store(now_, std::memory_order_relaxed);
  if (star.first_seen.load(std::memory_order_relaxed) == 0)
    star.first_seen.store(now_, std::memory_order_relaxed);
}

void Receiver::pollDrops() {
  for (const auto& w : watches_) {
    if (w->kind != Watch::Kind::kUDP) continue;
    // The same counter as SO_RXQ_OVFL's, which only comes with a datagram:
    // drops after the last one received are seen here.
    uint32_t mem[SK_MEMINFO_VARS];
    socklen_t len = sizeof mem;
    if (::getsockopt(w->fd, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
        len >= (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
      noteDrops(*w, mem[SK_MEMINFO_DROPS]);
  }
}

void Receiver::drainUDP(Watch& w, bool until_empty) {
  mmsghdr msgs[kPerCall];
  iovec iov[kPerCall];
  sockaddr_storage names[kPerCall];
  alignas(cmsghdr) char control[kPerCall][CMSG_SPACE(sizeof(uint32_t))];
  // Stopping, the socket is read until empty, or for as long as a million
  // datagrams take should senders keep on.
  const int rounds = until_empty ? (1 << 14) : kUDPRounds;
  for (int round = 0; round < rounds; ++round) {
    if (udp_.full.size() >= agent::DatagramQueue::kMaxHeld) {
      if (stopping_) {
        queue_.HandAll(udp_);
      } else {
        (void)queue_.TryHand(udp_, false, /*wait_at_bound=*/false);
        if (udp_.full.size() >= agent::DatagramQueue::kMaxHeld) dropOldest(udp_);
      }
    }
    for (unsigned i = 0; i < kPerCall; ++i) {
      iov[i] = {udp_buf_.get() + i * kUDPSlot, kUDPSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int got = ::recvmmsg(w.fd, msgs, kPerCall, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;  // empty (EAGAIN), or an error that the next round meets again
    }
    for (int i = 0; i < got; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SO_RXQ_OVFL) continue;
        uint32_t drops;
        std::memcpy(&drops, CMSG_DATA(cm), sizeof drops);
        noteDrops(w, drops);
      }
      const size_t n = msgs[i].msg_len;
      if (n == 0) continue;
      const SenderAddr a = SenderAddr::Of(reinterpret_cast<const sockaddr*>(&names[i]));
      // Datagrams come in runs from one sender: its answer is kept.
      if (!(a == last_addr_) || !last_known_) {
        last_addr_ = a;
        last_allowed_ = allow_.empty() || allow_.Allows(a);
        last_known_ = true;
      }
      const bool allowed = last_allowed_;
      bool made = false;
      const uint32_t sender = senders_.Of(Transport::kUDP, a, now_, !allowed, &made);
      if (!allowed) {
        senders_.at(sender).refused.fetch_add(1, std::memory_order_relaxed);
        if (made)
          agent::Say(say_, fmt::format("拒绝来自 {} 的 UDP 日志（不在 -allow 内）", a.ToString()));
        continue;
      }
      add(udp_, sender, udp_buf_.get() + static_cast<size_t>(i) * kUDPSlot, n);
    }
    if (got < static_cast<int>(kPerCall)) return;
  }
}

// ---- TCP and TLS ----

void Receiver::acceptAll(Watch& w) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd =
        ::accept4(w.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors (tried again on the next wake-up)
    }
    agent::UniqueFd owned(fd);
    const SenderAddr a = SenderAddr::Of(reinterpret_cast<const sockaddr*>(&peer));
    const bool allowed = allow_.empty() || allow_.Allows(a);
    bool made = false;
    const uint32_t sender = senders_.Of(w.transport, a, now_, !allowed, &made);
    if (!allowed || conns_.size() >= kMaxConnections) {
      senders_.at(sender).refused.fetch_add(1, std::memory_order_relaxed);
      if (!allowed && made)
        agent::Say(say_, fmt::format("拒绝来自 {} 的 {} 连接（不在 -allow 内）", a.ToString(),
                                     TransportName(w.transport)));
      if (allowed)
        agent::Say(say_, fmt::format("连接数已达上限 {}，拒绝来自 {} 的连接", kMaxConnections,
                                     a.ToString()));
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->kind = Watch::Kind::kConn;
    c->fd = fd;
    c->transport = w.transport;
    c->sender = sender;
    c->opened = Clock::now();
    if (w.transport == Transport::kTLS) {
      c->tls = tls_->Accept(fd);
      if (!c->tls) {
        senders_.at(sender).refused.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = static_cast<Watch*>(c.get());
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    c->owned = std::move(owned);
    c->slot = conns_.size();
    // Bytes may have come before the socket joined the set.
    c->queued = true;
    ready_.push_back(c.get());
    conns_.push_back(std::move(c));
  }
}

void Receiver::feed(Conn& c, const char* p, size_t n) {
  c.framer.Feed(std::string_view(p, n),
                [&](std::string_view m) { add(tcp_, c.sender, m.data(), m.size()); });
  if (c.framer.Oversized() != c.oversized) {
    const int64_t more = c.framer.Oversized() - c.oversized;
    c.oversized = c.framer.Oversized();
    Sender& s = senders_.at(c.sender);
    s.received.fetch_add(more, std::memory_order_relaxed);
    s.failed.fetch_add(more, std::memory_order_relaxed);
  }
  senders_.at(c.sender).last_seen.store(now_, std::memory_order_relaxed);
}

Receiver::Turn Receiver::readConn(Conn& c, size_t budget) {
  for (size_t total = 0; total < budget;) {
    size_t got = 0;
    if (c.tls) {
      switch (c.tls->ReadSome(tcp_buf_.get(), kTCPRead, got)) {
        case TLSSession::Read::kData:
          break;
        case TLSSession::Read::kWantRead:
        case TLSSession::Read::kWantWrite:  // the edge of writability comes as an event too
          return Turn::kDrained;
        case TLSSession::Read::kClosed:
          return Turn::kClosed;
        case TLSSession::Read::kFailed: {
          Sender& s = senders_.at(c.sender);
          if (!c.tls->Established()) {
            s.refused.fetch_add(1, std::memory_order_relaxed);
            agent::Say(say_,
                       fmt::format("拒绝来自 {} 的 TLS 连接: {}", s.address, c.tls->Failure()));
          } else {
            agent::Say(say_,
                       fmt::format("来自 {} 的 TLS 连接出错: {}", s.address, c.tls->Failure()));
          }
          return Turn::kClosed;
        }
      }
    } else {
      const ssize_t n = ::recv(c.fd, tcp_buf_.get(), kTCPRead, MSG_DONTWAIT);
      if (n == 0) return Turn::kClosed;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Turn::kDrained;
        return Turn::kClosed;
      }
      got = static_cast<size_t>(n);
    }
    feed(c, tcp_buf_.get(), got);
    total += got;
  }
  return Turn::kMore;
}

void Receiver::closeConn(Conn* c) {
  if (c->framer.Finish([&](std::string_view m) { add(tcp_, c->sender, m.data(), m.size()); }))
    senders_.at(c->sender).lost.fetch_add(1, std::memory_order_relaxed);
  if (c->queued) ready_.erase(std::find(ready_.begin(), ready_.end(), c));
  // Closing the descriptor takes it out of the epoll set.
  const size_t slot = c->slot;
  if (slot + 1 != conns_.size()) {
    conns_[slot] = std::move(conns_.back());
    conns_[slot]->slot = slot;
  }
  conns_.pop_back();
}

void Receiver::serveReady() {
  for (size_t n = ready_.size(); n > 0 && !ready_.empty(); --n) {
    Conn* c = ready_.front();
    ready_.pop_front();
    c->queued = false;
    const Turn t = readConn(*c, stopping_ ? SIZE_MAX : kTCPBudget);
    if (t == Turn::kClosed) {
      closeConn(c);
    } else if (t == Turn::kMore) {
      c->queued = true;
      ready_.push_back(c);
    }
    if (tcp_.full.size() >= agent::DatagramQueue::kMaxHeld) {
      if (stopping_) {
        queue_.HandAll(tcp_);
      } else {
        (void)queue_.TryHand(tcp_, false, /*wait_at_bound=*/false);
        if (tcp_.full.size() >= agent::DatagramQueue::kMaxHeld)
          return;  // paused until there is room
      }
    }
  }
}

void Receiver::sweep() {
  const auto now = Clock::now();
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  pollDrops();
  if (tls_ == nullptr) return;
  std::vector<Conn*> late;
  for (const auto& c : conns_)
    if (c->tls && !c->tls->Established() && now - c->opened > kHandshakeTimeout)
      late.push_back(c.get());
  for (Conn* c : late) {
    Sender& s = senders_.at(c->sender);
    s.refused.fetch_add(1, std::memory_order_relaxed);
    agent::Say(say_, fmt::format("拒绝来自 {} 的 TLS 连接: 握手超时", s.address));
    closeConn(c);
  }
}

int Receiver::timeoutMs(bool paused) const {
  if (!ready_.empty() && !paused) return 0;
  if (paused) return 1;
  int ms = 1000;  // the sweep
  for (const agent::ReaderChunks* c : {&udp_, &tcp_}) {
    if (!c->full.empty()) return 1;
    if (!c->current->empty()) {
      const auto left = kHoldPartial - c->CurrentAge(Clock::now());
      ms = std::min<int>(ms, static_cast<int>(std::max<int64_t>(
                                 1, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
    }
  }
  return ms;
}

void Receiver::Run() {
  // OpenSSL writes handshake records and alerts with write(), which raises
  // SIGPIPE when the client has already gone; blocked on this thread, the
  // signal stays pending here and the write fails with EPIPE instead of
  // ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  epoll_event events[64];
  for (;;) {
    now_ = unixNow();
    handOver(udp_);
    handOver(tcp_);
    // The workers have no room for what is held: connections wait.
    const bool paused = tcp_.full.size() >= agent::DatagramQueue::kMaxHeld;
    if (!paused) serveReady();
    const int n = ::epoll_wait(epoll_.get(), events, 64, timeoutMs(paused));
    now_ = unixNow();
    for (int i = 0; i < n; ++i) {
      Watch* w = static_cast<Watch*>(events[i].data.ptr);
      switch (w->kind) {
        case Watch::Kind::kWake:
          stopping_ = true;
          break;
        case Watch::Kind::kUDP:
          drainUDP(*w, false);
          break;
        case Watch::Kind::kListener:
          acceptAll(*w);
          break;
        case Watch::Kind::kConn: {
          Conn* c = static_cast<Conn*>(w);
          if (!c->queued) {
            c->queued = true;
            ready_.push_back(c);
          }
          break;
        }
      }
    }
    if (stopping_) break;
    sweep();
  }
  drainAll();
}

void Receiver::drainAll() {
  // No new connections; what the sockets and connections hold is taken.
  for (InputSocket& s : sockets_)
    if (s.transport != Transport::kUDP) s.fd.Reset();
  for (const auto& w : watches_)
    if (w->kind == Watch::Kind::kUDP) drainUDP(*w, true);
  for (const auto& c : conns_) {
    if (!c->queued) {
      c->queued = true;
      ready_.push_back(c.get());
    }
  }
  serveReady();  // each connection read until it would block or closes
  while (!conns_.empty()) closeConn(conns_.back().get());
  pollDrops();
  queue_.HandAll(udp_);
  queue_.HandAll(tcp_);
  queue_.Close();
}

}  // namespace kestrovan::net
