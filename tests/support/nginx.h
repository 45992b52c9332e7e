// The distribution's nginx as a child process of a test, and the small
// network helpers the nginx tests share. nginx runs in the foreground (no
// daemon), as the test's user, with every path it writes inside the test's
// temporary directory; a test that needs it fails, rather than skips, on a
// machine without it (scripts/setup.sh --test installs nginx-light).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::testing {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// A JSON access log format with the keys kestrovan reads, as users write it
// (an nginx `log_format kv_json` line).
inline constexpr const char* kNginxJSONFormat = R"(log_format kv_json escape=json '{'
    '"host":"$host","remote_addr":"$remote_addr","method":"$request_method",'
    '"request_uri":"$request_uri","status":$status,"body_bytes_sent":$body_bytes_sent,'
    '"req_length":$request_length,"take_time":$request_time,"msec":$msec,'
    '"referer":"$http_referer","user_agent":"$http_user_agent",'
    '"x_forwarded_for":"$http_x_forwarded_for"'
  '}';)";

// Success when kNginx can be run; otherwise says how to install it.
::testing::AssertionResult NginxInstalled();

// A port on 127.0.0.1 that was free a moment ago (0 when none was found).
int FreePort();

// A connected TCP socket to 127.0.0.1:port, or -1. The caller closes it.
int Dial(int port);

// What one request to nginx got back.
struct Fetched {
  int status = 0;          // 0 when nginx gave no HTTP answer
  int64_t body_bytes = 0;  // what nginx logs as $body_bytes_sent
};

// One HTTP/1.1 request to 127.0.0.1:port on its own connection, closed after
// the answer: "<method> <target>", a Host header, then `headers` (each
// "Name: value\r\n").
Fetched Fetch(int port, const std::string& method, const std::string& target,
              const std::string& host, const std::string& headers = "");

// What an nginx configuration is made of besides the `http` block's body.
struct NginxOptions {
  int workers = 1;
  int worker_connections = 64;
  std::string error_log = "stderr notice";  // the error_log directive's value
};

// A foreground nginx (master and workers, as deployed: a graceful stop lets
// the workers finish and log every request). Its configuration is written
// to <dir>/nginx.conf: the options, temporary paths under the directory, and
// an `http` block whose body `http_body(port)` gives for the free port
// chosen (log formats, access_log lines, server blocks listening on it).
// Stopped when destroyed.
class Nginx {
 public:
  using HTTPBody = std::function<std::string(int port)>;

  // Null (and a test failure added) when nginx does not come up.
  static std::unique_ptr<Nginx> Start(const TempDir& dir, const HTTPBody& http_body,
                                      const NginxOptions& options = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }

  // Log rotation as logrotate does it after renaming the file: SIGUSR1 makes
  // the master and then the worker reopen the log files. Returns once the
  // worker has reopened them, so the next request goes to the new file.
  // Needs an error log on standard error at level notice (the default).
  ::testing::AssertionResult ReopenLogs();

  // Graceful stop: the workers finish their connections (each request is
  // logged as its connection ends) and nginx exits; returns its exit status
  // and standard error.
  ProcessResult Stop();

 private:
  Nginx(std::unique_ptr<ChildProcess> proc, int port) : proc_(std::move(proc)), port_(port) {}

  std::unique_ptr<ChildProcess> proc_;
  int port_;
};

}  // namespace kestrovan::testing
