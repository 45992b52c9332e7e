// While the store cannot write (another process holds the lock), the agent
// keeps one failed snapshot waiting and leaves newer changes in the
// aggregator: nothing piles up in the bounded queue, nothing is dropped.
#include <fmt/format.h>
#include <gtest/gtest.h>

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
  c.StorePath = dir.File("main.db");
  c.FlushEvery = 1;  // every line is due
  c.MaxBacklog = 2;  // a queue that would overflow at once
  c.FlushInterval = std::chrono::hours(1);
  c.Store.busy_timeout_ms = 20;
  c.Detail = true;
  c.DetailDir = dir.path();
  auto a = Agent::New(c);
  ASSERT_TRUE(a) << a.error().message;
  const std::time_t now = std::time(nullptr);
  (*a)->IngestLine(lineOf(now, 0));

  {
    auto other = store::Database::Open(c.StorePath);
    ASSERT_TRUE(other);
    auto tx = other->Begin(store::TxMode::kImmediate);
    ASSERT_TRUE(tx);
    for (int i = 1; i <= 30; ++i) (*a)->IngestLine(lineOf(now, i));
    EXPECT_FALSE((*a)->Flush());
  }
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(QueryInt(c.StorePath, "SELECT request FROM metric_day"), 31);
  EXPECT_EQ(QueryInt(c.StorePath, "SELECT SUM(request) FROM metric_minute"), 31);
  EXPECT_EQ(QueryInt(c.StorePath, "SELECT SUM(request) FROM dim_uri"), 31);
  EXPECT_EQ(QueryInt(c.StorePath, "SELECT COUNT(*) FROM dim_uri"), 31);
  // Detail rows made while the lock was held got their ids once it was gone:
  // each row points at its own path.
  const int date = static_cast<int>(QueryInt(c.StorePath, "SELECT date FROM metric_day"));
  const std::string detail = store::Store::DetailPath(dir.path(), date);
  auto d = store::Database::Open(detail);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Exec("ATTACH DATABASE '" + c.StorePath + "' AS main_db"));
  EXPECT_EQ(QueryInt(detail, "SELECT COUNT(*) FROM detail_access"), 31);
  auto paired = d->QueryValue(
      "SELECT COUNT(DISTINCT u.val) FROM detail_access a JOIN main_db.dict_uri u ON u.id = a.uri_id"
      " JOIN main_db.dict_method m ON m.id = a.method_id WHERE m.val = 'GET'");
  ASSERT_TRUE(paired);
  EXPECT_EQ(std::get<int64_t>(*paired), 31);
}

}  // namespace
}  // namespace kestrovan::agent
