#include "daemon/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace kestrovan::daemon {
namespace {

// A status is one line: a newline would start another assignment.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

void send(const std::string& message) {
  // unset_environment 0: children started later (none today) may notify too.
  (void)sd_notify(0, message.c_str());
}

}  // namespace

void NotifyReady(std::string_view status) { send("READY=1\nSTATUS=" + oneLine(status)); }

void NotifyStopping() { send("STOPPING=1"); }

void NotifyStatus(std::string_view status) { send("STATUS=" + oneLine(status)); }

}  // namespace kestrovan::daemon
