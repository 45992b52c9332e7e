// Telling the service manager how a long-running command is doing
// (sd_notify of libsystemd), so that units of Type=notify are "started" only
// once the command serves, and "stopping" as soon as it begins to close.
//
// Outside systemd (no NOTIFY_SOCKET in the environment) every call is a
// cheap no-op, and a message that cannot be sent is dropped: readiness is
// a courtesy to the manager, never a reason to fail.
//
// Threads: any thread may call; each call is one datagram.
#pragma once

#include <string_view>

namespace kestrovan::daemon {

// The command is ready: it listens, or follows its files (READY=1), with a
// one-line status for `systemctl status`.
void NotifyReady(std::string_view status);

// The command is closing (STOPPING=1): the manager waits for the exit
// instead of counting the stop time from the signal.
void NotifyStopping();

// A new one-line status (STATUS=...).
void NotifyStatus(std::string_view status);

}  // namespace kestrovan::daemon
