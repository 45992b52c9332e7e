// Late lines of the previous day join it while it is kept open after
// midnight, unique counts included; a day entered again (a line later than
// that, a second log file of the same day) continues that day's stored
// totals instead of restarting them from zero.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::TempDir;

constexpr std::string_view kCrawler = "Mozilla/5.0 (compatible; Baiduspider/2.0)";

// A text-format line at a local time of the form "30/Mar/2024:23:59:58".
std::string lineAt(std::string_view when, std::string_view path = "/a",
                   std::string_view ip = "1.2.3.4") {
  return fmt::format("{} - - [{} +0800] \"GET {} HTTP/1.1\" 200 100 \"-\" \"{}\"", ip, when, path,
                     kCrawler);
}

class DayEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  std::unique_ptr<Agent> newAgent(bool detail = false, std::chrono::milliseconds day_grace = {},
                                  int64_t day_grace_lines = 0) {
    Config c;
    c.day_grace = day_grace;
    c.day_grace_lines = day_grace_lines;
    c.store_path = file("main.db");
    c.detail = detail;
    c.detail_dir = file("");
    c.flush_interval = std::chrono::hours(1);  // only day changes and Close flush
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message);
    return a ? std::move(*a) : nullptr;
  }

  int64_t queryInt(const std::string& sql) {
    auto d = store::Database::Open(file("main.db"));
    EXPECT_TRUE(d.has_value());
    auto v = d->QueryValue(sql);
    EXPECT_TRUE(v.has_value()) << sql;
    if (!v || !std::holds_alternative<int64_t>(*v)) return -1;
    return std::get<int64_t>(*v);
  }

  int64_t day(int date, std::string_view column = "request") {
    return queryInt(fmt::format("SELECT {} FROM metric_day WHERE date = {}", column, date));
  }
  int64_t minutes(int date) {
    return queryInt(fmt::format("SELECT SUM(request) FROM metric_minute WHERE date = {}", date));
  }

  // A file of the test's directory (of its subdirectory sub_, when set).
  std::string file(const std::string& name) const { return dir_.File(sub_ + name); }

  TempDir dir_;
  std::string sub_;
};

TEST_F(DayEntryTest, LateLineAfterMidnightKeepsBothDays) {
  auto a = newAgent();
  for (int i = 0; i < 10; ++i) a->IngestLine(lineAt("30/Mar/2024:23:59:58"));
  a->IngestLine(lineAt("31/Mar/2024:00:00:00"));
  a->IngestLine(lineAt("30/Mar/2024:23:59:59"));  // logged a second late: back to the 30th
  for (int i = 0; i < 5; ++i) a->IngestLine(lineAt("31/Mar/2024:00:00:01"));
  ASSERT_TRUE(a->Close());

  EXPECT_EQ(day(20240330), 11);
  EXPECT_EQ(day(20240330, "spider_request"), 11);
  EXPECT_EQ(day(20240331), 6);
  EXPECT_EQ(day(20240331, "page_request"), 6);
  EXPECT_EQ(minutes(20240330), 11);
  EXPECT_EQ(minutes(20240331), 6);
}

// Lines of the 30th from clients a and b, the first line of the 31st, then
// late lines of the 30th from a and c. Kept open, the 30th counts three
// clients and its late rows go to its own detail file; closed before the
// late lines came (a grace period that has passed, in wall time or in lines
// of the new day), the day is entered again: every request still counts, but
// its unique sets start afresh.
TEST_F(DayEntryTest, LateLinesOfThePreviousDay) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;  // {}: the default
    int64_t grace_lines;              // 0: the default
    int64_t unique_ips_30th;
  };
  const Case cases[] = {
      {"within the grace period", {}, 0, 3},
      {"after the grace period", std::chrono::milliseconds(1), 0, 2},
      {"after the new day's first line", {}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sub_ = fmt::format("case{}/", &c - cases);
    ASSERT_EQ(::mkdir(file("").c_str(), 0755), 0);
    auto a = newAgent(/*detail=*/true, c.grace, c.grace_lines);
    a->IngestLine(lineAt("30/Mar/2024:23:59:58", "/a", "10.0.0.1"));
    a->IngestLine(lineAt("30/Mar/2024:23:59:58", "/b", "10.0.0.2"));
    a->IngestLine(lineAt("31/Mar/2024:00:00:01", "/a", "10.0.0.9"));
    // Past the period (a sleep that outlasts it, not a measurement); the
    // flush closes the 30th.
    if (c.grace.count() > 0) std::this_thread::sleep_for(c.grace * 5);
    if (c.grace.count() > 0 || c.grace_lines > 0) ASSERT_TRUE(a->Flush());
    a->IngestLine(lineAt("30/Mar/2024:23:59:59", "/a", "10.0.0.1"));
    a->IngestLine(lineAt("30/Mar/2024:23:59:59", "/c", "10.0.0.3"));
    a->IngestLine(lineAt("31/Mar/2024:00:00:02", "/a", "10.0.0.9"));
    ASSERT_TRUE(a->Close());

    EXPECT_EQ(day(20240330), 4);
    EXPECT_EQ(day(20240331), 2);
    EXPECT_EQ(minutes(20240330), 4);
    EXPECT_EQ(queryInt("SELECT SUM(request) FROM dim_ip WHERE date = 20240330"), 4);
    EXPECT_EQ(day(20240330, "unique_ip"), c.unique_ips_30th);
    EXPECT_EQ(day(20240331, "unique_ip"), 1);
    // Every line parsed, whichever day's aggregator took it.
    EXPECT_EQ(queryInt("SELECT MAX(parsed) FROM agent_run"), 6);
    for (const auto& [name, rows] :
         {std::pair{"detail-20240330.db", 4}, {"detail-20240331.db", 2}}) {
      auto d = store::Database::Open(file(name));
      ASSERT_TRUE(d);
      auto n = d->QueryValue("SELECT COUNT(*) FROM detail_access");
      ASSERT_TRUE(n);
      EXPECT_EQ(std::get<int64_t>(*n), rows) << name;
    }
  }
}

// A line of a day older than the one kept open takes its place (the kept
// day closed first): the current day keeps its unique sets.
TEST_F(DayEntryTest, OlderDayTakesThePreviousDaysPlace) {
  auto a = newAgent();
  a->IngestLine(lineAt("30/Mar/2024:23:59:58", "/a", "10.0.0.1"));
  a->IngestLine(lineAt("31/Mar/2024:00:00:01", "/a", "10.0.0.1"));
  a->IngestLine(lineAt("29/Mar/2024:12:00:00", "/a", "10.0.0.1"));
  a->IngestLine(lineAt("31/Mar/2024:00:00:02", "/a", "10.0.0.2"));
  a->IngestLine(lineAt("30/Mar/2024:23:59:59", "/a", "10.0.0.2"));
  a->IngestLine(lineAt("31/Mar/2024:00:00:03", "/a", "10.0.0.1"));
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(day(20240329), 1);
  EXPECT_EQ(day(20240330), 2);
  EXPECT_EQ(day(20240331), 3);
  EXPECT_EQ(day(20240331, "unique_ip"), 2);
  EXPECT_EQ(minutes(20240330), 2);
  EXPECT_EQ(minutes(20240331), 3);
}

TEST_F(DayEntryTest, SecondRunOverTheSameDayAddsToIt) {
  // Two log files of one past day, replayed one after the other.
  for (int run = 0; run < 2; ++run) {
    auto a = newAgent();
    for (int i = 0; i < 3 + run; ++i)
      a->IngestLine(lineAt("30/Mar/2024:10:00:00", fmt::format("/r{}", run)));
    ASSERT_TRUE(a->Close());
  }
  EXPECT_EQ(day(20240330), 7);
  EXPECT_EQ(minutes(20240330), 7);
}

// A second run over the same day (as a restarted tail or listen, or a late
// line after midnight) continues the crawler and session rows rather than
// replacing them with its own counts since then.
TEST_F(DayEntryTest, CrawlerAndSessionRowsOfADayEnteredAgain) {
  for (int run = 0; run < 2; ++run) {
    auto a = newAgent();
    for (int i = 0; i < 3 + run; ++i) a->IngestLine(lineAt("30/Mar/2024:10:00:00"));
    ASSERT_TRUE(a->Close());
  }
  EXPECT_EQ(day(20240330, "spider_request"), 7);
  EXPECT_EQ(queryInt("SELECT total FROM dim_spider WHERE date = 20240330"), 7);
  EXPECT_EQ(queryInt("SELECT h10 FROM dim_spider WHERE date = 20240330"), 7);
  EXPECT_EQ(queryInt("SELECT request FROM session WHERE date = 20240330"), 7);
}

// Several threads feeding one site lines of two days in turn (workers taking
// batches from either side of midnight) make the day change back and forth
// many times a second: every line is stored once, in its own day, and none
// is dropped for being behind.
class AlternatingDaysTest : public DayEntryTest {
 protected:
  // Feeds lines per thread; returns the lines of each day.
  int64_t feedAlternating(Agent& a, int lines_per_thread) {
    constexpr int kThreads = 4;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&a, t, lines_per_thread] {
        for (int i = 0; i < lines_per_thread; ++i) {
          a.IngestLine(lineAt((i + t) % 2 == 0 ? "30/Mar/2024:23:59:59" : "31/Mar/2024:00:00:00",
                              fmt::format("/p{}", i % 50)));
        }
      });
    }
    for (auto& w : workers) w.join();
    return kThreads * lines_per_thread / 2;
  }
};

TEST_F(AlternatingDaysTest, EveryLineStoredInItsDay) {
  auto a = newAgent();
  const int64_t half = feedAlternating(*a, 1500);
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(day(20240330), half);
  EXPECT_EQ(day(20240331), half);
  EXPECT_EQ(minutes(20240330), half);
  EXPECT_EQ(minutes(20240331), half);
  EXPECT_EQ(queryInt("SELECT SUM(request) FROM dim_uri WHERE date = 20240331"), half);
  EXPECT_EQ(queryInt("SELECT SUM(total) FROM dim_spider WHERE date = 20240330"), half);
}

// Each day change also switches detail files, so fewer lines here.
TEST_F(AlternatingDaysTest, EveryDetailRowInItsDaysFile) {
  auto a = newAgent(/*detail=*/true);
  const int64_t half = feedAlternating(*a, 150);
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(day(20240330), half);
  for (const char* file : {"detail-20240330.db", "detail-20240331.db"}) {
    auto d = store::Database::Open(dir_.File(file));
    ASSERT_TRUE(d);
    auto rows = d->QueryValue("SELECT COUNT(*) FROM detail_access");
    auto seconds = d->QueryValue("SELECT COUNT(DISTINCT ts) FROM detail_access");
    ASSERT_TRUE(rows && seconds);
    EXPECT_EQ(std::get<int64_t>(*rows), half) << file;
    EXPECT_EQ(std::get<int64_t>(*seconds), 1) << file;  // its own second only
  }
}

}  // namespace
}  // namespace kestrovan::agent
