#include "store/distinct.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agg/fixture.h"
#include "store/store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using agg::testing::kChrome;
using agg::testing::kDay0;
using agg::testing::kIPhone;
using agg::testing::kT0;
using agg::testing::Req;
using namespace testutil;

constexpr int64_t kDaySeconds = 86400;

// Feeds requests through real aggregators (one per site) into a store, and
// counts independently what the stored sets must give: the page-viewing
// addresses and (address, agent) visitors of each site and day.
class DistinctTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agg::testing::SetTZ("Asia/Shanghai"); }

  void SetUp() override {
    store_ = MustOpen(dir_.File("main.db"));
    ASSERT_NE(store_, nullptr);
  }

  agg::Aggregator& site(int64_t id) {
    auto it = aggs_.find(id);
    if (it == aggs_.end()) {
      agg::Config cfg;
      cfg.site_id = id;
      it = aggs_.emplace(id, agg::Aggregator::New(cfg, rules_, matcher_)).first;
    }
    return it->second;
  }

  void feed(int64_t site_id, const Req& q) {
    agg::Aggregator& a = site(site_id);
    const model::AccessRecord r = q.Record();
    if (a.Date() != 0 && a.DateOf(r) != a.Date()) flush(site_id);
    a.FeedClassified(r, a.Classify(r));
    const int day = static_cast<int>((q.t - kT0) / kDaySeconds);
    ips_[{site_id, day}].insert(q.ip);
    uvs_[{site_id, day}].insert(q.ip + "|" + q.ua);
  }

  void flush(int64_t site_id) {
    const agg::Snapshot s = site(site_id).Flush();
    if (s.date != 0) {
      ASSERT_TRUE(store_->Write(s).has_value());
    }
  }
  void flushAll() {
    for (auto& [id, a] : aggs_) flush(id);
  }

  // The independent counts over days first..last of one site (0: all).
  std::pair<size_t, size_t> want(int64_t site_id, int first, int last) const {
    std::set<std::string> ips, uvs;
    for (const auto& [key, set] : ips_)
      if ((site_id == 0 || key.first == site_id) && key.second >= first && key.second <= last)
        ips.insert(set.begin(), set.end());
    for (const auto& [key, set] : uvs_)
      if ((site_id == 0 || key.first == site_id) && key.second >= first && key.second <= last)
        uvs.insert(set.begin(), set.end());
    return {ips.size(), uvs.size()};
  }

  SpanDistinctFigures span(int64_t site_id, int first, int last) {
    Database db = MustOpenDB(dir_.File("main.db"));
    auto f = SpanDistinct(db, site_id, kDay0 + first, kDay0 + last);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
    return f.value_or(SpanDistinctFigures{});
  }

  kestrovan::testing::TempDir dir_;
  filter::Rules rules_ = filter::Rules::New();
  spider::Matcher matcher_{spider::BuiltinDefs()};
  std::map<int64_t, agg::Aggregator> aggs_;
  std::unique_ptr<Store> store_;
  std::map<std::pair<int64_t, int>, std::set<std::string>> ips_, uvs_;
};

TEST_F(DistinctTest, SpansCountEachVisitorOnce) {
  // Three sites, five days; every address comes back on several days and
  // several sites, some with two agents.
  for (int day = 0; day < 5; ++day)
    for (int64_t s = 1; s <= 3; ++s)
      for (int i = 0; i < 300; ++i) {
        const int addr = (i * 7 + day * 53 + static_cast<int>(s) * 11) % 700;
        Req q;
        q.t = kT0 + day * kDaySeconds + i * 60;
        q.ip = "10.0." + std::to_string(addr / 256) + "." + std::to_string(addr % 256);
        q.ua = i % 3 == 0 ? kIPhone : kChrome;
        q.uri = "/p" + std::to_string(i % 20);
        feed(s, q);
      }
  flushAll();

  struct Case {
    int64_t site;
    int first, last;
  } cases[] = {{1, 0, 0}, {2, 3, 3}, {1, 0, 2}, {3, 0, 4}, {0, 0, 0}, {0, 1, 3}, {0, 0, 4}};
  for (const Case& c : cases) {
    const auto [ips, uvs] = want(c.site, c.first, c.last);
    const SpanDistinctFigures f = span(c.site, c.first, c.last);
    EXPECT_EQ(f.ip.value, static_cast<int64_t>(ips)) << c.site << " " << c.first << ".." << c.last;
    EXPECT_EQ(f.uv.value, static_cast<int64_t>(uvs)) << c.site << " " << c.first << ".." << c.last;
    EXPECT_EQ(f.ip.how, Distinct::kExact);
    EXPECT_EQ(f.uv.how, Distinct::kExact);
  }
  // The old sum of daily counts is far above the truth.
  Database db = MustOpenDB(dir_.File("main.db"));
  EXPECT_GT(Int(db, "SELECT SUM(unique_ip) FROM metric_day"),
            2 * static_cast<int64_t>(want(0, 0, 4).first));
}

// A run that stops and a later one that goes on with the same day (or the
// same log replayed) keep the day's set exact: the sets are unions.
TEST_F(DistinctTest, DayWrittenAgainStaysExact) {
  for (int i = 0; i < 100; ++i) feed(1, Req{.t = kT0 + i, .ip = "10.1.0." + std::to_string(i)});
  flushAll();
  aggs_.clear();  // a new run
  for (int i = 50; i < 150; ++i)
    feed(1, Req{.t = kT0 + 3600 + i, .ip = "10.1.0." + std::to_string(i)});
  flushAll();
  aggs_.clear();
  for (int i = 0; i < 150; i += 10)  // replayed lines
    feed(1, Req{.t = kT0 + i, .ip = "10.1.0." + std::to_string(i)});
  flushAll();
  const SpanDistinctFigures f = span(1, 0, 1);
  EXPECT_EQ(f.ip.value, 150);
  EXPECT_EQ(f.ip.how, Distinct::kExact);
}

// A database written before the sets existed: its days have figures but no
// sets. A span holding such a day is a lower bound (never below the day's
// own count); the day's next write begins a set marked incomplete.
TEST_F(DistinctTest, OlderDaysGiveLowerBounds) {
  for (int i = 0; i < 40; ++i)
    feed(1, Req{.t = kT0 + kDaySeconds + i, .ip = "10.2.0." + std::to_string(i)});
  flushAll();
  Database db = MustOpenDB(dir_.File("main.db"));
  // Day 0 as an older executable left it: a day row, no set.
  ASSERT_TRUE(db.Exec("INSERT INTO metric_day(date, site_id, request, pv, unique_ip, unique_uv) "
                      "VALUES(" +
                      std::to_string(kDay0) + ", 1, 500, 400, 90, 95)")
                  .has_value());
  SpanDistinctFigures f = span(1, 0, 1);
  EXPECT_EQ(f.ip.how, Distinct::kLower);
  EXPECT_EQ(f.ip.value, 90);  // the larger of the known set (40) and the day's count
  EXPECT_EQ(span(1, 1, 1).ip.how, Distinct::kExact);
  EXPECT_EQ(span(1, 0, 0).ip.value, 90);  // one day is its own count
  EXPECT_EQ(span(1, 0, 0).ip.how, Distinct::kExact);

  // The old day written again: its set begins, incomplete.
  for (int i = 0; i < 10; ++i)
    feed(1, Req{.t = kT0 + 7200 + i, .ip = "10.3.0." + std::to_string(i)});
  flushAll();
  EXPECT_EQ(Int(db, "SELECT complete FROM day_distinct WHERE date=" + std::to_string(kDay0) +
                        " AND kind=0"),
            0);
  f = span(1, 0, 1);
  EXPECT_EQ(f.ip.how, Distinct::kLower);
  EXPECT_EQ(f.ip.value, 90);

  // A damaged set counts as missing, not as a failure.
  ASSERT_TRUE(
      db.Exec("UPDATE day_distinct SET sketch=x'00' WHERE date=" + std::to_string(kDay0 + 1))
          .has_value());
  f = span(1, 1, 1);
  EXPECT_EQ(f.ip.value, 40);
  EXPECT_EQ(span(1, 0, 1).ip.how, Distinct::kLower);
}

// An address seen at 10:05 and 10:50 is one of hour 10's addresses.
TEST_F(DistinctTest, HoursCountDistinctWithinTheHour) {
  feed(1, Req{.t = kT0, .ip = "10.4.0.1"});
  feed(1, Req{.t = kT0 + 45 * 60, .ip = "10.4.0.1"});
  feed(1, Req{.t = kT0 + 45 * 60, .ip = "10.4.0.1", .ua = kIPhone});
  feed(1, Req{.t = kT0 + 46 * 60, .ip = "10.4.0.2"});
  flush(1);
  feed(1, Req{.t = kT0 + 47 * 60, .ip = "10.4.0.1"});  // after a flush
  feed(1, Req{.t = kT0 + 3600, .ip = "10.4.0.1"});     // hour 11
  feed(2, Req{.t = kT0, .ip = "10.4.0.1"});
  flushAll();
  Database db = MustOpenDB(dir_.File("main.db"));
  auto one = HourDistinct(db, 1, kDay0, kDay0);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].hour, 10);
  EXPECT_EQ((*one)[0].ip, 2);
  EXPECT_EQ((*one)[0].uv, 3);
  EXPECT_EQ((*one)[1].hour, 11);
  EXPECT_EQ((*one)[1].ip, 1);
  auto all = HourDistinct(db, 0, kDay0, kDay0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[0].ip, 3);  // each site's addresses
}

}  // namespace
}  // namespace kestrovan::store
