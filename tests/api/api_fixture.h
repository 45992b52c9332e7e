// The shared harness of the API tests: a real main database filled by the
// real `kestrovan replay` (and detail files with -detail), a real Server on
// 127.0.0.1 with a port chosen by the system, a fixed clock the test can move,
// and a client that returns status, parsed JSON and headers.
//
// Times: the fixed log of DefaultLog() lies on kDay (2026-03-07) around
// 12:00 UTC, and the clock starts at 12:30 UTC that day, so "today" is kDay
// in every time zone within eleven hours of UTC.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "base/calendar.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::testing {

using api::Json;

constexpr int kDay = 20260307;
constexpr const char* kPassword = "secret-pass";

// Unix second of kDay at hh:mm:ss UTC.
inline int64_t DayTime(int date, int hh, int mm, int ss = 0) {
  return cal::DaysFromCivil(date / 10000, date / 100 % 100, date % 100) * 86400 + hh * 3600 +
         mm * 60 + ss;
}

// One text-format log line at Unix second `t` (written in UTC).
inline std::string LogLine(int64_t t, std::string_view ip, std::string_view path, int status = 200,
                           std::string_view referer = "-",
                           std::string_view ua =
                               "Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
                               "AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
                           std::string_view host = "") {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  (void)host;
  return fmt::format("{} - - [{}] \"GET {} HTTP/1.1\" {} 512 \"{}\" \"{}\"", ip, when, path, status,
                     referer, ua);
}

// A small log: two days (kDay - 1 and kDay), pages and assets, a crawler, a
// 404, a referer.
inline std::string DefaultLog() {
  const int yesterday = cal::AddDays(kDay, -1);
  std::string s;
  auto add = [&](const std::string& line) { s += line + "\n"; };
  add(LogLine(DayTime(yesterday, 11, 0), "10.0.0.1", "/"));
  add(LogLine(DayTime(yesterday, 11, 1), "10.0.0.2", "/about"));
  add(LogLine(DayTime(yesterday, 11, 2), "10.0.0.2", "/style.css"));
  add(LogLine(DayTime(kDay, 11, 50), "10.0.0.1", "/", 200, "https://ref.example/page"));
  add(LogLine(DayTime(kDay, 11, 51), "10.0.0.3", "/about"));
  add(LogLine(DayTime(kDay, 11, 52), "10.0.0.3", "/about"));
  add(LogLine(DayTime(kDay, 11, 53), "10.0.0.4", "/missing", 404));
  add(LogLine(DayTime(kDay, 11, 54), "10.0.0.5", "/app.js"));
  add(LogLine(DayTime(kDay, 11, 55), "66.249.66.1", "/", 200, "-",
              "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"));
  return s;
}

struct Reply {
  int status = 0;
  Json json;  // null when the body is not JSON
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// The Reply of a client call. A call that got no reply fails the test,
// naming `what` (e.g. "GET /api/sites"), and gives an empty Reply.
inline Reply ReplyOf(const httplib::Result& res, const std::string& what) {
  Reply out;
  if (!res) {
    ADD_FAILURE() << what << ": " << httplib::to_string(res.error());
    return out;
  }
  out.status = res->status;
  out.body = res->body;
  out.headers = res->headers;
  out.json = Json::parse(res->body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

// The transport's deadlines for test servers: the production values are
// seconds long, and the slow-client and oversized-request cases would wait
// them out. Reads still wait long enough for a loaded machine.
inline api::HttpOptions TestHttpOptions() {
  api::HttpOptions h;
  h.read_timeout = std::chrono::milliseconds(1500);
  h.write_timeout = std::chrono::milliseconds(5000);
  h.request_timeout = std::chrono::milliseconds(3000);
  h.idle_timeout = std::chrono::milliseconds(1500);
  return h;
}

// Changes a test server's options before it is built.
using TuneFn = std::function<void(api::Options&)>;

// A Server running on its own thread for the life of the object.
class RunningServer {
 public:
  // Starts a server on `db` with the clock read from `*clock`; the test
  // fails (and Ok() is false) when it cannot be built or bound.
  RunningServer(const std::string& db, const std::string& detail_dir, std::atomic<int64_t>* clock,
                std::vector<std::chrono::milliseconds>* delays = nullptr,
                std::mutex* delays_mu = nullptr, const TuneFn& tune = nullptr) {
    api::Options o;
    o.http = TestHttpOptions();
    o.db_path = db;
    o.detail_dir = detail_dir;
    o.addr = "127.0.0.1:0";
    o.version = "0.1.0-m3";
    o.clock = [clock] { return clock->load(); };
    if (delays) {
      o.sleep = [delays, delays_mu](std::chrono::milliseconds d) {
        std::lock_guard lock(*delays_mu);
        delays->push_back(d);
      };
    }
    if (tune) tune(o);
    auto s = api::Server::New(std::move(o));
    if (!s) {
      ADD_FAILURE() << "Server::New: " << s.error().message;
      return;
    }
    server_ = std::move(*s);
    std::promise<int> bound;
    auto port = bound.get_future();
    thread_ = std::thread([this, &bound] {
      bool told = false;
      auto st = server_->Listen("127.0.0.1", 0, [&](int p) {
        told = true;
        bound.set_value(p);
      });
      if (!told) bound.set_value(-1);
      if (!st) ADD_FAILURE() << "Listen: " << st.error().message;
    });
    port_ = port.get();
  }
  ~RunningServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return server_ && port_ > 0; }
  int port() const { return port_; }
  api::Server& server() { return *server_; }

 private:
  std::unique_ptr<api::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

// Base fixture: a temporary directory, a database path, a clock at kDay
// 12:30 UTC, helpers to fill the database and to talk to the server.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : db_(dir_.File("main.db")) { clock_.store(DayTime(kDay, 12, 30)); }

  // Fills the database with the real replay of `log` (with detail files).
  void Replay(const std::string& log, const std::vector<std::string>& extra = {}) {
    const std::string file = dir_.File("access.log");
    WriteFile(file, log);
    std::vector<std::string> args = {"replay", "-db", db_, "-detail", "-site", "example.com"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    auto r = RunKestrovan(args, {"TZ=UTC"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void StartServer() {
    server_.reset();
    server_ =
        std::make_unique<RunningServer>(db_, dir_.path(), &clock_, &delays_, &delays_mu_, tune_);
    ASSERT_TRUE(server_->Ok());
  }

  // Sets the first password and keeps the login cookie for later requests.
  void Login() {
    Reply r = Post("/api/password", Json{{"password", kPassword}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = r.json["token"].get<std::string>();
  }

  httplib::Headers Auth() const {
    if (token_.empty()) return {};
    return {{"Cookie", "kv_token=" + token_}};
  }

  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             httplib::Headers headers, bool with_login) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(30, 0);
    if (with_login) {
      for (auto& h : Auth()) headers.insert(h);
    }
    auto send = [&]() -> httplib::Result {
      if (method == "HEAD") return c.Head(path, headers);
      if (method == "POST") {
        std::string type = "application/json";
        if (auto it = headers.find("Content-Type"); it != headers.end()) {
          type = it->second;
          headers.erase(it);
        }
        return c.Post(path, headers, body, type);
      }
      if (method == "PUT") return c.Put(path, headers, body, "application/json");
      if (method == "DELETE") return c.Delete(path, headers);
      return c.Get(path, headers);
    };
    return ReplyOf(send(), method + " " + path);
  }
  Reply Get(const std::string& path, httplib::Headers h = {}) {
    return Send("GET", path, "", std::move(h), true);
  }
  Reply Post(const std::string& path, const std::string& body, httplib::Headers h = {}) {
    return Send("POST", path, body, std::move(h), true);
  }
  // Without the login cookie.
  Reply GetAnon(const std::string& path, httplib::Headers h = {}) {
    return Send("GET", path, "", std::move(h), false);
  }
  Reply PostAnon(const std::string& path, const std::string& body, httplib::Headers h = {}) {
    return Send("POST", path, body, std::move(h), false);
  }

  api::Server& server() { return server_->server(); }

  TempDir dir_;
  std::string db_;
  std::atomic<int64_t> clock_{0};
  std::mutex delays_mu_;
  std::vector<std::chrono::milliseconds> delays_;  // login throttle waits, recorded
  std::unique_ptr<RunningServer> server_;
  TuneFn tune_;  // applied to every server StartServer builds
  std::string token_;
};

// The common case: the default log replayed, server up, logged in.
class ApiReplayed : public ApiTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Replay(DefaultLog()));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(Login());
  }
};

}  // namespace kestrovan::testing
