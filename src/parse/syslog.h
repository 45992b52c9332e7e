// Syslog headers: what a web server or a syslog daemon puts in front of the
// log line it forwards. nginx's `access_log syslog:...` writes RFC 3164
// ("<190>Dec 18 00:15:00 web1 nginx: <line>"); rsyslog, syslog-ng and Vector
// forward RFC 3164 or RFC 5424 ("<190>1 2026-12-18T00:15:00Z web1 nginx - -
// - <line>"); files a syslog daemon wrote carry the same headers without the
// priority ("Dec 18 00:15:00 web1 nginx: <line>"). Every input (the unix
// socket, UDP, TCP, files) takes the header off with SplitSyslog and parses
// the line behind it as it would parse the line alone.
//
// The header's own time and host are the sender's, not the request's: the
// request's time comes from the line. Only the tag is kept (the record's
// source), so that lines from several programs stay apart.
//
// Threads: pure functions on the caller's text; nothing is shared.
#pragma once

#include <string_view>

namespace kestrovan::parse {

// A syslog message split into its header fields and the message behind
// them. Every view points into the text given to SplitSyslog.
struct SyslogMessage {
  int priority = -1;          // PRI (0..191); -1 when the header has none
  int version = 0;            // 1 for RFC 5424; 0 for RFC 3164 and headers without PRI
  std::string_view hostname;  // empty when absent or nil ("-")
  // RFC 3164 TAG without its "[pid]" and colon, or RFC 5424 APP-NAME; empty
  // when absent or nil.
  std::string_view tag;
  std::string_view msg;  // the message: the log line, possibly with white space around it
};

// Longest tag taken as one (RFC 3164 allows 32 characters; some senders
// write longer ones): a longer word before a colon is part of the message.
inline constexpr size_t kMaxSyslogTag = 64;

// Splits the syslog header off `line`: true when the line starts with one,
// with `out` filled; false (and `out` reset) otherwise. Recognised:
//   <PRI>VERSION SP TIMESTAMP SP HOSTNAME SP APP-NAME SP PROCID SP MSGID SP
//       STRUCTURED-DATA [SP MSG]                                  (RFC 5424)
//   <PRI>[TIMESTAMP SP [HOSTNAME SP]][TAG[\[PID\]]: ]MSG           (RFC 3164)
//   TIMESTAMP SP [HOSTNAME SP]TAG[\[PID\]]: MSG           (no PRI: syslog files)
// where an RFC 3164 TIMESTAMP is "Mmm dd hh:mm:ss" (day padded with a
// space or a zero) or an RFC 3339 time (rsyslog's forwarding format). A
// word ending in ':' right after the timestamp is the tag (nginx's
// "nohostname"). Without a PRI a tag is required, so that a line merely
// starting with a date is not cut. A 5424 message's byte-order mark is
// dropped. Never reads outside `line`; never fails on hostile input.
bool SplitSyslog(std::string_view line, SyslogMessage& out);

}  // namespace kestrovan::parse
