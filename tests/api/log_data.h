// Test data for the detail endpoints: access-log lines written from fields,
// a time-zone scope, and a real `kestrovan replay -detail` of such a log.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::testing {

// Sets TZ for this process while alive (and restores it), so that local
// dates and times in the test agree with those of the processes it starts.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// One request as the text log format writes it.
struct LogEntry {
  int64_t ts = 0;  // Unix seconds
  std::string ip = "1.2.3.4";
  std::string method = "GET";
  std::string uri = "/";
  int status = 200;
  int64_t bytes = 100;
  std::string referer;  // empty: none
  std::string ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0 Safari/537.36";
  double take = 0.01;  // seconds
  int64_t req_bytes = 50;
};

// A quoted field of the text format: backslash escapes quotes and itself.
inline std::string QuoteField(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The line: address, the time as bracketed Unix seconds, request, status,
// bytes, referer, user agent, real address, request time, request length.
inline std::string CombinedLine(const LogEntry& l) {
  return fmt::format("{} [{}] {} {} {} {} {} {} {:.3f} {}", l.ip, l.ts,
                     QuoteField(l.method + " " + l.uri + " HTTP/1.1"), l.status, l.bytes,
                     QuoteField(l.referer.empty() ? "-" : l.referer), QuoteField(l.ua), l.ip,
                     l.take, l.req_bytes);
}

inline std::string LogText(const std::vector<LogEntry>& lines) {
  std::string out;
  for (const LogEntry& l : lines) out += CombinedLine(l) + "\n";
  return out;
}

// Writes the lines to <dir>/<name> and replays them into `db` with detail
// rows in `detail_dir`, as site `site`, in time zone `tz`. Fails the test
// when the replay fails.
inline void ReplayDetail(const TempDir& dir, const std::string& name,
                         const std::vector<LogEntry>& lines, const std::string& db,
                         const std::string& detail_dir, const std::string& tz,
                         const std::string& site = "default") {
  const std::string log = dir.File(name);
  WriteFile(log, LogText(lines));
  auto r =
      RunKestrovan({"replay", "-db", db, "-detail", "-detail-dir", detail_dir, "-site", site, log},
                   {"TZ=" + tz});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// User agents of the fixed day.
inline const std::string kChromeUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";
inline const std::string kIPhoneUA =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.0 Mobile/15E148 Safari/604.1";
inline const std::string kGooglebotUA =
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
inline const std::string kBingbotUA =
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)";

// 2025-03-07 10:00:00 in Asia/Shanghai (UTC+8), and the server's clock of
// the fixed day's tests, 14:05:09 of the same day.
inline constexpr int64_t kDayBase = 1741312800;
inline constexpr int64_t kDayNow = 1741327509;
inline const std::string kShanghai = "Asia/Shanghai";

// The fixed day of site "main": eleven requests, one per ten seconds except
// two in the same second, covering every filter of the search.
inline std::vector<LogEntry> FixedDay() {
  auto at = [](int64_t off, std::string ip, std::string method, std::string uri, int status,
               std::string ua, double take) {
    LogEntry l;
    l.ts = kDayBase + off;
    l.ip = std::move(ip);
    l.method = std::move(method);
    l.uri = std::move(uri);
    l.status = status;
    l.ua = std::move(ua);
    l.take = take;
    return l;
  };
  std::vector<LogEntry> v = {
      at(0, "10.0.3.4", "GET", "/user/Login.php", 200, kChromeUA, 0.120),
      at(10, "110.0.3.4", "GET", "/index.html", 200, kIPhoneUA, 0.030),
      at(20, "10.0.3.4", "POST", "/api/submit?x=1", 404, kChromeUA, 0.050),
      at(30, "66.249.66.1", "GET", "/news/1.html", 200, kGooglebotUA, 0.020),
      at(40, "10.0.9.9", "GET", "/static/app.css", 200, kChromeUA, 0.005),
      at(50, "10.0.9.9", "GET", "/slow/report", 500, kChromeUA, 3.5),
      at(60, "10.0.9.9", "GET", "/tie/first", 200, kChromeUA, 0.010),
      at(60, "10.0.9.9", "GET", "/tie/second", 200, kChromeUA, 0.010),
      at(70, "10.1.1.1", "GET", "/no-agent", 200, "-", 0.010),
      at(80, "40.77.167.1", "GET", "/news/2.html", 200, kBingbotUA, 0.010),
      at(90, "10.0.3.5", "GET", "/ref", 200, kChromeUA, 0.010),
  };
  v.back().referer = "https://example.com/a";
  return v;
}

}  // namespace kestrovan::testing
