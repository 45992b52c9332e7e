// The distribution's nginx in front of kestrovan, as users run them: nginx
// serves real HTTP requests on 127.0.0.1 and writes its access log in the
// text formats (`combined`, and `main` with the forwarded-for address) to a
// file that `tail` follows, or pushes JSON lines over syslog to `listen`.
// The stored figures are read back from the main database.
//
// nginx runs as a child process (support/nginx.h); these tests need
// /usr/sbin/nginx and fail, rather than skip, on a machine without it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/sqlite.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::Dial;
using testing::Nginx;
using testing::NginxInstalled;
using testing::RunKestrovan;
using testing::StartKestrovan;
using testing::TempDir;
using testing::WriteFile;
using Clock = std::chrono::steady_clock;

// The site nginx serves: two pages and two static resources.
void writeSite(const std::string& root) {
  std::filesystem::create_directories(root);
  WriteFile(root + "/index.html",
            "<!doctype html><title>shop</title><link rel=stylesheet href=/style.css>\n");
  WriteFile(root + "/about.html", "<!doctype html><title>about</title><p>about us</p>\n");
  WriteFile(root + "/style.css", "body { margin: 0; font-family: sans-serif; }\n");
  WriteFile(root + "/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x07'));
}

// nginx serving the site of writeSite on a free port (the only server,
// root of the site), with `http_body` (log formats, access_log lines) in
// its http block.
std::unique_ptr<Nginx> startNginx(const TempDir& dir, const std::string& http_body) {
  const std::string root = dir.File("html");
  writeSite(root);
  return Nginx::Start(dir, [&](int port) {
    return fmt::format(R"(  types {{ text/html html; text/css css; image/png png; }}
{body}
  server {{
    listen 127.0.0.1:{port} default_server;
    server_name _;
    root {root};
  }})",
                       fmt::arg("body", http_body), fmt::arg("port", port), fmt::arg("root", root));
  });
}

// ---- Requests ----

constexpr const char* kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) "
    "Version/17.1 Mobile/15E148 Safari/604.1";
constexpr const char* kBaidu =
    "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)";

// One request made to nginx, and how kestrovan must count it.
struct Hit {
  const char* method;
  const char* target;
  const char* ua;
  const char* xff;  // X-Forwarded-For header, "" for none
  int status;       // nginx's answer
  bool page;        // a page request, not a static resource
  bool spider;
};

// clang-format off
const Hit kHits[] = {
    {"GET",  "/",                    kChrome, "203.0.113.7, 10.0.0.1", 200, true,  false},
    {"GET",  "/about.html?from=mail", kIPhone, "",                     200, true,  false},
    {"GET",  "/style.css",           kChrome, "203.0.113.7",           200, false, false},
    {"GET",  "/logo.png",            kIPhone, "",                      200, false, false},
    {"GET",  "/no-such-page",        kChrome, "198.51.100.9",          404, true,  false},
    {"GET",  "/no-such-page?x=1",    kIPhone, "",                      404, true,  false},
    {"GET",  "/old/news.html",       kBaidu,  "",                      404, true,  true},
    {"GET",  "/",                    kBaidu,  "",                      200, true,  true},
    {"POST", "/index.html",          kChrome, "",                      405, true,  false},
};
// clang-format on

// The client address kestrovan must record for `h`: the first
// X-Forwarded-For entry when the log carries that header, else the peer.
std::string clientIP(const Hit& h, bool log_carries_xff) {
  const std::string_view xff = h.xff;
  if (!log_carries_xff || xff.empty()) return "127.0.0.1";
  return std::string(text::TrimSpace(xff.substr(0, xff.find(','))));
}

struct Response {
  int status = 0;
  int64_t body_bytes = 0;     // what nginx logs as $body_bytes_sent
  int64_t request_bytes = 0;  // what nginx logs as $request_length
};

// One HTTP/1.1 request on its own connection ("Connection: close", so the
// body is everything after the head). Fails the test when nginx does not answer.
Response request(int port, const std::string& host, const Hit& h) {
  Response resp;
  const int fd = Dial(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to nginx on port " << port;
    return resp;
  }
  const bool post = std::string_view(h.method) == "POST";
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: */*\r\n",
                                h.method, h.target, host, h.ua);
  if (*h.xff != '\0') req += fmt::format("X-Forwarded-For: {}\r\n", h.xff);
  // A POST without a body: nginx leaves a body it discards out of $request_length.
  if (post) req += "Content-Length: 0\r\n";
  req += "Connection: close\r\n\r\n";
  resp.request_bytes = static_cast<int64_t>(req.size());
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head_end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
    ADD_FAILURE() << "no HTTP answer from nginx for " << h.target << ": " << got;
    return resp;
  }
  resp.status = static_cast<int>(text::ParseInt64(got.substr(9, 3)).value_or(0));
  resp.body_bytes = static_cast<int64_t>(got.size() - head_end - 4);
  return resp;
}

// ---- Figures ----

// What the main database holds for one site, summed over its days (requests
// made around midnight may fall on two).
struct Figures {
  int64_t request = 0, page = 0, spider = 0, sent = 0, recv = 0;
  int64_t minute_request = 0, minute_404 = 0;  // the per-minute table agrees with the day
  std::map<int64_t, int64_t> status;           // status -> requests
  std::map<std::string, int64_t> missing;      // 404 path -> requests
  std::map<std::string, int64_t> spiders;      // crawler name -> requests
  std::set<std::string> ips;                   // client addresses seen

  bool operator==(const Figures&) const = default;

  // Adds one request as nginx answered it; `ip` is the address kestrovan
  // must take for the client; `with_length`: the log carries the request length.
  void Add(const Hit& h, const Response& r, const std::string& ip, bool with_length) {
    ++request;
    if (with_length) recv += r.request_bytes;
    ++minute_request;
    page += h.page;
    spider += h.spider;
    sent += r.body_bytes;
    ++status[r.status];
    if (r.status == 404) {
      ++minute_404;
      const std::string_view target = h.target;
      ++missing[std::string(target.substr(0, target.find('?')))];
    }
    if (h.spider) ++spiders["百度"];
    ips.insert(ip);
  }
};

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  os << fmt::format("request={} page={} spider={} sent={} recv={} minute_request={} minute_404={}",
                    f.request, f.page, f.spider, f.sent, f.recv, f.minute_request, f.minute_404);
  os << " status={";
  for (const auto& [k, v] : f.status) os << k << ":" << v << " ";
  os << "} missing={";
  for (const auto& [k, v] : f.missing) os << k << ":" << v << " ";
  os << "} spiders={";
  for (const auto& [k, v] : f.spiders) os << k << ":" << v << " ";
  os << "} ips={";
  for (const auto& ip : f.ips) os << ip << " ";
  return os << "}";
}

// Runs `sql` with the site name bound to its one parameter and hands each
// row to `row`. False when the query fails.
template <class Fn>
bool eachRow(store::Database& db, const std::string& sql, const std::string& site, Fn&& row) {
  auto q = db.Prepare(sql);
  if (!q || !q->Bind(site)) return false;
  for (;;) {
    auto more = q->Step();
    if (!more) return false;
    if (!*more) return true;
    row(*q);
  }
}

Figures stored(const std::string& db_path, const std::string& site) {
  Figures f;
  auto db = store::Database::Open(db_path);
  if (!db) return f;
  const std::string of_site = " JOIN site s ON s.id = t.site_id WHERE s.name = ?";
  eachRow(*db,
          "SELECT COALESCE(SUM(request),0), COALESCE(SUM(page_request),0), "
          "COALESCE(SUM(spider_request),0),"
          " COALESCE(SUM(sent_bytes),0), COALESCE(SUM(recv_bytes),0) FROM metric_day t" +
              of_site,
          site, [&](const store::Statement& q) {
            f.request = q.Int(0);
            f.page = q.Int(1);
            f.spider = q.Int(2);
            f.sent = q.Int(3);
            f.recv = q.Int(4);
          });
  eachRow(
      *db,
      "SELECT COALESCE(SUM(request),0), COALESCE(SUM(status_404),0) FROM metric_minute t" + of_site,
      site, [&](const store::Statement& q) {
        f.minute_request = q.Int(0);
        f.minute_404 = q.Int(1);
      });
  eachRow(*db, "SELECT status, SUM(count) FROM dim_status t" + of_site + " GROUP BY status", site,
          [&](const store::Statement& q) { f.status[q.Int(0)] = q.Int(1); });
  eachRow(*db, "SELECT path, SUM(count) FROM missing_path t" + of_site + " GROUP BY path", site,
          [&](const store::Statement& q) { f.missing[std::string(q.Text(0))] = q.Int(1); });
  eachRow(*db,
          "SELECT sp.name, SUM(t.total) FROM dim_spider t JOIN spider sp ON sp.id = t.spider_id"
          " JOIN site s ON s.id = t.site_id WHERE s.name = ? GROUP BY sp.name",
          site, [&](const store::Statement& q) { f.spiders[std::string(q.Text(0))] = q.Int(1); });
  eachRow(*db,
          "SELECT DISTINCT i.val FROM dim_ip t JOIN dict_ip i ON i.id = t.ip_id"
          " JOIN site s ON s.id = t.site_id WHERE s.name = ?",
          site, [&](const store::Statement& q) { f.ips.insert(std::string(q.Text(0))); });
  return f;
}

// Polls the database until the site's request total reaches `want` (the
// ingesting process flushes on its own timer) or a deadline passes.
void waitForRequests(const std::string& db, const std::string& site, int64_t want) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (stored(db, site).request < want && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// ---- Text formats, followed by `tail` ----

// The two ways users write nginx's text access log.
struct TextFormat {
  const char* name;
  const char* definition;  // log_format line, or "" for nginx's built-in
  bool carries_xff;        // the format ends with $http_x_forwarded_for
};

const TextFormat kTextFormats[] = {
    {"combined", "", false},
    {"main",
     R"(log_format main '$remote_addr - $remote_user [$time_local] "$request" '
                    '$status $body_bytes_sent "$http_referer" '
                    '"$http_user_agent" "$http_x_forwarded_for"';)",
     true},
};

// Sets TZ for this process and the programs it starts; restores it on exit.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// Local (date, hour, minute) keys of every second from `from` to `to`.
std::set<std::tuple<int64_t, int64_t, int64_t>> localMinutes(std::time_t from, std::time_t to) {
  std::set<std::tuple<int64_t, int64_t, int64_t>> keys;
  for (std::time_t t = from; t <= to; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    keys.emplace((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday, tm.tm_hour,
                 tm.tm_min);
  }
  return keys;
}

void PrintTo(const TextFormat& f, std::ostream* os) { *os << f.name; }

class NginxTextLog : public ::testing::TestWithParam<TextFormat> {};

// Requests of every kind end up counted once each, also across a log
// rotation done the usual way (rename, then SIGUSR1 makes nginx reopen).
TEST_P(NginxTextLog, TailCountsEveryRequest) {
  ASSERT_TRUE(NginxInstalled());
  const TextFormat& format = GetParam();
  // nginx writes its local time with the offset; kestrovan files each
  // request under its local day and minute.
  ScopedTZ tz("Asia/Shanghai");
  TempDir dir;
  const std::string log = dir.File("access.log");
  const std::string db = dir.File("data/main.db");
  auto nginx = startNginx(
      dir, fmt::format("  {}\n  access_log {} {};\n", format.definition, log, format.name));
  ASSERT_TRUE(nginx);

  auto tail =
      StartKestrovan({"tail", "-db", db, "-site", "shop", "-route=false", "-detail=false", log});
  ASSERT_TRUE(tail);
  ASSERT_TRUE(tail->WaitForOutput("跟踪 1 个日志文件")) << tail->Wait().err;

  Figures want;
  const std::time_t first = std::time(nullptr);
  auto send = [&](const Hit& h) {
    const Response r = request(nginx->port(), "www.shop.test", h);
    EXPECT_EQ(r.status, h.status) << h.method << " " << h.target;
    want.Add(h, r, clientIP(h, format.carries_xff), /*with_length=*/false);
  };
  const size_t half = std::size(kHits) / 2;
  for (size_t i = 0; i < half; ++i) send(kHits[i]);

  // The first half is stored while nginx runs, so the follower has the
  // first file open when it is rotated.
  waitForRequests(db, "shop", want.request);
  ASSERT_EQ(stored(db, "shop").request, want.request);
  std::filesystem::rename(log, log + ".1");
  ASSERT_TRUE(nginx->ReopenLogs());
  for (size_t i = half; i < std::size(kHits); ++i) send(kHits[i]);
  // Every request is in a log file once nginx has gone.
  EXPECT_EQ(nginx->Stop().exit_code, 0);
  const std::time_t last = std::time(nullptr);
  EXPECT_NE(testing::ReadFile(log).find(" +0800] \""), std::string::npos) << testing::ReadFile(log);

  waitForRequests(db, "shop", want.request);
  tail->Signal(SIGTERM);
  auto r = tail->Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("退出（位点已保存）"), std::string::npos) << r.out;
  EXPECT_EQ(stored(db, "shop"), want) << "tail: " << r.err << "\nlog:\n"
                                      << testing::ReadFile(log + ".1") << "new log:\n"
                                      << testing::ReadFile(log);

  // Each request is in the minute it was made in.
  {
    auto d = store::Database::Open(db);
    ASSERT_TRUE(d);
    auto q = d->Prepare("SELECT date, hour, minute FROM metric_minute");
    ASSERT_TRUE(q);
    const auto minutes = localMinutes(first, last);
    int rows = 0;
    for (auto more = q->Step(); more && *more; more = q->Step(), ++rows)
      EXPECT_TRUE(minutes.contains({q->Int(0), q->Int(1), q->Int(2)}))
          << q->Int(0) << " " << q->Int(1) << ":" << q->Int(2);
    EXPECT_GT(rows, 0);
  }

  // The saved position is the end of the new file: a restart reads nothing twice.
  auto offsets = nlohmann::json::parse(testing::ReadFile(dir.File("data/offsets.json")));
  EXPECT_EQ(offsets[log]["offset"], std::filesystem::file_size(log));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(offsets[log]["inode"], st.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Formats, NginxTextLog, ::testing::ValuesIn(kTextFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- JSON lines over syslog, received by `listen` ----

// One row of `kestrovan stats` output: the site's figures by heading.
std::vector<int64_t> statsRow(const std::string& out, const std::string& site) {
  std::vector<int64_t> row;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string_view line(out.data() + at, end - at);
    at = end + 1;
    if (line.rfind(site + " ", 0) != 0) continue;
    for (size_t p = site.size(); p < line.size();) {
      while (p < line.size() && line[p] == ' ') ++p;
      const size_t q = std::min(line.find(' ', p), line.size());
      if (q > p) row.push_back(text::ParseInt64(line.substr(p, q - p)).value_or(-1));
      p = q;
    }
  }
  return row;
}

// Requests to two virtual hosts become two sites, each with its own figures,
// the client address taken from X-Forwarded-For.
TEST(NginxSyslog, ListenRoutesByHost) {
  ASSERT_TRUE(NginxInstalled());
  TempDir dir;
  const std::string db = dir.File("main.db");
  const std::string sock = dir.File("kv.sock");
  auto listen = StartKestrovan({"listen", "-db", db, "-sock", sock});
  ASSERT_TRUE(listen);
  ASSERT_TRUE(listen->WaitForOutput("已就绪：nginx 可推送日志到 unix:" + sock))
      << listen->Wait().err;

  auto nginx =
      startNginx(dir, fmt::format("  {}\n  access_log syslog:server=unix:{},tag=nginx kv_json;\n",
                                  testing::kNginxJSONFormat, sock));
  ASSERT_TRUE(nginx);

  // The first requests go to one shop, the rest to the other; nginx
  // lower-cases the host and drops the port.
  std::map<std::string, Figures> want;
  for (size_t i = 0; i < std::size(kHits); ++i) {
    const Hit& h = kHits[i];
    const bool a = i < 5;
    const Response r = request(nginx->port(), a ? "shop-a.test" : "Shop-B.test:8080", h);
    EXPECT_EQ(r.status, h.status) << h.method << " " << h.target;
    want[a ? "shop-a.test" : "shop-b.test"].Add(h, r, clientIP(h, true), /*with_length=*/true);
  }
  // nginx has sent every line once it has gone; listen takes in what is
  // queued on its socket before it stops.
  const auto stopped = nginx->Stop();
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err.find("syslog"), std::string::npos) << stopped.err;

  listen->Signal(SIGTERM);
  auto r = listen->Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const int n = static_cast<int>(std::size(kHits));
  EXPECT_NE(r.out.find(fmt::format("退出：收到 {} 行（解析成功 {}，失败 0），站点数 2\n", n, n)),
            std::string::npos)
      << r.out;

  for (const auto& [site, figures] : want) EXPECT_EQ(stored(db, site), figures) << site;
  {
    auto d = store::Database::Open(db);
    ASSERT_TRUE(d);
    auto sites = d->QueryValue("SELECT COUNT(*) FROM site");
    ASSERT_TRUE(sites);
    EXPECT_EQ(std::get<int64_t>(*sites), 2);
  }

  // Detail storage is on by default: one row per request.
  int64_t details = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename();
    if (name.rfind("detail-", 0) != 0 || !name.ends_with(".db")) continue;
    auto d = store::Database::Open(e.path());
    ASSERT_TRUE(d);
    auto v = d->QueryValue("SELECT COUNT(*) FROM detail_access");
    ASSERT_TRUE(v && std::holds_alternative<int64_t>(*v));
    details += std::get<int64_t>(*v);
  }
  EXPECT_EQ(details, n);

  // `stats` prints each site's row of its day as stored.
  auto s = RunKestrovan({"stats", "-db", db});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  const size_t at = s.out.find("日期: ");
  ASSERT_NE(at, std::string::npos) << s.out;
  const int64_t date = text::ParseInt64(s.out.substr(at + 8, 8)).value_or(0);
  auto d = store::Database::Open(db);
  ASSERT_TRUE(d);
  for (const auto& [site, figures] : want) {
    std::vector<int64_t> day;
    eachRow(*d,
            "SELECT request, page_request, pv, spider_request, slow_count, sent_bytes, recv_bytes, "
            "unique_ip,"
            " unique_uv FROM metric_day t JOIN site s ON s.id = t.site_id WHERE s.name = ? AND "
            "t.date = " +
                std::to_string(date),
            site, [&](const store::Statement& q) {
              for (int i = 0; i < 9; ++i) day.push_back(q.Int(i));
            });
    EXPECT_EQ(statsRow(s.out, site), day) << s.out;
    ASSERT_EQ(day.size(), 9u);
    EXPECT_GT(day[0], 0);
  }
}

}  // namespace
}  // namespace kestrovan::cli
