// GET /api/realtime over databases filled by a real `kestrovan replay -detail`
// of two sites, with the server's clock set by the test.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/detail.h"
#include "api/detail_server.h"
#include "api/log_data.h"

namespace kestrovan::api {
namespace {

using testing::kDayBase;
using testing::kShanghai;
using testing::LogEntry;

// 2025-03-07 14:05:20 in Shanghai.
constexpr int64_t kNow = kDayBase + 4 * 3600 + 5 * 60 + 20;

LogEntry at(int64_t ts, std::string ip, std::string ua) {
  LogEntry l;
  l.ts = ts;
  l.ip = std::move(ip);
  l.ua = std::move(ua);
  return l;
}

class RealtimeTest : public testing::DetailTest {
 protected:
  void SetUp() override {
    testing::ReplayDetail(dir_, "main.log",
                          {
                              at(kNow - 3600 - 80, "10.0.0.3", "agent-a"),  // 13:04:00
                              at(kNow - 320, "10.0.0.2", "agent-a"),        // 14:00:00
                              at(kNow - 70, "10.0.0.1", "agent-a"),         // 14:04:10
                              at(kNow - 50, "10.0.0.1", "agent-b"),         // 14:04:30
                          },
                          db_, detail_, kShanghai, "main");
    testing::ReplayDetail(dir_, "other.log", {at(kNow - 30, "10.0.0.9", "agent-a")},  // 14:04:50
                          db_, detail_, kShanghai, "other");
    StartServer(kNow);
  }
};

TEST_F(RealtimeTest, ActiveCountsAndTheLastMinuteOfAllSites) {
  auto r = server_->Get("/api/realtime");
  ASSERT_EQ(r.status, 200) << r.body;
  // Active: 14:00:00, 14:04:10, 14:04:30 of main and 14:04:50 of other; one
  // address with two agents is one address and two visitors. Last minute
  // (14:04): two requests of main and one of other.
  EXPECT_EQ(r.body,
            "{\"time\":\"14:05:20\",\"window_sec\":600,\"active_uv\":4,\"active_ip\":3,"
            "\"active_request\":4,\"last_minute_request\":3,\"qps\":0.05}\n");
}

TEST_F(RealtimeTest, Window) {
  const struct {
    std::string query;
    int64_t window, request, ip, uv;
  } cases[] = {
      {"", 600, 4, 3, 4},
      {"?window=abc", 600, 4, 3, 4},
      {"?window=10", 60, 2, 2, 2},  // raised to 60: 14:04:30 and 14:04:50
      {"?window=-5", 60, 2, 2, 2},
      {"?window=60", 60, 2, 2, 2},
      {"?window=7200", 7200, 5, 4, 5},
      {"?window=9223372036854775807", 9223372036854775807LL, 5, 4, 5},
  };
  for (const auto& c : cases) {
    auto r = server_->Get("/api/realtime" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.json["window_sec"], c.window) << c.query;
    EXPECT_EQ(r.json["active_request"], c.request) << c.query;
    EXPECT_EQ(r.json["active_ip"], c.ip) << c.query;
    EXPECT_EQ(r.json["active_uv"], c.uv) << c.query;
    EXPECT_FALSE(r.json.contains("detail_error")) << c.query;
  }
}

TEST_F(RealtimeTest, QuietMinute) {
  server_->SetNow(kNow + 120);  // 14:07:20: the bucket 14:06 has no row
  auto r = server_->Get("/api/realtime");
  EXPECT_EQ(r.json["last_minute_request"], 0);
  EXPECT_EQ(r.json["qps"], 0.0);
  EXPECT_EQ(r.json["active_request"], 4);  // 14:00:00 .. 14:04:50 are inside 10 minutes
}

TEST_F(RealtimeTest, JustAfterMidnightTheLastMinuteIsYesterdays) {
  const int64_t midnight = kDayBase + 14 * 3600;  // 2025-03-08 00:00:00
  testing::ReplayDetail(dir_, "late.log", {at(midnight - 30, "10.0.0.7", "agent-a")}, db_, detail_,
                        kShanghai, "main");
  server_->SetNow(midnight + 20);
  auto r = server_->Get("/api/realtime");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["time"], "00:00:20");
  EXPECT_EQ(r.json["last_minute_request"], 1);  // 23:59 of 2025-03-07
  // No detail file for the new day yet: zeros, and no error.
  EXPECT_EQ(r.json["active_request"], 0);
  EXPECT_EQ(r.json["active_ip"], 0);
  EXPECT_EQ(r.json["active_uv"], 0);
  EXPECT_FALSE(r.json.contains("detail_error"));
}

TEST_F(RealtimeTest, WithoutTodaysDetailFile) {
  server_->SetNow(kNow + 3 * 86400);
  auto r = server_->Get("/api/realtime?window=30");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"time\":\"14:05:20\",\"window_sec\":60,\"active_uv\":0,\"active_ip\":0,"
            "\"active_request\":0,\"last_minute_request\":0,\"qps\":0.0}\n");
}

// A detail file that cannot be read keeps the zeros but says why.
TEST_F(RealtimeTest, UnreadableDetailFileSaysWhy) {
  server_->SetNow(kNow + 86400);
  std::filesystem::create_directories(detailPath(detail_, 20250308));  // a directory
  auto r = server_->Get("/api/realtime");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["active_request"], 0);
  ASSERT_TRUE(r.json.contains("detail_error")) << r.body;
  EXPECT_NE(r.json["detail_error"].get<std::string>(), "");
  EXPECT_EQ(r.body.find(detail_), std::string::npos);
}

}  // namespace
}  // namespace kestrovan::api
