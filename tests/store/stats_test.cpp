// The stats command, run as the real executable on databases in a temporary
// directory.
#include <gtest/gtest.h>

#include <string>

#include "store/store.h"
#include "store_test_util.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using testing::RunKestrovan;
using testing::TempDir;
using namespace testutil;

// Widths count code points: "站点" gets 22 spaces, "全量请求" 6 in front.
const std::string kHeader =
    "站点                             全量请求       页面请求         PV       蜘蛛      慢请求  "
    "       下行字节         上行字节     独立IP       UV\n";

// Builds the table-count block that stats prints after the site rows. It holds twelve table names
// in a fixed order, so n must follow kRows, then a total line. Each count is right-aligned in a
// 10-character field: a count of 3 gets 9 spaces before it.
std::string Counts(const int (&n)[12]) {
  static const char* const kRows[] = {
      "  metric_minute  ", "  metric_day     ", "  dim_uri        ", "  dim_ip         ",
      "  dim_referer    ", "  dim_status     ", "  dim_method     ", "  dim_spider     ",
      "  dim_ua         ", "  session        ", "  slow           ", "  missing_path   "};
  std::string out;
  int total = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string v = std::to_string(n[i]);
    out += kRows[i] + std::string(10 - v.size(), ' ') + v + " 行\n";
    total += n[i];
  }
  return out + "  合计 " + std::to_string(total) + " 行\n";
}

// The file does not exist yet; stats still exits 0, prints date 0 since there is no day data, and
// reports every table as empty.
TEST(StatsCommand, NewDatabase) {
  TempDir dir;
  const std::string db = dir.File("new.db");
  auto r = RunKestrovan({"stats", "-db", db});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "主库: " + db + "\n日期: 0\n" + kHeader + Counts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Makes a snapshot for one site and day with a single minute row whose request count matches the
// day total; every other total keeps its default.
agg::Snapshot Day(int date, int64_t site, int64_t request) {
  agg::Snapshot s;
  s.date = date;
  s.site_id = site;
  agg::MinuteDelta m;
  m.date = date;
  m.site_id = site;
  m.request = request;
  s.minutes.push_back(m);
  s.day_totals.request = request;
  return s;
}

TEST(StatsCommand, FilledDatabase) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  {
    auto st = MustOpen(db);
    ASSERT_TRUE(st);
    const int64_t a = *st->SiteID("测试站点");
    const int64_t b = *st->SiteID("a-very-long-site-name.example.com");
    ASSERT_TRUE(st->Write(Day(20240501, a, 10)));
    agg::Snapshot sa = Day(20240502, a, 1200);
    // The day totals are cleared, then every printed column gets a distinct value, so a column
    // printed in the wrong place would show.
    sa.day_totals = {};
    sa.day_totals.request = 1200, sa.day_totals.page_request = 1000, sa.day_totals.pv = 900;
    sa.day_totals.spider_req = 50, sa.day_totals.slow_count = 3, sa.day_totals.sent_bytes = 1048576;
    sa.day_totals.recv_bytes = 2048, sa.day_unique_ips = 100, sa.day_unique_uvs = 120;
    sa.ips.emplace_back();
    sa.ips.back().ip = "1.2.3.4";
    sa.sessions.emplace_back();
    sa.sessions.back().key = "k";
    sa.sessions.back().date = 20240502;
    ASSERT_TRUE(st->Write(sa));
    agg::Snapshot sb = Day(20240502, b, 5000);
    sb.day_totals.page_request = 4000, sb.day_totals.pv = 3000, sb.day_totals.spider_req = 200;
    sb.day_totals.slow_count = 10, sb.day_totals.sent_bytes = 123456789;
    sb.day_totals.recv_bytes = 98765, sb.day_unique_ips = 300, sb.day_unique_uvs = 350;
    sb.uris.emplace_back();
    sb.uris.back().uri = "/";
    ASSERT_TRUE(st->Write(sb));
  }
  // Three snapshots give 3 minute rows and 3 day rows. sa adds the single IP row and the single
  // session, and sb adds the single URI row. These counts describe the whole file, so they stay
  // the same whatever -date selects.
  const std::string counts = Counts({3, 3, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0});

  // Without -date: the latest day; rows by request, largest first; a name
  // longer than 24 characters pushes its row to the right.
  auto r = RunKestrovan({"stats", "-db", db});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "主库: " + db + "\n日期: 20240502\n" + kHeader +
                "a-very-long-site-name.example.com       5000       4000       3000      200     "
                "  10    123456789        98765      300      350\n"
                "测试站点                           1200       1000        900       50        3  "
                "    1048576         2048      100      120\n" +
                counts);

  // The older day shows only the site written on it, with its request total of 10 and zeroes in
  // every other column.
  r = RunKestrovan({"stats", "-db", db, "-date", "20240501"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "主库: " + db + "\n日期: 20240501\n" + kHeader +
                       "测试站点                             10          0          0        0  "
                       "      0            0            0        0        0\n" +
                       counts);

  // A day with no data prints the header with no site rows and still exits 0.
  r = RunKestrovan({"stats", "-db", db, "-date", "20991231"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "主库: " + db + "\n日期: 20991231\n" + kHeader + counts);
}

TEST(StatsCommand, OpenFailure) {
  TempDir dir;
  // 4096 bytes of 'x' are not a SQLite file, so setup fails: stats exits 1, writes nothing to
  // stdout, and its stderr starts with the open and schema failure prefixes; rfind at 0 checks the
  // prefix only.
  testing::WriteFile(dir.File("junk.db"), std::string(4096, 'x'));
  auto r = RunKestrovan({"stats", "-db", dir.File("junk.db")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("打开失败: 建表失败: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kestrovan::store
