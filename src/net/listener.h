// The network input of `listen`: syslog over UDP (nginx's `access_log
// syslog:server=HOST:PORT`), and over TCP and TLS (rsyslog, syslog-ng,
// Vector forwarding), received into one sink (the agent), with what each
// sender sent counted (senders.h) and stored in the main database.
//
// Threads: one receiving thread (receiver.h) moves messages off the sockets
// into a bounded queue of chunks (agent/datagram_queue.h); worker threads
// (the number of processors, at least 2, at most 8) split each message into
// lines, parse them (parse::ParseLine: the syslog header comes off there),
// count each sender's lines, and hand the parsed lines to the sink in
// batches (ParsedSink::IngestParsed: one call per batch, not per line); a
// flusher thread flushes the sink every FlushInterval and stores the
// senders' counts after each flush.
//
// A message of several lines (separated by '\n') gives each line of at
// least 2 bytes, as a unix-socket datagram does.
//
// Stop: when `stop` fires, the receiver drains its sockets and connections
// and hands everything over, the workers end once the queue is empty, the
// flusher ends, and the final Flush and save run, so no line received before
// the stop is left out.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "agent/notice.h"
#include "agent/parsed_line.h"
#include "agent/stop_signal.h"
#include "base/error.h"
#include "net/address.h"
#include "net/senders.h"
#include "net/tls.h"

namespace kestrovan::net {

// Receive buffer asked for each UDP socket: a few hundred thousand typical
// lines (the kernel charges each datagram's whole buffer, about 1-2 KiB for
// a line of 400 bytes), time for the workers to catch up after a stall.
inline constexpr int kWantedUDPBuffer = 32 << 20;

struct NetOptions {
  std::vector<Endpoint> udp{};  // UDP addresses
  std::vector<Endpoint> tcp{};  // plain TCP addresses
  std::vector<Endpoint> tls{};  // TCP addresses speaking TLS (needs tls_files)
  TLSFiles tls_files{};         // certificate, key, and CA (set: client certificates required)
  // Who may send; empty: everyone (CheckExposure says when that is refused).
  AllowList allow{};
  std::string parse_mode = "auto";  // as parse::LineFormatOf reads it
  int workers = 0;                  // 0: the number of processors, at least 2, at most 8
  size_t queue_bytes = 0;           // bound of the received messages waiting; 0: 64 MiB
  int udp_buffer = 0;               // receive buffer per UDP socket, bytes; 0: kWantedUDPBuffer
  // Run the timed flush (off when another source of the same sink, the
  // unix socket's listener, runs it already); the final flush always runs.
  bool timed_flush = true;
  // The main database the senders' counts are added to; empty: not stored.
  std::string db{};
  agent::SayFn
      say{};  // notices (refused senders, failed flushes and saves); called from any thread
};

// One bound socket, as the ready callback reports it.
struct BoundInput {
  Transport transport;
  Endpoint local;  // the address bound (with the port the system chose for port 0)
  int buffer = 0;  // UDP: the receive buffer the socket got, bytes
  int wanted = 0;  // UDP: the receive buffer asked for
};

using NetReadyFn = std::function<void(std::span<const BoundInput> inputs)>;

// Refuses a set-up that would let anyone who can reach the machine write
// its figures: an address that is not loopback needs an allow list, except
// a TLS address whose clients must present a certificate. The error says
// which address and what to do.
Status CheckExposure(const NetOptions& options);

// Binds every address (errors name it), calls `ready`, then receives into
// `sink` until `stop` fires; counts go to `senders` (which the caller may
// read meanwhile). Returns after every thread has ended, with the result of
// the final Flush. Runs on the caller's thread; `sink`, `senders` and `stop`
// must outlive the call.
Status Listen(agent::ParsedSink& sink, const NetOptions& options, SenderTable& senders,
              const NetReadyFn& ready, const agent::StopSignal& stop);

}  // namespace kestrovan::net
