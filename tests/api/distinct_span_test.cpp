// Distinct visitors and addresses of spans through the whole path: a log of
// many days and three sites replayed by the real `kestrovan replay`, then
// GET /api/range for one site and for all sites over 1, 3 and 30 days,
// compared with distinct counts taken from the log itself. One day is exact;
// a span is exact where the stored sets are exact lists and within 1% where a
// busy site's days are HyperLogLogs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/site_fixture.h"
#include "base/calendar.h"

namespace kestrovan::testing {
namespace {

constexpr const char* kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
};

struct Visit {
  std::string ip, ua;
};

class DistinctSpanTest : public SiteApiTest {
 protected:
  // Not the site_log.h sites: this test's own three.
  void SetUp() override {
    clock_.store(DayTime(kDay, 23, 0));
    // "small" and "mid": 30 days each, visitors returning across days and
    // sites. "busy": the last 3 days with some 21,000 addresses a day (more
    // than a day set holds exactly), many of them back on the next day.
    addSite("small", 30, 120, 400, 0);
    addSite("mid", 30, 900, 2500, 300);
    addSite("busy", 3, 30000, 40000, 1000000);
    for (const auto& [site, log] : logs_) ASSERT_NO_FATAL_FAILURE(ReplaySite(site, log, "UTC"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(Login());
  }

  // `per_day` page views a day by addresses drawn from a pool of `pool`
  // (offset by `base`), over the `days` days ending on kDay.
  void addSite(const std::string& site, int days, int per_day, int pool, int base) {
    std::string& log = logs_[site];
    uint64_t x = std::hash<std::string>{}(site) | 1;
    for (int d = days - 1; d >= 0; --d) {
      const int date = cal::AddDays(kDay, -d);
      for (int i = 0; i < per_day; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int n = base + static_cast<int>(x % static_cast<uint64_t>(pool));
        const std::string ip = fmt::format("10.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255);
        const char* ua = kAgents[(x >> 40) % 3];
        const int second = static_cast<int>(int64_t{i} * 86399 / per_day);
        const std::string time = fmt::format("{:02d}/{}/{}:{:02d}:{:02d}:{:02d}", date % 100,
                                             kMonths[date / 100 % 100 - 1], date / 10000,
                                             second / 3600, second / 60 % 60, second % 60);
        log += api::testlog::Line(ip, time, "GET", "/p" + std::to_string(i % 50), 200, 500, "", ua,
                                  0.05);
        visits_[{site, date}].push_back({ip, ua});
      }
    }
  }

  // The log's own distinct addresses and visitors of site (or all, "") over
  // the `days` days ending on kDay.
  std::pair<int64_t, int64_t> fromLog(const std::string& site, int days) const {
    std::set<std::string> ips, uvs;
    const int first = cal::AddDays(kDay, -(days - 1));
    for (const auto& [key, list] : visits_) {
      if ((!site.empty() && key.first != site) || key.second < first || key.second > kDay) continue;
      for (const Visit& v : list) {
        ips.insert(v.ip);
        uvs.insert(v.ip + "|" + v.ua);
      }
    }
    return {static_cast<int64_t>(ips.size()), static_cast<int64_t>(uvs.size())};
  }

  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::map<std::string, std::string> logs_;
  std::map<std::pair<std::string, int>, std::vector<Visit>> visits_;
};

TEST_F(DistinctSpanTest, RangeCountsEachVisitorOnceOverSpansAndSites) {
  // Site ids in order of first sight: the logs are replayed in name order.
  const std::map<std::string, int> ids = {{"busy", 1}, {"mid", 2}, {"small", 3}};
  for (const std::string site : {"small", "mid", "busy", ""}) {
    for (int days : {1, 3, 30}) {
      const auto [ips, uvs] = fromLog(site, days);
      const std::string path = fmt::format("/api/range?from={}&to={}&site_id={}",
                                           cal::DateText(cal::AddDays(kDay, -(days - 1))),
                                           cal::DateText(kDay), site.empty() ? 0 : ids.at(site));
      const Json got = Ok(path);
      const Json& sum = got["summary"];
      const std::string what = fmt::format("{} over {} days", site.empty() ? "all" : site, days);
      // Exact where every day of the span is an exact set; the busy site's
      // days are estimates, within 1%.
      const bool exact = days == 1 && !site.empty() ? true : site != "busy" && site != "";
      const double ip_err = std::fabs(sum["ip"].get<double>() - ips) / static_cast<double>(ips);
      const double uv_err = std::fabs(sum["uv"].get<double>() - uvs) / static_cast<double>(uvs);
      std::printf("%s: ip %lld (log %lld, %.3f%%), uv %lld (log %lld, %.3f%%), %s\n", what.c_str(),
                  static_cast<long long>(sum["ip"].get<int64_t>()), static_cast<long long>(ips),
                  100 * ip_err, static_cast<long long>(sum["uv"].get<int64_t>()),
                  static_cast<long long>(uvs), 100 * uv_err, sum["distinct"].dump().c_str());
      if (exact) {
        EXPECT_EQ(sum["ip"], ips) << what;
        EXPECT_EQ(sum["uv"], uvs) << what;
        EXPECT_EQ(sum["distinct"], (Json{{"uv", "exact"}, {"ip", "exact"}})) << what;
      } else {
        EXPECT_LE(ip_err, 0.01) << what;
        EXPECT_LE(uv_err, 0.01) << what;
        EXPECT_EQ(sum["distinct"]["ip"], "approx") << what;
      }
    }
  }
  // The days' sum, what the summary used to say, is far off for a span.
  int64_t daily_sum = 0;
  const Json month = Ok("/api/range?site_id=2");
  for (const Json& p : month["points"]) daily_sum += p["ip"].get<int64_t>();
  EXPECT_GT(daily_sum, 3 * fromLog("mid", 30).first);
}

}  // namespace
}  // namespace kestrovan::testing
