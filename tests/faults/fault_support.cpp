/*
 * Helpers shared by the fault tests: they set the time zone, build access-log lines stamped with a
 * given time, feed them to a log file or a datagram socket, and read results back from the SQLite
 * databases. Figures reads one day's request total from four tables so a test can check that a
 * killed or failing process left them in agreement, and WaitForDay polls it. QueryInt and
 * Integrity open without creating, so a missing database shows as -1 or an open error instead of a
 * new empty file. Today and Line go by local time, so tests call UseZone first. SeededRandom
 * prints its seed so a failing run can be repeated.
 */
#include "faults/fault_support.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "store/sqlite.h"

namespace kestrovan::faults {

void UseZone() {
  // tzset is needed so that localtime_r in this process picks up the new TZ.
  setenv("TZ", std::string(kZone).c_str(), 1);
  tzset();
}

int Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The date as a yyyymmdd integer, e.g. 30 Mar 2024 gives 20240330, the form the tables' date
  // columns are compared with.
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::string Line(std::time_t t, int64_t i, bool distinct) {
  static constexpr std::string_view kAgents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148 "
      "Safari/604.1",
      "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile "
      "Safari/537.36",
      "curl/8.4.0",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/17.2 "
      "Safari/605.1.15",
      "python-requests/2.31.0",
      "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
  };
  static constexpr int kStatus[] = {200, 200, 200, 304, 404, 200, 500, 200, 301, 200, 499};
  static constexpr std::string_view kPaths[] = {"/",           "/news/a",    "/static/app.js",
                                                "/img/x.png",  "/docs/",     "/api/v1/items",
                                                "/about.html", "/search?q=x"};
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[40];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0800", &tm);
  // With distinct, each index gets its own path, e.g. i=4321 gives /only/4/page-4321; otherwise
  // the paths cycle through eight values.
  const std::string path = distinct ? fmt::format("/only/{}/page-{}", i / 1000, i)
                                    : std::string(kPaths[i % std::size(kPaths)]);
  const std::string ip = distinct ? fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255)
                                  : fmt::format("192.0.2.{}", i % 37);
  // Status, size and agent are chosen by i modulo each table's length, so a line depends only on
  // its time, index and distinct flag.
  return fmt::format("{} - - [{}] \"GET {} HTTP/1.1\" {} {} \"-\" \"{}\"\n", ip, when, path,
                     kStatus[i % std::size(kStatus)], 100 + i % 900,
                     kAgents[i % std::size(kAgents)]);
}

bool Append(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write with no retry: a short write returns false. O_APPEND keeps each batch at the end of
  // the file.
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

int64_t SendLines(const std::string& sock, int64_t first, int64_t n, bool distinct) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  int64_t sent = 0;
  for (int64_t i = first; i < first + n; ++i) {
    const std::string line = Line(std::time(nullptr), i, distinct);
    ssize_t r;
    do {
      // size() - 1 drops the trailing newline, so each datagram carries one line without its
      // terminator.
      r = ::sendto(fd, line.data(), line.size() - 1, 0, reinterpret_cast<const sockaddr*>(&addr),
                   sizeof addr);
    } while (r < 0 && (errno == EINTR || errno == EAGAIN));
    // Any other error stops sending; the result counts only datagrams the socket accepted.
    if (r < 0) break;
    ++sent;
  }
  ::close(fd);
  return sent;
}

int64_t QueryInt(const std::string& db, const std::string& sql) {
  store::OpenOptions o;
  o.create = false;
  auto d = store::Database::Open(db, o);
  if (!d) return -1;
  auto v = d->QueryValue(sql);
  if (!v) return -1;
  // A NULL result, such as SUM over no rows, reads as 0; -1 means the open or query failed or the
  // value was not an integer.
  if (std::holds_alternative<std::monostate>(*v)) return 0;
  if (!std::holds_alternative<int64_t>(*v)) return -1;
  return std::get<int64_t>(*v);
}

std::string Integrity(const std::string& db) {
  store::OpenOptions o;
  o.create = false;
  auto d = store::Database::Open(db, o);
  if (!d) return "open: " + d.error().message;
  auto v = d->QueryValue("PRAGMA integrity_check");
  if (!v) return "integrity_check: " + v.error().message;
  if (!std::holds_alternative<std::string>(*v)) return "integrity_check: no text";
  return std::get<std::string>(*v);
}

DayFigures Figures(const std::string& db, int date) {
  DayFigures f;
  // With no file yet, the default figures are returned instead of the -1 each query would give.
  if (::access(db.c_str(), F_OK) != 0) return f;  // not created yet
  f.day = QueryInt(
      db, fmt::format("SELECT COALESCE(SUM(request), 0) FROM metric_day WHERE date = {}", date));
  f.minutes =
      QueryInt(db, fmt::format("SELECT SUM(request) FROM metric_minute WHERE date = {}", date));
  f.status = QueryInt(db, fmt::format("SELECT SUM(count) FROM dim_status WHERE date = {}", date));
  f.uris = QueryInt(db, fmt::format("SELECT SUM(request) FROM dim_uri WHERE date = {}", date));
  return f;
}

std::string ToString(const DayFigures& f) {
  return fmt::format("day {} minutes {} status {} uris {}", f.day, f.minutes, f.status, f.uris);
}

int64_t WaitForDay(const std::string& db, int date, int64_t want,
                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int64_t got = Figures(db, date).day;
  while (got != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = Figures(db, date).day;
  }
  return got;
}

int64_t LinesIn(const std::string& path, int64_t bytes) {
  std::ifstream in(path, std::ios::binary);
  int64_t lines = 0;
  char buf[1 << 16];
  // Counts newlines in the first `bytes` bytes, 64 KiB at a time; a line cut off by the limit is
  // not counted, e.g. bytes covering 2.5 lines gives 2.
  while (bytes > 0 && in) {
    in.read(buf, std::min<int64_t>(bytes, sizeof buf));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    for (std::streamsize k = 0; k < n; ++k) lines += buf[k] == '\n';
    bytes -= n;
  }
  return lines;
}

int64_t SavedOffset(const std::string& offsets_file, const std::string& log) {
  std::ifstream in(offsets_file, std::ios::binary);
  if (!in) return 0;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = nlohmann::json::parse(text, nullptr, false);
  // A missing file, invalid JSON or no entry for the log all read as offset 0, the start of the
  // file.
  if (j.is_discarded() || !j.contains(log)) return 0;
  return j[log].value("offset", int64_t{0});
}

std::mt19937_64 SeededRandom() {
  uint64_t seed = std::random_device{}();
  // KV_FAULT_SEED replaces the random-device seed so a failing run can be repeated.
  if (const char* s = std::getenv("KV_FAULT_SEED")) seed = std::strtoull(s, nullptr, 10);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::printf("random seed %llu (set KV_FAULT_SEED to repeat)\n",
              static_cast<unsigned long long>(seed));
  return std::mt19937_64(seed);
}

int64_t Between(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  // Both bounds are inclusive.
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

}  // namespace kestrovan::faults
