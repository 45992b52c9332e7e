#include "agent/agent.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/calendar.h"
#include "spider/dns_verifier.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::TempDir;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  Config baseConfig() const {
    Config c;
    c.store_path = dir_.File("main.db");
    c.detail_dir = dir_.File("detail");
    return c;
  }

  std::unique_ptr<Agent> newAgent(Config c) {
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message);
    return a ? std::move(*a) : nullptr;
  }

  int64_t queryInt(const std::string& sql, const std::string& db = "") {
    auto d = store::Database::Open(db.empty() ? dir_.File("main.db") : db);
    EXPECT_TRUE(d.has_value());
    auto v = d->QueryValue(sql);
    EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
    if (!v || !std::holds_alternative<int64_t>(*v)) return -1;
    return std::get<int64_t>(*v);
  }

  TempDir dir_;
};

// A text-format line of the given local time (Asia/Shanghai) for today or
// another day; crawler lines use a Baiduspider user agent.
std::string textLine(std::time_t t, std::string_view path = "/a", int status = 200,
                     std::string_view ua = "curl/8.0", std::string_view ip = "1.2.3.4") {
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0800", &tm);
  return fmt::format("{} - - [{}] \"GET {} HTTP/1.1\" {} 100 \"-\" \"{}\"", ip, when, path, status,
                     ua);
}

std::string JSONLine(std::string_view host, std::time_t t, std::string_view uri = "/") {
  return fmt::format(
      R"({{"host":"{}","remote_addr":"9.9.9.9","method":"GET","uri":"{}","status":200,"msec":{}}})",
      host, uri, t);
}

TEST_F(AgentTest, CountersForBlankBadAndGoodLines) {
  auto a = newAgent(baseConfig());
  const std::time_t now = std::time(nullptr);
  a->IngestLine("   ");
  a->IngestLine("garbage");
  a->IngestLine(textLine(now));
  a->IngestLine(textLine(now, "/logo.png", 200, "Baiduspider/2.0"));
  auto st = a->Stats();
  EXPECT_EQ(st["lines"], 4);
  EXPECT_EQ(st["parsed"], 2);
  EXPECT_EQ(st["failed"], 1);
  EXPECT_EQ(st["filtered"], 1);
  // Both: Baiduspider of the named table, and curl (the line's agent) of the
  // public crawler list.
  EXPECT_EQ(st["spiders"], 2);
  EXPECT_EQ(st["sites"], 1);
  EXPECT_EQ(st["bytes"],
            static_cast<int64_t>(3 + 7 + textLine(now).size() +
                                 textLine(now, "/logo.png", 200, "Baiduspider/2.0").size()));
  EXPECT_GT(st["rss"], 0);
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(queryInt("SELECT request FROM metric_day"), 2);
  EXPECT_EQ(queryInt("SELECT spider_request FROM metric_day"), 2);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM spider WHERE id = 1 OR name = 'curl'"), 2);
}

// Answers from a table: one genuine Googlebot address, one that claims
// Google's name without it leading back.
class GoogleTables : public spider::Resolver {
 public:
  Answer Reverse(const std::string& addr) override {
    if (addr == "66.249.66.1" || addr == "203.0.113.7")
      return {true, {"crawl-66-249-66-1.googlebot.com."}};
    return {true, {}};
  }
  Answer Forward(const std::string& name) override {
    if (name == "crawl-66-249-66-1.googlebot.com.") return {true, {"66.249.66.1"}};
    return {true, {}};
  }
};

// A crawler of the public list is stored under its family's name and id; a
// named crawler from an address that is not its operator's counts as fake
// once the verdict is in, and as genuine before it.
TEST_F(AgentTest, LongTailAndFakeCrawlers) {
  auto a = newAgent(baseConfig());
  auto v = std::make_shared<spider::DNSVerifier>(std::make_unique<GoogleTables>(),
                                                 spider::VerifierOptions{.lookups_per_sec = 1000});
  a->SetSpiderVerifier(v);
  const std::time_t now = std::time(nullptr);
  const std::string google =
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
  const std::string apple =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/13.1.1 Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)";
  a->IngestLine(textLine(now, "/a", 200, google, "66.249.66.1"));
  a->IngestLine(textLine(now, "/a", 200, google, "203.0.113.7"));  // before the verdict
  a->IngestLine(textLine(now, "/a", 200, apple, "17.58.0.1"));
  v->WaitIdle();
  a->IngestLine(textLine(now, "/b", 200, google, "66.249.66.1"));
  a->IngestLine(textLine(now, "/b", 200, google, "203.0.113.7"));
  a->IngestLine(textLine(now, "/b", 200, apple, "17.58.0.1"));
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(queryInt("SELECT total * 100 + fake FROM dim_spider WHERE spider_id = 2"), 401);
  EXPECT_EQ(
      queryInt("SELECT total * 100 + fake FROM dim_spider d JOIN spider s ON s.id = d.spider_id "
               "WHERE s.name = 'Applebot'"),
      200);
  EXPECT_EQ(queryInt("SELECT id FROM spider WHERE name = 'Applebot'"), 1174);  // crawler_ids.tsv
  EXPECT_EQ(queryInt("SELECT spider_request * 100 + fake_spider_request FROM metric_day"), 601);
  EXPECT_EQ(queryInt("SELECT pv FROM metric_day"), 0);
  EXPECT_EQ(
      queryInt("SELECT COUNT(*) FROM spider WHERE id = 2 AND host = 'googlebot.com google.com'"),
      1);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM spider WHERE name = 'Applebot' AND host = ''"), 1);
}

TEST_F(AgentTest, RoutesByHostAndCapsSites) {
  Config c = baseConfig();
  c.route_by_host = true;
  c.max_sites = 2;
  auto a = newAgent(c);
  EXPECT_EQ(a->Sites(), 0);  // sites appear as hosts are seen
  const std::time_t now = std::time(nullptr);
  for (const char* host : {"Shop-A:8080", " shop-a ", "shop-a"}) a->IngestLine(JSONLine(host, now));
  a->IngestLine(textLine(now));  // the text format carries no host
  a->IngestLine(JSONLine("third.example", now));
  auto st = a->Stats();
  EXPECT_EQ(st["sites"], 2);
  EXPECT_EQ(st["dropped"], 1);
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(queryInt("SELECT m.request FROM metric_day m JOIN site s ON s.id = m.site_id WHERE "
                     "s.name = 'shop-a'"),
            3);
  // A record without a host goes to the configured site ("default" here).
  EXPECT_EQ(queryInt("SELECT m.request FROM metric_day m JOIN site s ON s.id = m.site_id WHERE "
                     "s.name = 'default'"),
            1);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM site"), 2);
}

TEST_F(AgentTest, HostNamesOfSites) {
  Config c = baseConfig();
  c.route_by_host = true;
  auto a = newAgent(c);
  const std::time_t now = std::time(nullptr);
  for (const char* host : {"-", "", ":8080", "[2001:db8::1]:443", "[2001:db8::1]"})
    a->IngestLine(JSONLine(host, now));
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(queryInt("SELECT request FROM metric_day m JOIN site s ON s.id = m.site_id WHERE "
                     "s.name = 'default'"),
            2);
  EXPECT_EQ(queryInt("SELECT request FROM metric_day m JOIN site s ON s.id = m.site_id WHERE "
                     "s.name = ':8080'"),
            1);
  EXPECT_EQ(queryInt("SELECT request FROM metric_day m JOIN site s ON s.id = m.site_id WHERE "
                     "s.name = '[2001:db8::1]'"),
            2);
}

TEST_F(AgentTest, RecordsWithoutAHostGoToTheNamedSite) {
  Config c = baseConfig();
  c.route_by_host = true;
  c.site_name = "shop.example";
  auto a = newAgent(c);
  const std::time_t now = std::time(nullptr);
  a->IngestLine(textLine(now));  // nginx's standard text log carries no host
  a->IngestLine(textLine(now, "/b"));
  for (const char* host : {"-", " ", "Other.example:8080"}) a->IngestLine(JSONLine(host, now));
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(queryInt("SELECT request FROM metric_day m JOIN site s ON s.id = m.site_id WHERE "
                     "s.name = 'shop.example'"),
            4);
  EXPECT_EQ(queryInt("SELECT request FROM metric_day m JOIN site s ON s.id = m.site_id WHERE "
                     "s.name = 'other.example'"),
            1);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM site"), 2);
}

TEST_F(AgentTest, FlushesEveryNLines) {
  Config c = baseConfig();
  c.flush_every = 3;
  c.flush_interval = std::chrono::hours(1);
  auto a = newAgent(c);
  const std::time_t now = std::time(nullptr);
  a->IngestLine(textLine(now));
  a->IngestLine(textLine(now));
  a->WaitForWriter();
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM metric_day"), 0);
  a->IngestLine(textLine(now));
  a->WaitForWriter();
  EXPECT_EQ(queryInt("SELECT request FROM metric_day"), 3);
  ASSERT_TRUE(a->Close());
}

TEST_F(AgentTest, ResumesTodaysTotalsInANewProcess) {
  const std::time_t now = std::time(nullptr);
  for (int run = 0; run < 2; ++run) {
    auto a = newAgent(baseConfig());
    for (int i = 0; i < 5; ++i) a->IngestLine(textLine(now));
    ASSERT_TRUE(a->Close());
  }
  // The day row keeps the larger value, so without the resume it would stay 5.
  EXPECT_EQ(queryInt("SELECT request FROM metric_day"), 10);
  EXPECT_EQ(queryInt("SELECT SUM(request) FROM metric_minute"), 10);
}

// A line of yesterday after today's lines is taken by the previous-day
// aggregator: today stays open (nothing stored before Close), and each day's
// requests and detail rows end up in their own day.
TEST_F(AgentTest, LineOfYesterdayKeepsTodayOpen) {
  Config c = baseConfig();
  c.detail = true;
  c.flush_interval = std::chrono::hours(1);
  auto a = newAgent(c);
  const std::time_t now = std::time(nullptr);
  const std::time_t yesterday = now - 86400;
  a->IngestLine(textLine(now));
  a->IngestLine(textLine(now));
  a->IngestLine(textLine(yesterday));
  a->IngestLine(textLine(now));
  EXPECT_EQ(queryInt(fmt::format("SELECT COUNT(*) FROM metric_day WHERE date = {}", cal::Today())),
            0);
  ASSERT_TRUE(a->Close());
  std::tm tm{};
  localtime_r(&yesterday, &tm);
  const int yday = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  EXPECT_EQ(queryInt(fmt::format("SELECT request FROM metric_day WHERE date = {}", cal::Today())),
            3);
  EXPECT_EQ(queryInt(fmt::format("SELECT request FROM metric_day WHERE date = {}", yday)), 1);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM detail_access",
                     c.detail_dir + fmt::format("/detail-{}.db", cal::Today())),
            3);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM detail_access",
                     c.detail_dir + fmt::format("/detail-{}.db", yday)),
            1);
}

TEST_F(AgentTest, DetailRowsFollowTheAgentsSlowThreshold) {
  Config c = baseConfig();
  c.detail = true;
  c.slow_time = 0;  // the aggregator falls back to 1 s; the detail rows take 0 literally
  auto a = newAgent(c);
  a->IngestLine(
      R"({"uri":"/p?q=1","remote_addr":"5.6.7.8","method":"post","status":404,"take_time":0.25,"user_agent":"Baiduspider","referer":"https://r/","msec":)" +
      std::to_string(std::time(nullptr)) + "}");
  ASSERT_TRUE(a->Close());
  const std::string detail = c.detail_dir + fmt::format("/detail-{}.db", cal::Today());
  EXPECT_EQ(queryInt("SELECT is_slow FROM detail_access", detail), 1);
  EXPECT_EQ(queryInt("SELECT take_ms FROM detail_access", detail), 250);
  EXPECT_EQ(queryInt("SELECT is_spider FROM detail_access", detail), 1);
  EXPECT_EQ(queryInt("SELECT status FROM detail_access", detail), 404);
  EXPECT_EQ(queryInt("SELECT slow_count FROM metric_day"), 0);
  // Ids point at the full strings in the main database's dictionaries.
  EXPECT_EQ(queryInt("SELECT uri_id FROM detail_access", detail),
            queryInt("SELECT id FROM dict_uri WHERE val = '/p?q=1'"));
  EXPECT_EQ(queryInt("SELECT method_id FROM detail_access", detail),
            queryInt("SELECT id FROM dict_method WHERE val = 'POST'"));
}

TEST_F(AgentTest, FailedWriteIsKeptAndWrittenLater) {
  Config c = baseConfig();
  c.flush_interval = std::chrono::hours(1);
  c.store_options.busy_timeout_ms = 50;
  auto a = newAgent(c);
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < 4; ++i) a->IngestLine(textLine(now, "/p" + std::to_string(i)));

  {
    // Another connection holds the write lock past the agent's busy timeout.
    auto other = store::Database::Open(c.store_path);
    ASSERT_TRUE(other);
    auto tx = other->Begin(store::TxMode::kImmediate);
    ASSERT_TRUE(tx);
    // The writer's failure, as it is.
    auto flushed = a->Flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message, "database is locked");
    for (int i = 0; i < 3; ++i) a->IngestLine(textLine(now, "/q"));
    EXPECT_FALSE(a->Flush());
  }
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(queryInt("SELECT request FROM metric_day"), 7);
  EXPECT_EQ(queryInt("SELECT SUM(request) FROM metric_minute"), 7);
  EXPECT_EQ(queryInt("SELECT SUM(request) FROM dim_uri"), 7);
  EXPECT_EQ(
      queryInt("SELECT request FROM dim_uri JOIN dict_uri d ON d.id = uri_id WHERE d.val = '/q'"),
      3);
}

// Whether due sites leave their changes for later or wait while the writer
// is behind, every line is stored once.
class ConcurrentIngest : public AgentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentIngest, TimedFlushesCountEveryLine) {
  Config c = baseConfig();
  c.route_by_host = true;
  c.flush_every = 50;
  c.wait_for_writer = GetParam();
  auto a = newAgent(c);
  const std::time_t now = std::time(nullptr);
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done) (void)a->Flush();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i)
        a->IngestLine(JSONLine(i % 2 ? "a.example" : "b.example", now, fmt::format("/w{}", w)));
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  flusher.join();
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(queryInt("SELECT SUM(request) FROM metric_day"), 2000);
  EXPECT_EQ(queryInt("SELECT SUM(request) FROM metric_minute"), 2000);
  EXPECT_EQ(queryInt("SELECT SUM(request) FROM dim_uri"), 2000);
}

INSTANTIATE_TEST_SUITE_P(WriterModes, ConcurrentIngest, ::testing::Bool());

// A write that waits for another connection's lock holds up neither the
// lines nor their detail rows: every line is taken while the writer still
// waits (nothing has failed yet: its busy timeout is far off), and once the
// lock is gone Close stores them all.
TEST_F(AgentTest, IngestGoesOnWhileAWriteWaits) {
  Config c = baseConfig();
  c.flush_every = 1;  // every line is due
  c.detail = true;
  c.store_options.busy_timeout_ms = 120000;
  std::vector<std::string> notices;
  std::mutex notices_mu;
  c.say = [&](std::string_view line) {
    std::lock_guard lock(notices_mu);
    notices.emplace_back(line);
  };
  auto a = newAgent(c);
  const std::time_t now = std::time(nullptr);
  a->IngestLine(textLine(now, "/p0"));
  a->WaitForWriter();
  constexpr int kLines = 2000;
  {
    auto other = store::Database::Open(c.store_path);
    ASSERT_TRUE(other);
    auto tx = other->Begin(store::TxMode::kImmediate);
    ASSERT_TRUE(tx);
    for (int i = 1; i < kLines; ++i) a->IngestLine(textLine(now, fmt::format("/p{}", i)));
    EXPECT_EQ(a->Stats()["parsed"], kLines);
    std::lock_guard lock(notices_mu);
    EXPECT_TRUE(notices.empty()) << notices.front();
  }
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(queryInt("SELECT request FROM metric_day"), kLines);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM dim_uri"), kLines);
  const int64_t date = queryInt("SELECT date FROM metric_day");
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM detail_access",
                     c.detail_dir + fmt::format("/detail-{}.db", date)),
            kLines);
}

}  // namespace
}  // namespace kestrovan::agent
