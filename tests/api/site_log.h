// A small fixed access log for the site endpoint tests: two sites over a few
// days around a month boundary, with pages, a static file, a crawler, 404s,
// slow requests, a POST with a request body, and URIs holding % and _.
//
// Times are written in UTC (+0000) and the tests run with TZ=UTC, so every
// date and hour below is also the stored local date and hour. The figures the
// tests expect are counted from these lines (see the comments) or read back
// from the database with statements of their own.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrovan::api::testlog {

inline constexpr std::string_view kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr std::string_view kFirefox =
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
inline constexpr std::string_view kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.2 Mobile/15E148 Safari/604.1";
inline constexpr std::string_view kGooglebot =
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

// One line: address, [time +0000], "METHOD uri HTTP/1.1", status, body bytes,
// "referer", "user agent", real IP (none), seconds taken, request bytes, an
// unread field, content encoding.
inline std::string Line(std::string_view ip, std::string_view time, std::string_view method,
                        std::string_view uri, int status, int bytes, std::string_view referer,
                        std::string_view ua, double take, int req_bytes = 200) {
  return fmt::format("{} - - [{} +0000] \"{} {} HTTP/1.1\" {} {} \"{}\" \"{}\" - {:.3f} {} - -\n",
                     ip, time, method, uri, status, bytes, referer.empty() ? "-" : referer, ua,
                     take, req_bytes);
}

// Site "alpha". Today in the tests is 2026-03-07 (clock 15:00:00 UTC).
inline std::string AlphaLog() {
  std::string s;
  // 2026-02-28: two page views (the week before the 7 days ending today).
  s += Line("1.1.1.1", "28/Feb/2026:09:00:00", "GET", "/index.html", 200, 1000, "", kChrome, 0.1);
  s += Line("4.4.4.4", "28/Feb/2026:09:10:00", "GET", "/index.html", 200, 1000, "", kChrome, 0.1);
  // 2026-03-01: one.
  s += Line("1.1.1.1", "01/Mar/2026:08:00:00", "GET", "/about.html", 200, 800, "", kChrome, 0.2);
  // 2026-03-05: one.
  s += Line("5.5.5.5", "05/Mar/2026:10:00:00", "GET", "/index.html", 200, 1000, "", kIPhone, 0.1);
  // 2026-03-06 (yesterday): minutes 10:00, 10:02, 10:05, 11:31 and 16:00.
  s += Line("1.1.1.1", "06/Mar/2026:10:00:20", "GET", "/index.html", 200, 1000, "", kChrome, 0.1);
  s += Line("1.1.1.1", "06/Mar/2026:10:02:00", "GET", "/about.html", 200, 800, "", kChrome, 0.2);
  s += Line("2.2.2.2", "06/Mar/2026:10:05:00", "GET", "/index.html", 200, 1000, "", kIPhone, 0.3);
  s += Line("66.249.66.1", "06/Mar/2026:11:31:00", "GET", "/robots.txt", 200, 50, "", kGooglebot,
            0.01);
  s += Line("1.1.1.1", "06/Mar/2026:16:00:00", "GET", "/index.html", 200, 1000, "", kChrome, 0.1);
  // 2026-03-07 (today): 15 requests in minutes 10:00 (2), 10:01, 10:05 (2),
  // 11:30 (3), 11:31, 12:00 (2), 12:01, 12:02, 13:00 (2).
  s += Line("1.1.1.1", "07/Mar/2026:10:00:10", "GET", "/index.html", 200, 1000, "", kChrome, 0.1);
  s += Line("1.1.1.1", "07/Mar/2026:10:00:40", "GET", "/style.css", 200, 500,
            "https://alpha.example/index.html", kChrome, 0.01);
  s += Line("1.1.1.1", "07/Mar/2026:10:01:05", "GET", "/about.html", 200, 800,
            "https://www.google.com/", kChrome, 0.2);
  s += Line("2.2.2.2", "07/Mar/2026:10:05:00", "GET", "/index.html", 200, 1000, "", kIPhone, 1.5);
  s += Line("2.2.2.2", "07/Mar/2026:10:05:30", "POST", "/api/form", 500, 50, "", kIPhone, 2.0, 400);
  s += Line("66.249.66.1", "07/Mar/2026:11:30:00", "GET", "/robots.txt", 200, 50, "", kGooglebot,
            0.01);
  s += Line("66.249.66.1", "07/Mar/2026:11:30:20", "GET", "/robots.txt", 200, 50, "", kGooglebot,
            0.01);
  s += Line("66.249.66.1", "07/Mar/2026:11:30:40", "GET", "/robots.txt", 200, 50, "", kGooglebot,
            0.01);
  s += Line("66.249.66.1", "07/Mar/2026:11:31:00", "GET", "/old-page.html", 404, 100, "",
            kGooglebot, 0.01);
  s +=
      Line("3.3.3.3", "07/Mar/2026:12:00:00", "GET", "/old-page.html", 404, 100, "", kChrome, 0.02);
  s += Line("3.3.3.3", "07/Mar/2026:12:00:30", "GET", "/search?q=100%_off", 200, 300, "", kChrome,
            0.3);
  s += Line("3.3.3.3", "07/Mar/2026:12:01:00", "GET", "/search?q=abc", 200, 300, "", kChrome, 0.3);
  s += Line("3.3.3.3", "07/Mar/2026:12:02:00", "GET", "/ABC/Page.html", 200, 300, "", kChrome, 0.3);
  s += Line("1.1.1.1", "07/Mar/2026:13:00:00", "GET", "/index.html", 200, 1000, "", kChrome, 0.1);
  s += Line("7.7.7.7", "07/Mar/2026:13:00:30", "GET", "/index.html", 200, 1000, "", kFirefox, 0.1);
  return s;
}

// Site "beta": three page views on 2026-03-06 and -07.
inline std::string BetaLog() {
  std::string s;
  s += Line("8.8.8.8", "06/Mar/2026:10:02:00", "GET", "/home.html", 200, 2000, "", kChrome, 0.5);
  s += Line("8.8.8.8", "07/Mar/2026:09:00:00", "GET", "/home.html", 200, 2000, "", kChrome, 0.5);
  s += Line("9.9.9.9", "07/Mar/2026:10:00:00", "GET", "/home.html", 200, 2000, "", kIPhone, 0.5);
  return s;
}

// Site "berlin", replayed with TZ=Europe/Berlin: requests around both clock
// changes of 2026 (29 March 02:00 CET -> 03:00 CEST, 25 October 03:00 CEST ->
// 02:00 CET). Local dates and hours in the comments.
inline std::string BerlinLog() {
  std::string s;
  const auto page = [&](std::string_view utc_time) {
    s += Line("1.1.1.1", utc_time, "GET", "/index.html", 200, 1000, "", kChrome, 0.1);
  };
  page("28/Mar/2026:22:30:00");  // 2026-03-28 23:30 CET
  page("28/Mar/2026:23:30:00");  // 2026-03-29 00:30 CET
  page("29/Mar/2026:00:30:00");  // 2026-03-29 01:30 CET
  page("29/Mar/2026:01:30:00");  // 2026-03-29 03:30 CEST (02:xx does not exist)
  page("29/Mar/2026:22:30:00");  // 2026-03-30 00:30 CEST
  page("24/Oct/2026:22:30:00");  // 2026-10-25 00:30 CEST
  page("25/Oct/2026:00:30:00");  // 2026-10-25 02:30 CEST
  page("25/Oct/2026:01:30:00");  // 2026-10-25 02:30 CET (the repeated hour)
  page("25/Oct/2026:22:30:00");  // 2026-10-25 23:30 CET
  return s;
}

}  // namespace kestrovan::api::testlog
