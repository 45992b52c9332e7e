// The distribution's nginx pushing its text log ("combined") over syslog to
// `listen`'s unix socket: every line is stored under its own time and
// client, exactly as a replay of the file log nginx wrote beside it stores
// it, and nothing lands on 1970-01-01 or under the syslog header's words.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/db_query.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/table_dump.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::Nginx;
using testing::TempDir;

constexpr const char* kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kBaidu =
    "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)";

// One request sent to nginx; an empty referer means no Referer header is sent.
struct Request {
  const char* method;
  const char* target;
  const char* ua;
  const char* referer;
};

// clang-format off
const Request kRequests[] = {
    {"GET",  "/",               kChrome,    ""},
    {"GET",  "/about.html?x=1", kChrome,    "https://search.example/?q=shop"},
    {"GET",  "/style.css",      kChrome,    "http://shop.test/"},
    {"GET",  "/missing",        "curl/8.0", ""},
    {"GET",  "/",               kBaidu,     ""},
    {"POST", "/index.html",     kChrome,    ""},
    {"HEAD", "/about.html",     "curl/8.0", ""},
};
// clang-format on

TEST(NginxSyslogText, ListenStoresWhatAReplayOfTheFileLogStores) {
  // Fails rather than skips on a machine without nginx.
  ASSERT_TRUE(testing::NginxInstalled());
  TempDir dir;
  const std::string listened = dir.File("listen");
  const std::string replayed = dir.File("replay");
  const std::string root = dir.File("html");
  // Each run gets its own directory, so each dump holds only that run's databases.
  for (const std::string& d : {listened, replayed, root}) std::filesystem::create_directories(d);
  testing::WriteFile(root + "/index.html", "<!doctype html><title>shop</title>\n");
  testing::WriteFile(root + "/about.html", "<!doctype html><title>about</title>\n");
  testing::WriteFile(root + "/style.css", "body { margin: 0 }\n");

  const std::string sock = dir.File("kv.sock");
  // Both runs use the site name shop, so their tables can match row for row.
  auto listen = testing::StartKestrovan(
      {"listen", "-db", listened + "/main.db", "-sock", sock, "-site", "shop"});
  ASSERT_TRUE(listen);
  // nginx starts only once listen says it is ready, so the socket exists before the first line is
  // pushed.
  ASSERT_TRUE(listen->WaitForOutput("已就绪")) << listen->Wait().err;

  const std::string file_log = dir.File("access.log");
  // Every request is logged twice in the same combined format: pushed to the socket and written to
  // file_log for the replay.
  auto nginx = Nginx::Start(dir, [&](int port) {
    return fmt::format(R"(  types {{ text/html html; text/css css; }}
  access_log syslog:server=unix:{sock},tag=nginx combined;
  access_log {log} combined;
  server {{
    listen 127.0.0.1:{port} default_server;
    root {root};
  }})",
                       fmt::arg("sock", sock), fmt::arg("log", file_log), fmt::arg("port", port),
                       fmt::arg("root", root));
  });
  ASSERT_TRUE(nginx);
  // A status of 0 means nginx gave no answer.
  for (const Request& r : kRequests) {
    std::string headers = fmt::format("User-Agent: {}\r\n", r.ua);
    if (*r.referer != '\0') headers += fmt::format("Referer: {}\r\n", r.referer);
    if (std::string_view(r.method) == "POST") headers += "Content-Length: 0\r\n";
    EXPECT_NE(testing::Fetch(nginx->port(), r.method, r.target, "shop.test", headers).status, 0)
        << r.target;
  }
  // nginx has sent every line once it has stopped, so listen is signalled only after that.
  EXPECT_EQ(nginx->Stop().exit_code, 0);

  listen->Signal(SIGTERM);
  const auto done = listen->Wait();
  ASSERT_EQ(done.exit_code, 0) << done.err;
  const int n = static_cast<int>(std::size(kRequests));
  // With seven requests, listen must report seven lines received, seven parsed and none failed.
  EXPECT_NE(done.out.find(fmt::format("收到 {} 行（解析成功 {}，失败 0）", n, n)),
            std::string::npos)
      << done.out;

  // The replay of nginx's file log fills its own directory; its tables are the reference for
  // listen's.
  auto replay = testing::RunKestrovan({"replay", "-db", replayed + "/main.db", "-site", "shop",
                                       "-detail=true", "-route", file_log});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;

  const std::string db = listened + "/main.db";
  // Dates are stored as yyyymmdd integers, so any row below 20000101 would be a day such as
  // 19700101.
  EXPECT_EQ(testing::QueryInt(db, "SELECT COUNT(*) FROM metric_day WHERE date < 20000101"), 0);
  // Every request came from loopback, so a word from the syslog header stored as a client address
  // would be counted here.
  EXPECT_EQ(testing::QueryInt(db, "SELECT COUNT(*) FROM dict_ip WHERE val NOT IN ('127.0.0.1')"),
            0);
  // Each request is counted exactly once: the sum is seven.
  EXPECT_EQ(testing::QueryInt(db, "SELECT SUM(request) FROM metric_day"), n);
  EXPECT_FALSE(std::filesystem::exists(listened + "/detail-19700101.db"));

  const auto want = testing::DumpDir(replayed);
  // These tables must exist and be non-empty, so that two empty dumps cannot pass as equal.
  for (const char* t : {"main.db metric_day", "main.db dim_uri", "main.db dim_ip"}) {
    ASSERT_TRUE(want.contains(t)) << t;
    EXPECT_NE(want.at(t), "") << t;
  }
  // Every table in both directories must match, the detail databases included.
  testing::ExpectSameTables("listen of nginx's syslog text lines", testing::DumpDir(listened),
                            want);
}

}  // namespace
}  // namespace kestrovan::cli
