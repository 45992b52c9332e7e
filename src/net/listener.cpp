/*
 * Runs the network input: the exposure check comes first, then TLS and every socket are set up and
 * the bound addresses are reported, then a receiver thread, the worker threads and a flusher
 * thread run until `stop` fires. Each queued item starts with a sender tag of kTagBytes bytes. A
 * Worker splits the message after the tag into lines, parses them into a reused batch for the
 * sink, and adds per-sender counts only when the sender changes or a chunk ends. Shutdown goes in
 * this order: receiver, queue, workers, flusher, then the final flush and save.
 */
#include "net/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/datagram_queue.h"
#include "agent/listen.h"
#include "net/receiver.h"
#include "parse/detect.h"

namespace kestrovan::net {
namespace {

// Lines per IngestParsed call; line() publishes as soon as the batch holds this many.
constexpr size_t kBatchLines = 256;

// Example: 16 processors gives 8 workers, and an unknown count (0) gives 2.
int workerCount(const NetOptions& o) {
  if (o.workers > 0) return o.workers;
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

// One worker: takes chunks, parses their lines into a batch for the sink,
// and adds each sender's counts once per run of its messages rather than
// per line (the counters are shared with the other workers).
class Worker {
 public:
  Worker(agent::DatagramQueue& queue, agent::ParsedSink& sink, SenderTable& senders,
         std::string_view mode)
      : queue_(queue),
        sink_(sink),
        senders_(senders),
        format_(parse::LineFormatOf(mode)),
        batch_(kBatchLines) {}

  void Run() {
    agent::ChunkPtr chunk;
    // The loop ends when Take reports no more chunks. After each chunk its counts are settled and
    // its lines published, so neither waits for the next chunk.
    while (queue_.Take(chunk)) {
      for (size_t i = 0; i < chunk->size(); ++i) {
        const std::string_view item = (*chunk)[i];
        uint32_t sender;
        // memcpy reads the tag because the item's bytes may be unaligned.
        std::memcpy(&sender, item.data(), kTagBytes);
        // At the first item sender_ is 0 and received_ is 0, so settle adds nothing and only
        // starts the run.
        if (sender != sender_) settle(sender);
        message(item.substr(kTagBytes));
      }
      settle(sender_);
      publish();
    }
  }

 private:
  // Lines under 2 bytes are skipped. Example: "a\nbc" gives only "bc". A message without '\n' is
  // one line.
  void message(std::string_view m) {
    const char* p = m.data();
    const char* const end = p + m.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl != nullptr ? nl : end;
      if (stop - p >= 2) line(std::string_view(p, static_cast<size_t>(stop - p)));
      p = stop + 1;
    }
  }

  // Every line counts as received. Only a parsed or a failed line also counts in parsed_ or
  // failed_, so an empty line is received but neither.
  void line(std::string_view l) {
    agent::ParsedLine& p = batch_[n_++];
    p.bytes = static_cast<int64_t>(l.size());
    p.has_pos = false;
    ++received_;
    if (Status st = parse::ParseLine(l, format_, p.rec)) {
      p.outcome = agent::ParsedLine::Outcome::kParsed;
      ++parsed_;
    } else if (st.error().kind == Error::Kind::kEmptyLine) {
      p.outcome = agent::ParsedLine::Outcome::kEmpty;
    } else {
      p.outcome = agent::ParsedLine::Outcome::kFailed;
      ++failed_;
    }
    if (n_ == batch_.size()) publish();
  }

  // Batch slots are reused after the sink returns, so IngestParsed must be done with the span
  // before it returns.
  void publish() {
    if (n_ == 0) return;
    sink_.IngestParsed(std::span<const agent::ParsedLine>(batch_.data(), n_));
    n_ = 0;
  }

  // Adds the counts of the run of `sender_` and starts one of `next`.
  void settle(uint32_t next) {
    // The shared counters are only touched for a run that had lines. They are independent tallies,
    // hence the relaxed order.
    if (received_ > 0) {
      Sender& s = senders_.at(sender_);
      s.received.fetch_add(received_, std::memory_order_relaxed);
      if (parsed_ > 0) s.parsed.fetch_add(parsed_, std::memory_order_relaxed);
      if (failed_ > 0) s.failed.fetch_add(failed_, std::memory_order_relaxed);
    }
    received_ = parsed_ = failed_ = 0;
    sender_ = next;
  }

  agent::DatagramQueue& queue_;
  agent::ParsedSink& sink_;
  SenderTable& senders_;
  const parse::LineFormat format_;
  std::vector<agent::ParsedLine> batch_;
  size_t n_ = 0;
  uint32_t sender_ = 0;
  int64_t received_ = 0, parsed_ = 0, failed_ = 0;
};

Error bindError(Transport t, const Endpoint& e, const Error& cause) {
  return Error::Wrap(fmt::format("监听 {} {} 失败", TransportName(t), e.ToString()), cause);
}

// A bound socket and what the ready callback says of it.
Result<InputSocket> bindSocket(Transport t, const Endpoint& e, int udp_buffer, BoundInput& b) {
  const bool udp = t == Transport::kUDP;
  agent::UniqueFd fd(
      ::socket(e.family(), (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(bindError(t, e, ErrnoError("socket", errno)));
  const int one = 1;
  if (udp) {
    // The kernel's count of datagrams it dropped comes with each datagram.
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    // Past net.core.rmem_max only with the privilege (SO_RCVBUFFORCE).
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &udp_buffer, sizeof udp_buffer) != 0)
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &udp_buffer, sizeof udp_buffer);
    int got = 0;
    socklen_t len = sizeof got;
    // Linux reports SO_RCVBUF doubled for its bookkeeping, so it is halved to compare with what
    // was asked.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &got, &len) == 0) b.buffer = got / 2;
    b.wanted = udp_buffer;
  } else {
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0)
    return Fail(bindError(t, e, ErrnoError("bind", errno)));
  if (!udp && ::listen(fd.get(), SOMAXCONN) != 0)
    return Fail(bindError(t, e, ErrnoError("listen", errno)));
  b.transport = t;
  b.local = e;
  // The length is reset to the full storage before getsockname. If that call fails, the address
  // given is reported as is, without a port chosen for port 0.
  b.local.len = sizeof b.local.addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&b.local.addr), &b.local.len) != 0)
    b.local = e;
  InputSocket s;
  s.fd = std::move(fd);
  s.transport = t;
  return s;
}

}  // namespace

// Any allow list passes every address. A TLS address is checked only when no CA is set, and its
// flag is named -tcp in the message.
Status CheckExposure(const NetOptions& o) {
  if (!o.allow.empty()) return {};
  const auto check = [](Transport t, const Endpoint& e) -> Status {
    if (e.IsLoopback()) return {};
    return Fail(fmt::format(
        "拒绝启动：-{} {} 不是本机回环地址，任何能连到这台机器的人都能写入统计数据。"
        "请用 -allow 列出允许发送的网段（如 -allow 10.0.0.0/8,192.0.2.7）{}",
        TransportName(t) == "tls" ? "tcp" : TransportName(t), e.ToString(),
        t == Transport::kUDP ? "" : "，或用 -tls-cert、-tls-key 加 -tls-ca 要求客户端证书"));
  };
  for (const Endpoint& e : o.udp) KV_TRY(check(Transport::kUDP, e));
  for (const Endpoint& e : o.tcp) KV_TRY(check(Transport::kTCP, e));
  if (o.tls_files.ca.empty())
    for (const Endpoint& e : o.tls) KV_TRY(check(Transport::kTLS, e));
  return {};
}

Status Listen(agent::ParsedSink& sink, const NetOptions& o, SenderTable& senders,
              const NetReadyFn& ready, const agent::StopSignal& stop) {
  // The check runs before anything is bound or loaded.
  KV_TRY(CheckExposure(o));
  std::unique_ptr<TLSContext> tls;
  if (!o.tls.empty()) {
    auto ctx = TLSContext::Load(o.tls_files);
    if (!ctx) return Fail(ctx.error());
    tls = std::move(*ctx);
  }
  std::vector<InputSocket> sockets;
  std::vector<BoundInput> bound;
  const int udp_buffer = o.udp_buffer > 0 ? o.udp_buffer : kWantedUDPBuffer;
  const auto bind_all = [&](Transport t, const std::vector<Endpoint>& eps) -> Status {
    for (const Endpoint& e : eps) {
      BoundInput b;
      // Returns at the first address that fails, with the error naming it.
      KV_ASSIGN(s, bindSocket(t, e, udp_buffer, b));
      sockets.push_back(std::move(s));
      bound.push_back(b);
    }
    return {};
  };
  KV_TRY(bind_all(Transport::kUDP, o.udp));
  KV_TRY(bind_all(Transport::kTCP, o.tcp));
  KV_TRY(bind_all(Transport::kTLS, o.tls));
  std::unique_ptr<SenderLedger> ledger;
  if (!o.db.empty()) {
    auto l = SenderLedger::Open(o.db);
    if (!l) return Fail(Error::Wrap("发送方统计表", l.error()));
    ledger = std::move(*l);
  }

  agent::DatagramQueue queue(o.queue_bytes > 0 ? o.queue_bytes : agent::kListenQueueBytes);
  Receiver receiver(std::move(sockets), o.allow, tls.get(), senders, queue, o.say);
  KV_TRY(receiver.Start());
  // `ready` runs after the receiver has started, before any thread exists.
  if (ready) ready(bound);

  // Without a database, save does nothing. A failed save is only reported.
  const auto save = [&] {
    if (!ledger) return;
    if (auto st = ledger->Save(senders); !st)
      agent::Say(o.say, fmt::format("保存发送方统计失败: {}", st.error().message));
  };
  agent::StopSignal flusher_done;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::thread reader, flusher;
  Status started;
  // A thread that cannot be created throws. `started` keeps that error, and the stop sequence
  // below still runs so threads already made are joined.
  try {
    flusher = std::thread([&] {
      auto interval = sink.FlushInterval();
      // A sink without a positive interval is flushed every 2 seconds.
      if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(2);
      while (!flusher_done.WaitFor(interval)) {
        if (o.timed_flush) {
          if (auto st = sink.Flush(); !st)
            agent::Say(o.say, fmt::format("定时刷盘失败: {}", st.error().message));
        }
        save();
      }
    });
    for (int i = 0; i < workerCount(o); ++i) {
      workers.push_back(std::make_unique<Worker>(queue, sink, senders, o.parse_mode));
      threads.emplace_back(&Worker::Run, workers.back().get());
    }
    reader = std::thread(&Receiver::Run, &receiver);
  } catch (const std::system_error& e) {
    started = Fail(fmt::format("网络接收: 无法启动线程: {}", e.what()));
  }

  // If start failed, the code does not wait for `stop` and shuts down at once.
  if (started) stop.Wait();
  receiver.Stop();
  if (reader.joinable()) {
    reader.join();  // it closes the queue once everything is handed over
  } else {
    queue.Close();
  }
  for (auto& t : threads) t.join();
  // The flusher stops only after the workers, so its saves still cover the workers' last counts.
  flusher_done.Fire();
  if (flusher.joinable()) flusher.join();
  // Every worker has ended: this flush covers every line received.
  auto flushed = sink.Flush();
  save();
  // A failure to start is reported over the flush result.
  if (!started) return started;
  return flushed;
}

}  // namespace kestrovan::net
