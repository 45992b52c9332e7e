// StreamFramer: cuts the byte stream of one TCP (or TLS) connection into
// syslog messages, as RFC 6587 describes the two framings senders use:
//   - octet counting: "LEN SP MSG", LEN the message's length in decimal
//     (rsyslog's TCP_Framing="octet-counted", syslog-ng's syslog() driver,
//     Vector's syslog sink);
//   - non-transparent framing: the message ended by a newline (rsyslog's
//     default, netcat).
// Each message is framed on its own: a frame that starts with a digit
// followed, after at most nine more digits, by a space is octet-counted;
// anything else runs to the next newline. Between frames, stray newlines,
// carriage returns and NUL bytes are skipped; a newline frame loses a
// carriage return before its newline.
//
// A message longer than the framer's limit is not kept: it is skipped to
// its end and counted (Oversized), and framing goes on after it.
//
// Copies: a message that lies whole in the bytes fed is handed out as a view
// of them; only a message split across two reads is gathered in the
// framer's buffer, which keeps its capacity. A view handed to `emit` lives
// until `emit` returns.
//
// Threads: one framer per connection, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <absl/functional/function_ref.h>

namespace kestrovan::net {

// Longest message kept (as the unix socket's and UDP's datagram buffer).
inline constexpr size_t kMaxMessage = 262144;

class StreamFramer {
 public:
  using Emit = absl::FunctionRef<void(std::string_view message)>;

  explicit StreamFramer(size_t max_message = kMaxMessage) : max_(max_message) {}

  // Takes the next bytes of the stream; hands every message they complete
  // to `emit`, in order.
  void Feed(std::string_view data, Emit emit);
  // The stream has ended: a newline-framed message without its newline is
  // handed to `emit`. Returns true when an octet-counted message was cut
  // short (its bytes are dropped). The framer is then ready for a new stream.
  bool Finish(Emit emit);

  // Messages skipped for their length so far.
  int64_t Oversized() const { return oversized_; }

 private:
  enum class State { kStart, kCount, kOctets, kLine, kSkipOctets, kSkipLine };

  void emitLine(std::string_view tail, Emit emit);

  const size_t max_;
  State state_ = State::kStart;
  size_t want_ = 0;  // kCount: the length read so far; kOctets, kSkipOctets: bytes still to come
  std::string pending_;  // the part of a message received in earlier reads
  int64_t oversized_ = 0;
};

}  // namespace kestrovan::net
