// User-agent classifier: reduces a user agent to a device class, a browser
// name and an operating-system name from three fixed keyword tables.
#pragma once

#include <string_view>

namespace kestrovan::ua {

// The three views point at static texts; they stay valid for the program's life.
struct Class {
  std::string_view Device;   // "pc", "mobile" or "other"
  std::string_view Browser;  // browser name or "unknown"
  std::string_view OS;       // OS name or "other"
};

// Pure; ("other", "unknown", "other") for an empty agent or "-".
Class Parse(std::string_view user_agent);

}  // namespace kestrovan::ua
