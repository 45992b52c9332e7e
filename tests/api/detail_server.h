// A real Server on 127.0.0.1 (the shared RunningServer) over a main database
// and a detail directory, with a clock the test sets, logged in once,
// answering GETs through a real HTTP client. Used by the log, export and
// realtime tests, whose data lives in a time zone and detail directory of
// their own; DetailTest is their shared fixture.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "api/api_fixture.h"
#include "api/log_data.h"

namespace kestrovan::testing {

class DetailServer {
 public:
  DetailServer(const std::string& db, const std::string& detail_dir, int64_t now) : clock_(now) {
    server_ = std::make_unique<RunningServer>(db, detail_dir, &clock_);
    if (server_->Ok()) login();
  }

  void SetNow(int64_t t) { clock_ = t; }
  api::Server& server() { return server_->server(); }

  Reply Get(const std::string& path) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(60, 0);
    return ReplyOf(c.Get(path, httplib::Headers{{"Cookie", "kv_token=" + token_}}), "GET " + path);
  }

  // A GET whose client hangs up after the first bytes of the body; the
  // status the server had sent.
  int AbortedGet(const std::string& path) {
    httplib::Client c("127.0.0.1", server_->port());
    int status = 0;
    (void)c.Get(
        path, httplib::Headers{{"Cookie", "kv_token=" + token_}},
        [&status](const httplib::Response& res) {
          status = res.status;
          return true;
        },
        [](const char*, size_t) { return false; });
    return status;
  }

  // The status line and headers of a GET exactly as sent, read from a plain
  // socket (the client library decodes percent escapes in header values).
  std::string RawHead(const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string req = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kv_token=" + token_ +
                              "\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, req.data(), req.size());
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n\r\n") + 2);
  }

 private:
  // Sets the first password, which also logs the caller in.
  void login() {
    httplib::Client c("127.0.0.1", server_->port());
    auto res = c.Post("/api/password", R"({"password":"detail-secret"})", "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "set password failed";
      return;
    }
    token_ = Json::parse(res->body, nullptr, false).value("token", "");
    if (token_.empty()) ADD_FAILURE() << "no login token";
  }

  std::atomic<int64_t> clock_;
  std::unique_ptr<RunningServer> server_;
  std::string token_;
};

// Base fixture of the detail endpoint tests: the process in Asia/Shanghai
// (kShanghai), a temporary directory with the main database and detail
// directory paths, and the server once StartServer ran. A test fills the
// databases (ReplayDetail) before starting the server.
class DetailTest : public ::testing::Test {
 protected:
  void StartServer(int64_t now) { server_ = std::make_unique<DetailServer>(db_, detail_, now); }

  ScopedTZ tz_{kShanghai};
  TempDir dir_;
  std::string db_ = dir_.File("main.db");
  std::string detail_ = dir_.File("detail");
  std::unique_ptr<DetailServer> server_;
};

}  // namespace kestrovan::testing
