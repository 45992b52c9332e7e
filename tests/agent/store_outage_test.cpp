// While the store cannot write (another process holds the lock), the agent
// keeps one failed snapshot waiting and leaves newer changes in the
// aggregator: nothing piles up in the bounded queue, nothing is dropped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include <cstdlib>
#include <ctime>
#include <string>

#include "agent/agent.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/db_query.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::QueryInt;
using kestrovan::testing::TempDir;

std::string lineOf(std::time_t t, int i) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  return fmt::format("1.2.3.4 - - [{}] \"GET /p{} HTTP/1.1\" 200 100 \"-\" \"curl/8.0\"", when, i);
}

TEST(StoreOutage, NewerChangesWaitInTheAggregatorInsteadOfOverflowingTheQueue) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  TempDir dir;
  Config c;
  c.store_path = dir.File("main.db");
  c.flush_every = 1;  // every line is due
  c.max_backlog = 2;  // a queue that would overflow at once
  c.flush_interval = std::chrono::hours(1);
  c.store_options.busy_timeout_ms = 20;
  c.detail = true;
  c.detail_dir = dir.path();
  auto a = Agent::New(c);
  ASSERT_TRUE(a) << a.error().message;
  const std::time_t now = std::time(nullptr);
  (*a)->IngestLine(lineOf(now, 0));
  // The first line's write is done before the other connection takes the lock.
  (*a)->WaitForWriter();

  {
    auto other = store::Database::Open(c.store_path);
    ASSERT_TRUE(other);
    auto tx = other->Begin(store::TxMode::kImmediate);
    ASSERT_TRUE(tx);
    for (int i = 1; i <= 30; ++i) (*a)->IngestLine(lineOf(now, i));
    EXPECT_FALSE((*a)->Flush());
  }
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(QueryInt(c.store_path, "SELECT request FROM metric_day"), 31);
  EXPECT_EQ(QueryInt(c.store_path, "SELECT SUM(request) FROM metric_minute"), 31);
  EXPECT_EQ(QueryInt(c.store_path, "SELECT SUM(request) FROM dim_uri"), 31);
  EXPECT_EQ(QueryInt(c.store_path, "SELECT COUNT(*) FROM dim_uri"), 31);
  // Detail rows made while the lock was held got their ids once it was gone:
  // each row points at its own path.
  const int date = static_cast<int>(QueryInt(c.store_path, "SELECT date FROM metric_day"));
  const std::string detail = store::Store::DetailPath(dir.path(), date);
  auto d = store::Database::Open(detail);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Exec("ATTACH DATABASE '" + c.store_path + "' AS main_db"));
  EXPECT_EQ(QueryInt(detail, "SELECT COUNT(*) FROM detail_access"), 31);
  auto paired = d->QueryValue(
      "SELECT COUNT(DISTINCT u.val) FROM detail_access a JOIN main_db.dict_uri u ON u.id = a.uri_id"
      " JOIN main_db.dict_method m ON m.id = a.method_id WHERE m.val = 'GET'");
  ASSERT_TRUE(paired);
  EXPECT_EQ(std::get<int64_t>(*paired), 31);
}

// Day changes during a long outage overflow the bounded queue: the dropped
// snapshots are reported in the agent's notices with the lines they held, and what
// is stored afterwards is exactly the rest.
TEST(StoreOutage, OverflowingBacklogReportsTheLinesLost) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  TempDir dir;
  Config c;
  c.store_path = dir.File("main.db");
  c.max_backlog = 2;
  c.flush_interval = std::chrono::hours(1);
  c.store_options.busy_timeout_ms = 20;
  std::string err;  // the agent's notices, one line each
  c.say = [&err](std::string_view line) { err.append(line).append("\n"); };
  auto a = Agent::New(c);
  ASSERT_TRUE(a) << a.error().message;
  const std::time_t now = std::time(nullptr);
  {
    auto other = store::Database::Open(c.store_path);
    ASSERT_TRUE(other);
    auto tx = other->Begin(store::TxMode::kImmediate);
    ASSERT_TRUE(tx);
    // Six days, three lines each: every day change queues a snapshot.
    for (int day = 6; day >= 1; --day)
      for (int i = 0; i < 3; ++i) (*a)->IngestLine(lineOf(now - day * 86400, day * 10 + i));
  }
  ASSERT_TRUE((*a)->Close());
  int64_t lost = 0;
  const std::regex dropped("刷盘积压过多[^\n]*，([0-9]+) 行未能入库");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), dropped);
       it != std::sregex_iterator(); ++it)
    lost += std::stoll((*it)[1].str());
  EXPECT_GT(lost, 0) << err;
  EXPECT_EQ(lost % 3, 0) << err;
  EXPECT_EQ(QueryInt(c.store_path, "SELECT SUM(request) FROM metric_day"), 18 - lost) << err;
  EXPECT_EQ(QueryInt(c.store_path, "SELECT SUM(request) FROM metric_minute"), 18 - lost) << err;
}

}  // namespace
}  // namespace kestrovan::agent
