// User-agent classifier: reduces a user agent to a device class, a browser
// name and an operating-system name from three fixed keyword tables.
#pragma once

#include <string_view>

namespace kestrovan::ua {

// The three views point at static texts; they stay valid for the program's life.
struct Class {
  std::string_view device;   // "pc", "mobile" or "other"
  std::string_view browser;  // browser name or "unknown"
  std::string_view os;       // OS name or "other"
};

// Pure and thread-safe; ("other", "unknown", "other") for an empty agent or
// "-". Device is "mobile" when the lower-cased agent contains any mobile
// keyword, else "pc"; Browser and OS are the first table row whose keyword it
// contains. One pass over the text, no allocation.
Class Parse(std::string_view user_agent);

// The same classification done the plain way (lower-cased copy, one search per
// keyword); slower. For tests and benchmarks that check Parse against it.
Class ParsePlain(std::string_view user_agent);

inline bool operator==(const Class& a, const Class& b) {
  return a.device == b.device && a.browser == b.browser && a.os == b.os;
}

}  // namespace kestrovan::ua
