// The harness of the site endpoint tests: the fixed log of site_log.h
// replayed for two sites with the real `kestrovan replay`, a real Server on
// 127.0.0.1 with the clock at 2026-03-07 15:00 UTC, and structural JSON
// comparison (same key sets in the same order, same array lengths, integers
// stay integers, reals equal within rounding).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_fixture.h"
#include "api/site_log.h"
#include "store/sqlite.h"
#include "support/db_query.h"

namespace kestrovan::testing {

// Compares `got` with `want` structurally; each difference is one failure
// naming its path ($.points[3].label).
inline void ExpectSameJson(const Json& got, const Json& want, const std::string& path = "$") {
  if (want.is_number_float()) {
    if (!got.is_number()) {
      ADD_FAILURE() << path << ": want " << want.dump() << ", got " << got.dump();
      return;
    }
    const double g = got.get<double>(), w = want.get<double>();
    EXPECT_NEAR(g, w, 1e-9 * std::max(1.0, std::fabs(w))) << path;
    return;
  }
  if (want.is_number_integer()) {
    if (!got.is_number_integer() || got.get<int64_t>() != want.get<int64_t>()) {
      ADD_FAILURE() << path << ": want integer " << want.dump() << ", got " << got.dump();
    }
    return;
  }
  if (want.is_object()) {
    if (!got.is_object()) {
      ADD_FAILURE() << path << ": want an object, got " << got.dump();
      return;
    }
    std::vector<std::string> gk, wk;
    for (auto it = got.begin(); it != got.end(); ++it) gk.push_back(it.key());
    for (auto it = want.begin(); it != want.end(); ++it) wk.push_back(it.key());
    EXPECT_EQ(gk, wk) << path << ": keys";
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (got.contains(it.key())) ExpectSameJson(got[it.key()], it.value(), path + "." + it.key());
    }
    return;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) {
      ADD_FAILURE() << path << ": want " << want.dump() << "\n got " << got.dump();
      return;
    }
    for (size_t i = 0; i < want.size(); ++i) {
      ExpectSameJson(got[i], want[i], path + "[" + std::to_string(i) + "]");
    }
    return;
  }
  EXPECT_EQ(got, want) << path;
}

// A ranked list whose rows may tie on `key`: the rows come in non-increasing
// order of `key`, and they are the wanted rows (compared structurally after
// both lists are put in one order).
inline void ExpectRanked(const Json& got, const Json& want, const std::string& key) {
  ASSERT_TRUE(got.is_array()) << got.dump();
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_GE(got[i - 1][key].get<double>(), got[i][key].get<double>()) << "row " << i;
  }
  auto sorted = [](Json rows) {
    std::vector<Json> v(rows.begin(), rows.end());
    std::sort(v.begin(), v.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
    return Json(v);
  };
  ExpectSameJson(sorted(got), sorted(want));
}

// Percent-encodes a query value.
inline std::string Enc(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Sets the process's time zone for the life of the object (tzset included).
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Both sites of site_log.h replayed in UTC, the server up and logged in.
// Site ids: alpha 1, beta 2 (in order of first sight).
class SiteApiTest : public ApiTest {
 protected:
  static constexpr int kAlpha = 1, kBeta = 2;

  SiteApiTest() : zone_("UTC") {}

  void SetUp() override {
    clock_.store(DayTime(kDay, 15, 0));
    ASSERT_NO_FATAL_FAILURE(ReplaySite("alpha", api::testlog::AlphaLog(), "UTC"));
    ASSERT_NO_FATAL_FAILURE(ReplaySite("beta", api::testlog::BetaLog(), "UTC"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(Login());
  }

  void ReplaySite(const std::string& site, const std::string& log, const std::string& tz) {
    const std::string file = dir_.File(site + ".log");
    WriteFile(file, log);
    auto r = RunKestrovan({"replay", "-db", db_, "-site", site, file}, {"TZ=" + tz});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Runs a statement of the test's own on the database (to read figures
  // independently, or to shape a case).
  void Exec(const std::string& sql) {
    auto d = store::Database::Open(db_);
    ASSERT_TRUE(d) << d.error().message;
    auto st = d->Exec(sql);
    ASSERT_TRUE(st) << st.error().message;
  }
  int64_t DbInt(const std::string& sql) { return QueryInt(db_, sql); }

  // GET that must answer 200 with a JSON object.
  Json Ok(const std::string& path) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.json;
  }

  ZoneScope zone_;
};

}  // namespace kestrovan::testing
