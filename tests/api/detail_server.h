// A real Server on 127.0.0.1 (port 0) over a main database and a detail
// directory, with a clock the test sets, logged in once, answering GETs
// through a real HTTP client. Used by the log, export and realtime tests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/server.h"

namespace kestrovan::testing {

class DetailServer {
 public:
  struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    nlohmann::ordered_json json;  // the parsed body when it is JSON, else null
    std::string Header(const std::string& key) const {
      auto it = headers.find(key);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  DetailServer(const std::string& db, const std::string& detail_dir, int64_t now) : now_(now) {
    api::Options o;
    o.db_path = db;
    o.detail_dir = detail_dir;
    o.addr = "127.0.0.1:0";
    o.version = "test";
    o.clock = [this] { return now_.load(); };
    auto s = api::Server::New(std::move(o));
    if (!s) {
      ADD_FAILURE() << "Server::New: " << s.error().message;
      return;
    }
    server_ = std::move(*s);
    // Shared with the serving thread, which may outlive this constructor's
    // wait; the first of "bound" and "failed" is told.
    auto bound = std::make_shared<std::promise<int>>();
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto port = bound->get_future();
    thread_ = std::thread([this, bound, told] {
      auto st = server_->Listen("127.0.0.1", 0, [bound, told](int p) {
        if (!told->exchange(true)) bound->set_value(p);
      });
      if (!st) {
        ADD_FAILURE() << "Listen: " << st.error().message;
        if (!told->exchange(true)) bound->set_value(-1);
      }
    });
    port_ = port.get();
    if (port_ <= 0) return;
    login();
  }

  ~DetailServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  DetailServer(const DetailServer&) = delete;
  DetailServer& operator=(const DetailServer&) = delete;

  void SetNow(int64_t t) { now_ = t; }
  api::Server& server() { return *server_; }

  Reply Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    Reply out;
    auto res = c.Get(path, httplib::Headers{{"X-Kestrovan-Token", token_}});
    if (!res) {
      ADD_FAILURE() << "GET " << path << ": no reply";
      return out;
    }
    out.status = res->status;
    out.body = res->body;
    out.headers = res->headers;
    if (res->get_header_value("Content-Type").starts_with("application/json")) {
      out.json = nlohmann::ordered_json::parse(res->body, nullptr, false);
    }
    return out;
  }

 private:
  // Sets the first password, which also logs the caller in.
  void login() {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Post("/api/password", R"({"password":"detail-secret"})", "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "set password failed";
      return;
    }
    for (const auto& [k, v] : res->headers) {
      if (k != "Set-Cookie" || !v.starts_with("kv_token=")) continue;
      token_ = v.substr(9, v.find(';') == std::string::npos ? std::string::npos : v.find(';') - 9);
    }
    if (token_.empty()) ADD_FAILURE() << "no login cookie";
  }

  std::atomic<int64_t> now_;
  std::unique_ptr<api::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::string token_;
};

}  // namespace kestrovan::testing
