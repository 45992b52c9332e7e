// A unix datagram socket with a deep receive queue.
//
// The kernel keeps at most net.unix.max_dgram_qlen datagrams waiting on a
// unix datagram socket (10 by default), and it copies that value into the
// socket when the socket is created: changing the setting later changes
// nothing for a socket that exists. nginx sends its log lines without
// waiting and drops a line when the receiver's queue is full, so with the
// default a listener that is not scheduled for a few milliseconds loses
// lines. When the process may write the setting (root), the socket is made
// while the setting is raised to the wanted depth, and the value before is
// put back at once: the system keeps its own setting, this socket gets the
// deep queue. The few microseconds in between also give a deep queue to
// sockets other programs happen to create then; a deeper queue costs them
// nothing (the datagrams waiting are charged to their senders' buffers).
//
// Processes of this program that make such sockets at the same time take
// turns (an exclusive flock on the setting's file): otherwise one could put
// back the shallow value just before the other creates its socket.
#pragma once

#include <string>

#include "agent/unique_fd.h"
#include "base/error.h"

namespace kestrovan::agent {

// The kernel setting the depth is taken from.
inline constexpr const char* kDatagramQueueSetting = "/proc/sys/net/unix/max_dgram_qlen";
// The depth asked for: room for the lines two dozen nginx workers can have
// in flight at once (each can have about 160 JSON lines of 400 bytes queued
// before its own send buffer, 208 KiB by default, is full).
inline constexpr int kWantedDatagramQueue = 4096;

struct DatagramQueueDepth {
  int system = 0;       // the setting as found (0: could not be read)
  int socket = 0;       // the depth the socket got (0: unknown)
  bool raised = false;  // the setting was raised for the socket
  // The setting could not be put back to `system` after the raise: it is
  // left at the wanted depth.
  bool left_raised = false;
};

// Creates an unbound unix datagram socket (close-on-exec) whose receive queue
// holds at least `wanted` datagrams when the setting at `setting` can be
// written, and reports the depth it got in `depth`. A setting that cannot be
// read or written is not an error: the socket gets the system's depth. Only
// a failure to create the socket is returned.
Result<UniqueFd> NewDatagramSocket(int wanted, DatagramQueueDepth& depth,
                                   const std::string& setting = kDatagramQueueSetting);

// The command that gives every new unix datagram socket a queue of `depth`.
std::string DatagramQueueCommand(int depth);

}  // namespace kestrovan::agent
