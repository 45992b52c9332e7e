// Positions of followed files stored with the figures: an agent that ends
// without its last flush (a crash) and a new one that reads the file again
// from the start count every line once, per site.
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::TempDir;

class AgentPositions : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  std::unique_ptr<Agent> newAgent() {
    Config c;
    c.store_path = dir_.File("main.db");
    c.route_by_host = true;
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message);
    return a ? std::move(*a) : nullptr;
  }

  int64_t requests(const std::string& site) {
    auto d = store::Database::Open(dir_.File("main.db"));
    if (!d) return -1;
    auto v = d->QueryValue(
        "SELECT COALESCE(SUM(request), 0) FROM metric_day d JOIN site s ON s.id = d.site_id "
        "WHERE s.name = ?",
        site);
    return v && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : -1;
  }

  TempDir dir_;
};

// Line i of the followed file: hosts a and b in turn, JSON, now.
std::string line(int i) {
  return fmt::format(
      R"({{"host":"{}","remote_addr":"9.9.9.{}","method":"GET","uri":"/p{}","status":200,"msec":{}}})",
      i % 3 == 0 ? "a.test" : "b.test", i % 200, i, std::time(nullptr));
}

constexpr int64_t kLineBytes = 100;  // positions as if every line were this long
constexpr uint64_t kInode = 4242;
const std::string kPath = "/var/log/nginx/access.log";

TEST_F(AgentPositions, LinesStoredBeforeACrashAreNotCountedAgain) {
  {
    auto a = newAgent();
    ASSERT_TRUE(a);
    const int src = a->TrackSource(kPath);
    ASSERT_GE(src, 0);
    EXPECT_EQ(a->StoredPosition(src, kInode), 0);
    for (int i = 0; i < 30; ++i) a->IngestLine(line(i), {src, kInode, (i + 1) * kLineBytes});
    ASSERT_TRUE(a->Flush());
    // Lines fed after the last flush are lost with the process...
    for (int i = 30; i < 40; ++i) a->IngestLine(line(i), {src, kInode, (i + 1) * kLineBytes});
    // ... and so are lines of one site only, flushed alone (a site due).
  }
  EXPECT_EQ(requests("a.test") + requests("b.test"), 30);

  // The restart reads the whole file again.
  auto a = newAgent();
  ASSERT_TRUE(a);
  const int src = a->TrackSource(kPath);
  for (int i = 0; i < 50; ++i) a->IngestLine(line(i), {src, kInode, (i + 1) * kLineBytes});
  // Another file at the same path (rotated): its lines are all new.
  for (int i = 0; i < 6; ++i) a->IngestLine(line(i), {src, kInode + 1, (i + 1) * kLineBytes});
  ASSERT_TRUE(a->Flush());
  EXPECT_EQ(requests("a.test"), 17 + 2);
  EXPECT_EQ(requests("b.test"), 33 + 4);
  EXPECT_EQ(a->Stats().at("lines"), 56);

  // After a flush that stored everything, the file's position is kept for
  // all sites: a restart may resume there.
  ASSERT_TRUE(a->SavePositions({{kPath, {kInode + 1, 6 * kLineBytes}}}));
  ASSERT_TRUE(a->Close());
  auto b = newAgent();
  ASSERT_TRUE(b);
  const int again = b->TrackSource(kPath);
  EXPECT_EQ(b->StoredPosition(again, kInode + 1), 6 * kLineBytes);
  EXPECT_EQ(b->StoredPosition(again, kInode), 0);
  // A truncated file: positions seen before mean nothing any more.
  b->ForgetPositions(again);
  b->IngestLine(line(0), {again, kInode + 1, kLineBytes});
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(requests("a.test"), 17 + 2 + 1);
}

}  // namespace
}  // namespace kestrovan::agent
