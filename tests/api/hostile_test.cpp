// Hostile requests against the real server: path traversal in its many
// spellings, oversized request parts, slow clients, SQL in search
// parameters, password guessing, and cross-site posts. After each kind of
// attack the server must still answer an ordinary request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "api/request_log.h"
#include "api_fixture.h"
#include "raw_http.h"
#include "support/db_query.h"

namespace kestrovan::testing {
namespace {

using namespace std::chrono_literals;

// The first column of every row of `sql` as text.
std::vector<std::string> QueryStrings(const std::string& db, const std::string& sql) {
  std::vector<std::string> out;
  auto d = store::Database::Open(db);
  if (!d) return out;
  auto st = d->Prepare(sql);
  if (!st) return out;
  while (true) {
    auto row = st->Step();
    if (!row || !*row) break;
    out.emplace_back(st->Text(0));
  }
  return out;
}
std::string QueryString(const std::string& db, const std::string& sql) {
  auto all = QueryStrings(db, sql);
  return all.empty() ? "" : all.front();
}

// URIs a hostile client put into the log: their text is data, and searching
// for it must find exactly the requests that carry it.
const std::vector<std::string> kHostileURIs = {
    "/p/'OR'1'='1",
    "/p/1;DROP/**/TABLE/**/site;--",
    "/p/'/**/UNION/**/SELECT/**/val/**/FROM/**/setting--",
    "/p/x');DELETE/**/FROM/**/metric_day;--",
};

std::string HostileLog() {
  std::string s = DefaultLog();
  int minute = 0;
  for (const std::string& u : kHostileURIs) {
    s += LogLine(DayTime(kDay, 12, minute++), "10.0.9.9", u) + "\n";
  }
  return s;
}

class HostileTest : public ApiTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Replay(HostileLog()));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(Login());
  }

  // The server still answers an ordinary request.
  void ExpectAlive() {
    Reply r = GetAnon("/api/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["ok"], true);
  }

  // Row counts of every table of the main database.
  std::map<std::string, int64_t> TableCounts() {
    std::map<std::string, int64_t> out;
    auto names = QueryStrings(db_, "SELECT name FROM sqlite_master WHERE type='table'");
    for (const std::string& n : names) {
      out[n] = QueryInt(db_, "SELECT COUNT(*) FROM \"" + n + "\"");
    }
    return out;
  }

  std::string RawGet(const std::string& target, const std::string& extra = "") {
    return RawRequest(server_->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                           extra + "Connection: close\r\n\r\n");
  }
};

// ---- Path traversal ----

TEST_F(HostileTest, TraversalNeverLeavesTheEmbeddedFiles) {
  // Every spelling of "go up", each aimed at a file that exists on this
  // machine or in the source tree; none may be served.
  const std::vector<std::string> targets = {
      "/../../../../etc/passwd",
      "/..%2f..%2f..%2f..%2fetc%2fpasswd",
      "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/%2E%2E/%2E%2E/%2E%2E/etc/passwd",
      "/%252e%252e/%252e%252e/etc/passwd",
      "/%252e%252e%252f%252e%252e%252fetc%252fpasswd",
      "/..%252f..%252f..%252fetc%252fpasswd",
      "/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
      "/..\\..\\..\\etc\\passwd",
      "/..%5c..%5c..%5cetc%5cpasswd",
      "/index.html/../../../etc/passwd",
      "/./././etc/passwd",
      "//etc/passwd",
      "/index.html%00.png",
      "/index.html%00/../../etc/passwd",
      "/%00../../etc/passwd",
      "/app.js%00",
      "/../README.md",
      "/../src/api/server.cpp",
      "/web/../CMakeLists.txt",
      "/..;/..;/etc/passwd",
      "/api/../api/overview",
      "/api/%2e%2e/api/overview",
      "/api/health/../overview",
      "/static/..%2f..%2fmain.db",
      "/main.db",
      "/" + std::string(300, '.') + "/etc/passwd",
  };
  std::set<std::string> served;  // bodies the server sends for known files
  for (const char* f : {"/", "/app/main.js", "/style.css"}) served.insert(GetAnon(f).body);
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    const std::string reply = RawGet(t);
    const int status = RawStatus(reply);
    EXPECT_TRUE(status == 404 || status == 400) << reply.substr(0, 200);
    const std::string body = RawBody(reply);
    EXPECT_EQ(body.find("root:"), std::string::npos);
    EXPECT_EQ(body.find("Kestrovan"), std::string::npos);  // README, sources
    EXPECT_EQ(body.find("SQLite format"), std::string::npos);
    EXPECT_EQ(body.find("\"sites\""), std::string::npos);  // no API reply without login
    EXPECT_FALSE(served.contains(body));
  }
  // A raw NUL byte in the request line itself.
  const std::string nul = std::string("GET /index.html") + '\0' + "/../../etc/passwd HTTP/1.1\r\n";
  const std::string reply =
      RawRequest(server_->port(), nul + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.find("root:"), std::string::npos);
  EXPECT_TRUE(RawStatus(reply) == 0 || RawStatus(reply) >= 400) << reply.substr(0, 200);
  // Dates and ids that look like paths are read as numbers or not at all.
  for (const std::string& t : {std::string("/api/logs?site_id=1&date=..%2f..%2f..%2fetc%2fpasswd"),
                               std::string("/api/logs?site_id=1&date=../../main"),
                               std::string("/api/export?kind=logs&site_id=1&date=%2e%2e%2fmain"),
                               std::string("/api/site/..%2f..%2f/summary")}) {
    SCOPED_TRACE(t);
    const std::string rep = RawGet(t, "Cookie: kv_token=" + token_ + "\r\n");
    EXPECT_EQ(rep.find("root:"), std::string::npos);
    EXPECT_EQ(rep.find("SQLite format"), std::string::npos);
    EXPECT_NE(RawStatus(rep), 500) << rep.substr(0, 300);
  }
  ExpectAlive();
}

// ---- Oversized request parts ----

TEST_F(HostileTest, OversizedPartsAreRefusedAndTheServerStaysUp) {
  const int port = server_->port();
  struct Case {
    std::string name;
    std::string request;
  };
  const std::string big(100 * 1024, 'a');
  std::vector<Case> cases = {
      {"long path", "GET /" + big + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"long query",
       "GET /api/health?kw=" + big + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"long header",
       "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\nConnection: close\r\n\r\n"},
      {"long cookie", "GET /api/overview HTTP/1.1\r\nHost: x\r\nCookie: kv_token=" + big +
                          "\r\nConnection: close\r\n\r\n"},
      {"body over the limit",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(2 << 20) + "\r\nConnection: close\r\n\r\n" + std::string(2 << 20, ' ')},
      {"declared body far over the limit",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 99999999999\r\nConnection: close\r\n\r\n{}"},
      {"chunked body over the limit",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 40; i++) s += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
             return s + "0\r\n\r\n";
           }()},
  };
  {
    // Many ordinary-sized headers adding up to megabytes.
    std::string req = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 40000; i++)
      req += "X-H" + std::to_string(i) + ": " + std::string(64, 'b') + "\r\n";
    cases.push_back({"many headers", req + "Connection: close\r\n\r\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    ASSERT_TRUE(conn.ok());
    // The server may stop reading and answer (or close) before all is sent.
    (void)conn.Send(c.request, 10s);
    std::string reply;
    EXPECT_TRUE(conn.WaitClosed(60s, &reply));
    const int status = RawStatus(reply);
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << reply.substr(0, 200);
    if (c.name != "many headers" && c.name != "chunked body over the limit") {
      EXPECT_GE(status, 400) << reply.substr(0, 200);
    }
    ExpectAlive();
  }
}

TEST_F(HostileTest, EndlessHeadersAreCutOff) {
  // A client that never ends its header block: the server must stop
  // reading (and free what it read) long before the client runs out.
  RawConn conn(server_->port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n"));
  const std::string line = "X-More: " + std::string(1000, 'c') + "\r\n";
  std::string chunk;
  for (int i = 0; i < 64; i++) chunk += line;
  size_t sent = 0;
  bool cut = false;
  while (sent < (size_t{256} << 20)) {  // 256 MiB
    if (!conn.Send(chunk, 10s)) {
      cut = true;
      break;
    }
    sent += chunk.size();
  }
  EXPECT_TRUE(cut) << "the server read " << sent << " bytes of headers";
  ExpectAlive();
}

// ---- Slow clients ----

TEST_F(HostileTest, SlowClientHoldsNoWorkerForEver) {
  // One byte every 100 ms, never finishing its headers: each read arrives
  // well within the read timeout, so only a limit on the whole request ends
  // it.
  RawConn slow(server_->port());
  ASSERT_TRUE(slow.ok());
  const std::string req =
      "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 'z');
  bool closed = false;
  std::thread drip([&] {
    for (char c : req) {
      if (!slow.Send(std::string_view(&c, 1), 5s)) break;
      std::string got;
      if (slow.WaitClosed(100ms, &got)) {
        closed = true;
        break;
      }
    }
  });
  // Meanwhile others are served.
  ExpectAlive();
  drip.join();
  EXPECT_TRUE(closed) << "the slow client was still connected after 1000 bytes";
  ExpectAlive();
}

// ---- SQL in search parameters ----

// The kDay requests of the hostile log (text of each field per row).
struct LogRow {
  std::string ip, uri;
  int status;
};
std::vector<LogRow> KDayRows() {
  std::vector<LogRow> rows = {
      {"10.0.0.1", "/", 200},        {"10.0.0.3", "/about", 200},  {"10.0.0.3", "/about", 200},
      {"10.0.0.4", "/missing", 404}, {"10.0.0.5", "/app.js", 200}, {"66.249.66.1", "/", 200},
  };
  for (const std::string& u : kHostileURIs) rows.push_back({"10.0.9.9", u, 200});
  return rows;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST_F(HostileTest, SQLInSearchParametersIsOnlySearchedFor) {
  const auto before = TableCounts();
  const std::vector<std::string> payloads = {
      "'",
      "''",
      "\"",
      "--",
      ";",
      "'--",
      "' OR '1'='1",
      "'OR'1'='1",
      "' OR 1=1--",
      "1;DROP/**/TABLE/**/site;--",
      "1; DROP TABLE site; --",
      "'/**/UNION/**/SELECT/**/val/**/FROM/**/setting--",
      "' UNION SELECT val, val, val FROM setting --",
      "x');DELETE/**/FROM/**/metric_day;--",
      "\") OR (\"1\"=\"1",
      "200 OR 1=1",
      "404; --",
      "10.0.0.1' OR '1'='1",
      "10.0.0",
      "/p/",
  };
  const std::string day = cal::DateText(kDay);
  const auto rows = KDayRows();
  auto escape = [](const std::string& s) { return httplib::detail::encode_query_param(s); };
  for (const std::string& p : payloads) {
    SCOPED_TRACE(p);
    // uri: rows whose URI contains the text (LIKE ignores ASCII case).
    size_t want_uri = 0;
    std::set<std::string> want_uris;
    size_t want_ip = 0, want_status = 0;
    for (const LogRow& r : rows) {
      if (Lower(r.uri).find(Lower(p)) != std::string::npos) {
        want_uri++;
        want_uris.insert(r.uri);
      }
      if (r.ip.starts_with(p)) want_ip++;
      if (std::to_string(r.status) == p) want_status++;
    }
    Reply r = Get("/api/logs?site_id=1&date=" + day + "&uri=" + escape(p));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["total"], want_uri);
    for (const auto& row : r.json["logs"]) {
      EXPECT_NE(Lower(row["uri"].get<std::string>()).find(Lower(p)), std::string::npos);
    }
    r = Get("/api/logs?site_id=1&date=" + day + "&ip=" + escape(p));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["total"], want_ip);
    r = Get("/api/logs?site_id=1&date=" + day + "&status=" + escape(p));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["total"], want_status);
    // The URL list's keyword (trimmed first, as the page trims it).
    std::string kw = p;
    while (!kw.empty() && kw.back() == ' ') kw.pop_back();
    while (!kw.empty() && kw.front() == ' ') kw.erase(0, 1);
    std::set<std::string> want_kw;
    for (const LogRow& row : rows) {
      if (Lower(row.uri).find(Lower(kw)) != std::string::npos) want_kw.insert(row.uri);
    }
    r = Get("/api/site/1/uris?date=" + day + "&limit=1000&kw=" + escape(p));
    ASSERT_EQ(r.status, 200) << r.body;
    std::set<std::string> got;
    for (const auto& row : r.json["uris"]) got.insert(row["uri"].get<std::string>());
    EXPECT_EQ(got, want_kw);
    // The export of the same search.
    auto csv = Get("/api/export?kind=logs&site_id=1&date=" + day + "&uri=" + escape(p));
    ASSERT_EQ(csv.status, 200);
    const size_t lines = std::count(csv.body.begin(), csv.body.end(), '\n');
    EXPECT_EQ(lines, want_uri == 0 ? 1u : want_uri + 1) << csv.body;
  }
  // The hostile URIs themselves are found, each exactly once.
  for (const std::string& u : kHostileURIs) {
    Reply r = Get("/api/logs?site_id=1&date=" + day + "&uri=" + escape(u));
    EXPECT_EQ(r.json["total"], 1) << u;
  }
  EXPECT_EQ(TableCounts(), before);
  EXPECT_FALSE(QueryString(db_, "SELECT val FROM setting WHERE key='password'").empty());
  ExpectAlive();
}

// ---- Password guessing ----

std::string LoginRequest(const std::string& password, const std::string& cookie = "") {
  const std::string body = Json{{"password", password}}.dump();
  return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(HostileTest, GuessingSlowsThatAddressOnlyAndNeverLocksOut) {
  const int port = server_->port();
  // A long history of failures from 127.0.0.1 (ten thousand, recorded the
  // way a failed login records them), then real wrong logins over HTTP.
  for (int i = 0; i < 10000; i++) server().login().RecordOutcome("127.0.0.1", false);
  {
    std::lock_guard lock(delays_mu_);
    delays_.clear();
  }
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(RawStatus(RawRequest(port, LoginRequest("wrong-" + std::to_string(i)))), 403);
  }
  {
    std::lock_guard lock(delays_mu_);
    ASSERT_EQ(delays_.size(), 5u);
    for (auto d : delays_) EXPECT_EQ(d, 4000ms);  // the ceiling, every time
    delays_.clear();
  }
  // Another address logs in without waiting.
  EXPECT_EQ(RawStatus(RawRequest(port, LoginRequest(kPassword), "127.0.0.2")), 200);
  {
    std::lock_guard lock(delays_mu_);
    EXPECT_TRUE(delays_.empty());
  }
  // The guessing address itself is slowed, never locked out.
  EXPECT_EQ(RawStatus(RawRequest(port, LoginRequest(kPassword))), 200);
  {
    std::lock_guard lock(delays_mu_);
    EXPECT_EQ(delays_, std::vector<std::chrono::milliseconds>{4000ms});
    delays_.clear();
  }
  ExpectAlive();
}

TEST_F(HostileTest, GuessesSentSideBySideAreRefusedWhileOneIsChecked) {
  // A server whose throttle wait lasts until the test releases it.
  std::atomic<int> waiting{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  api::Options o;
  o.db_path = db_;
  o.detail_dir = dir_.path();
  o.addr = "127.0.0.1:0";
  o.version = "t";
  o.http = TestHttpOptions();
  o.clock = [this] { return clock_.load(); };
  o.sleep = [&](std::chrono::milliseconds) {
    waiting++;
    released.wait();
  };
  auto s = api::Server::New(std::move(o));
  ASSERT_TRUE(s) << s.error().message;
  std::promise<int> bound;
  std::thread th([&] { (void)(*s)->Listen("127.0.0.1", 0, [&](int p) { bound.set_value(p); }); });
  const int port = bound.get_future().get();
  (*s)->login().RecordOutcome("127.0.0.3", false);  // an address that has guessed wrong before

  std::thread first(
      [&] { EXPECT_EQ(RawStatus(RawRequest(port, LoginRequest("guess-0"), "127.0.0.3")), 403); });
  while (waiting.load() == 0) std::this_thread::sleep_for(5ms);
  // While that guess waits, more from the same address are refused at once;
  // another address still gets in (its own wait is not this one).
  for (int i = 1; i <= 5; i++) {
    const std::string reply =
        RawRequest(port, LoginRequest("guess-" + std::to_string(i)), "127.0.0.3");
    EXPECT_EQ(RawStatus(reply), 429) << reply;
  }
  EXPECT_EQ(RawStatus(RawRequest(port, LoginRequest(kPassword), "127.0.0.6")), 200);
  EXPECT_EQ(waiting.load(), 1);
  release.set_value();
  first.join();
  // Once it is answered, the address may try again (and waits again).
  EXPECT_EQ(RawStatus(RawRequest(port, LoginRequest(kPassword), "127.0.0.3")), 200);
  EXPECT_EQ(waiting.load(), 2);
  (*s)->Stop();
  th.join();
}

TEST_F(HostileTest, GuessingAddressWaitsInRealTimeWhileAnotherGetsIn) {
  // A server that really sleeps. The guesser's next attempt is still
  // waiting when another address has logged in.
  RunningServer real(db_, dir_.path(), &clock_);
  ASSERT_TRUE(real.Ok());
  for (int i = 0; i < 50; i++) real.server().login().RecordOutcome("127.0.0.4", false);
  std::atomic<bool> guess_done{false};
  std::thread guesser([&] {
    (void)RawRequest(real.port(), LoginRequest("wrong"), "127.0.0.4");
    guess_done.store(true);
  });
  const std::string ok = RawRequest(real.port(), LoginRequest(kPassword), "127.0.0.5");
  const bool other_first = !guess_done.load();
  guesser.join();
  EXPECT_EQ(RawStatus(ok), 200);
  EXPECT_TRUE(other_first) << "the guessing address was answered before the other login";
}

// ---- Cross-site posts ----

TEST_F(HostileTest, CrossSitePostsChangeNothing) {
  const int port = server_->port();
  const std::string cookie = "kv_token=" + token_;
  const auto alias_before = QueryString(db_, "SELECT COALESCE(alias,'') FROM site WHERE id=1");
  auto post = [&](const std::string& path, const std::string& body, const std::string& headers) {
    return RawStatus(
        RawRequest(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nCookie: " + cookie + "\r\n" + headers + "Content-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  };
  const std::string pw = Json{{"old", kPassword}, {"password", "attacker-pw"}}.dump();
  const std::string alias = Json{{"id", 1}, {"alias", "owned"}}.dump();
  struct Case {
    std::string name, headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"foreign origin", "Origin: http://evil.example\r\nContent-Type: application/json\r\n", 403},
      {"null origin", "Origin: null\r\nContent-Type: application/json\r\n", 403},
      {"same host other port", "Origin: http://127.0.0.1:1\r\nContent-Type: application/json\r\n",
       403},
      {"host as prefix",
       "Origin: http://127.0.0.1:" + std::to_string(port) +
           ".evil.example\r\n"
           "Content-Type: application/json\r\n",
       403},
      {"form", "Content-Type: application/x-www-form-urlencoded\r\n", 400},
      {"multipart", "Content-Type: multipart/form-data; boundary=x\r\n", 400},
      {"text", "Content-Type: text/plain\r\n", 400},
      {"text naming json", "Content-Type: text/plain; application/json\r\n", 400},
      {"no type", "", 400},
      {"foreign form", "Origin: https://evil.example\r\nContent-Type: text/plain\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post("/api/password", pw, c.headers), c.status);
    EXPECT_EQ(post("/api/alias", alias, c.headers), c.status);
  }
  // Nothing changed: the old password logs in, the new one does not, the alias stands.
  EXPECT_EQ(PostAnon("/api/login", Json{{"password", kPassword}}.dump()).status, 200);
  EXPECT_EQ(PostAnon("/api/login", Json{{"password", "attacker-pw"}}.dump()).status, 403);
  EXPECT_EQ(QueryString(db_, "SELECT COALESCE(alias,'') FROM site WHERE id=1"), alias_before);
  // The same requests from the server's own page go through.
  const std::string own =
      "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n";
  EXPECT_EQ(post("/api/alias", alias, own), 200);
  EXPECT_EQ(QueryString(db_, "SELECT alias FROM site WHERE id=1"), "owned");
}

// A login link's token never reaches the request log, however the
// parameter is spelled: the log filter reads keys as the handlers do.
TEST(RequestLog, EverySpellingOfTheTokenIsLeftOut) {
  EXPECT_EQ(api::QueryWithoutToken("/x?token=abc&a=1"), "a=1");
  EXPECT_EQ(api::QueryWithoutToken("/x?=token=abc&a=1"), "a=1");
  EXPECT_EQ(api::QueryWithoutToken("/x?a=1&%74oken=abc"), "a=1");
  EXPECT_EQ(api::QueryWithoutToken("/x?a=1&==token==abc=&b=2"), "a=1&b=2");
  EXPECT_EQ(api::QueryWithoutToken("/x?tokens=1&atoken=2"), "tokens=1&atoken=2");
}

}  // namespace
}  // namespace kestrovan::testing
