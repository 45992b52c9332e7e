// Receiver: the one thread of the network input that takes syslog messages
// off the sockets (UDP datagrams, TCP and TLS connections) and packs them
// into chunks for the workers (agent/datagram_queue.h). Each message is
// stored in its chunk behind a 4-byte header holding its sender's number in
// the SenderTable (kTagBytes, native byte order), so that the workers can
// count what each sender's lines became.
//
// Who may send: a datagram or connection from an address outside the allow
// list (when there is one) is dropped at once and counted as refused for
// its sender; so is a TLS connection whose handshake fails (no or a bad
// client certificate) or does not finish within kHandshakeTimeout.
//
// When the workers fall behind and the queue is at its bound:
//   - UDP: the receiver keeps emptying the sockets, and once it holds
//     kMaxHeld full chunks it drops the oldest, counting each message as lost
//     for its sender. (Waiting would only move the loss into the kernel,
//     where no sender can be named; the kernel's own drops, SO_RXQ_OVFL, are
//     counted as lost for the "*" sender of UDP.)
//   - TCP and TLS: it stops reading the connections, so the senders wait
//     (TCP's flow control); nothing is lost.
//
// Readiness: one epoll set; UDP sockets level-triggered and read in rounds
// of kPerCall datagrams per system call (recvmmsg); connections
// edge-triggered, each read up to a budget per turn so that one busy sender
// does not starve the others, from a list of connections with data left.
//
// Stop (Stop(), from another thread): the listening sockets close, the UDP
// sockets and every connection are read until empty, everything held is
// handed over (waiting for room), and the queue is closed: the workers end
// once they have taken it all.
//
// Threads: Run() on one thread; Stop() from any. Everything else is the
// receiving thread's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "agent/datagram_queue.h"
#include "agent/notice.h"
#include "agent/unique_fd.h"
#include "net/address.h"
#include "net/framing.h"
#include "net/senders.h"
#include "net/tls.h"

namespace kestrovan::net {

inline constexpr size_t kTagBytes = 4;
// How long a TLS client may take to complete its handshake.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Connections held at once; more are refused.
inline constexpr size_t kMaxConnections = 4096;

// A bound socket handed to the receiver.
struct InputSocket {
  agent::UniqueFd fd;
  Transport transport = Transport::kUDP;  // kUDP: a datagram socket; else a listening one
};

class Receiver {
 public:
  // `tls` may be null when no input is kTLS. Everything passed must outlive
  // the receiver; the sockets become its own.
  Receiver(std::vector<InputSocket> sockets, const AllowList& allow, TLSContext* tls,
           SenderTable& senders, agent::DatagramQueue& queue, agent::SayFn say);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Set-up that can fail (the epoll set); call before Run.
  Status Start();
  // Receives until Stop, then drains, hands everything over and closes the
  // queue.
  void Run();
  void Stop();

 private:
  struct Watch;
  struct Conn;

  void handOver(agent::ReaderChunks& c);
  void add(agent::ReaderChunks& c, uint32_t sender, const char* p, size_t n);
  void dropOldest(agent::ReaderChunks& c);
  // Reads one UDP socket: a few rounds, or (stopping) until it is empty.
  void drainUDP(Watch& w, bool until_empty);
  void acceptAll(Watch& w);
  enum class Turn { kDrained, kMore, kClosed };
  Turn readConn(Conn& c, size_t budget);
  void feed(Conn& c, const char* p, size_t n);
  void closeConn(Conn* c);
  void serveReady();
  // Once a second: the UDP sockets' drop counters, TLS handshakes too slow.
  void sweep();
  void noteDrops(Watch& w, uint32_t drops);
  void pollDrops();
  int timeoutMs(bool paused) const;
  void drainAll();

  std::vector<InputSocket> sockets_;
  const AllowList& allow_;
  TLSContext* tls_;
  SenderTable& senders_;
  agent::DatagramQueue& queue_;
  agent::SayFn say_;

  agent::UniqueFd epoll_;
  agent::UniqueFd wake_;                         // eventfd written by Stop
  std::vector<std::unique_ptr<Watch>> watches_;  // the wake-up, the UDP and the listening sockets
  std::vector<std::unique_ptr<Conn>> conns_;     // index Conn::slot
  std::deque<Conn*> ready_;                      // connections with data left to read
  agent::ReaderChunks udp_, tcp_;
  std::unique_ptr<char[]> udp_buf_;  // kPerCall datagram buffers
  std::unique_ptr<char[]> tcp_buf_;  // one read of a connection
  int64_t now_ = 0;                  // Unix seconds of the current round
  SenderAddr last_addr_;             // the last UDP sender, and whether it may send
  bool last_allowed_ = false;
  bool last_known_ = false;
  std::chrono::steady_clock::time_point last_sweep_;
  bool stopping_ = false;
};

}  // namespace kestrovan::net
