// The request log (see request_log.h).
#include "api/request_log.h"

#include <cstdio>
#include <cstdlib>

namespace kestrovan::api {

void LogRequest(const Request& r, std::chrono::nanoseconds took) {
  if (!r.path.starts_with("/api/")) return;
  const char* env = std::getenv("KESTROVAN_API_LOG");
  if (env == nullptr || *env == 0) return;
  const std::string line =
      r.method + " " + r.path + " " + QueryWithoutToken(r.target) + " " + DurationText(took) + "\n";
  std::fputs(line.c_str(), stderr);
}

std::string QueryWithoutToken(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  const std::string_view raw = target.substr(q + 1);
  std::string out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t end = raw.find('&', pos);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view pair = raw.substr(pos, end - pos);
    pos = end + 1;
    // The key as the library reads it for the handlers (pieces around '='
    // trimmed, empty ones skipped: "=token=x" is a token too), so no
    // spelling of a token parameter reaches the log.
    if (ParseQueryText(pair).contains("token")) continue;
    if (!out.empty()) out += '&';
    out += pair;
  }
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // "<int>.<frac>" with trailing zeros of the fraction dropped.
  auto frac = [](uint64_t v, int digits) {
    uint64_t scale = 1;
    for (int i = 0; i < digits; i++) scale *= 10;
    std::string out = std::to_string(v / scale);
    uint64_t f = v % scale;
    if (f != 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(f));
      std::string fs = buf;
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      out += "." + fs;
    }
    return out;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 3) + "µs";
  if (u < 1000000000) return sign + frac(u, 6) + "ms";
  std::string out = sign;
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  if (mins >= 60) {
    out += std::to_string(mins / 60) + "h";
    mins %= 60;
    out += std::to_string(mins) + "m";
  } else if (mins > 0) {
    out += std::to_string(mins) + "m";
  }
  out += frac(secs_ns, 9) + "s";
  return out;
}

}  // namespace kestrovan::api
