// The request log: with KESTROVAN_API_LOG set to a non-empty value (read for
// every request), one line per /api/ request on standard error after its
// reply: method, path, the raw query without any login token, and the time
// the request took. Static files are never logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/http.h"

namespace kestrovan::api {

// Writes the line for `r` when the log is on and `r` is an API request.
void LogRequest(const Request& r, std::chrono::nanoseconds took);

// The request target's raw query text with every `token` parameter left out.
std::string QueryWithoutToken(std::string_view target);

// A duration as Go prints it: "35.2µs", "1.204ms", "2.5s", "1m30s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace kestrovan::api
