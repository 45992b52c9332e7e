// serve -metrics: the endpoint a real Prometheus would scrape, checked by
// Prometheus's own `promtool check metrics` (names, types, help, units),
// after requests and a failed login it must count. Skipped only where
// promtool is not installed (scripts/setup.sh --test installs prometheus).
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "support/nginx.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::metrics {
namespace {

using testing::FreePort;
using testing::RunProcess;
using testing::StartKestrovan;
using testing::TempDir;
using testing::WriteFile;

TEST(Promtool, ServeMetricsPassCheckMetrics) {
  if (RunProcess({"/bin/sh", "-c", "command -v promtool"}).exit_code != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup.sh --test installs prometheus)";
  }
  TempDir dir;
  const int web = FreePort(), port = FreePort();
  auto serve =
      StartKestrovan({"serve", "-db", dir.File("k.db"), "-addr", "127.0.0.1:" + std::to_string(web),
                      "-metrics", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(serve);
  ASSERT_TRUE(serve->WaitForOutput("Web 界面已启动"));
  httplib::Client c("127.0.0.1", web);
  ASSERT_TRUE(c.Get("/api/session"));
  ASSERT_TRUE(c.Post("/api/login", R"({"password":"wrong-password"})", "application/json"));
  httplib::Client m("127.0.0.1", port);
  auto res = m.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& body = res->body;
  EXPECT_NE(body.find("kestrovan_http_requests_total{route=\"/api/session\",method=\"GET\","
                      "status=\"200\"} 1\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("kestrovan_logins_failed_total 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("kestrovan_http_request_duration_seconds_count{route=\"/api/session\"} 1\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("kestrovan_database_size_bytes{file=\"main\"} "), std::string::npos) << body;

  WriteFile(dir.File("scrape.txt"), body);
  auto check = RunProcess({"/bin/sh", "-c", "promtool check metrics < " + dir.File("scrape.txt")});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

}  // namespace
}  // namespace kestrovan::metrics
