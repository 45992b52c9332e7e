// Golden request-to-reply checks: the fixed logs of site_log.h replayed (in
// UTC, with detail files), a server with its clock at 2026-03-07 15:00 UTC,
// and every endpoint asked with the parameters that choose its different
// statements. Each reply must be, byte for byte, the one in
// tests/api/golden/replies.txt: its status, its type, and its body (a JSON
// body as that value written compactly; the file holds it indented so a
// change reads as a diff).
//
// A change that means to alter replies rewrites the file with
// KV_UPDATE_GOLDEN=1 and shows the diff in review.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "api/site_fixture.h"

namespace kestrovan::testing {
namespace {

const std::string kGoldenFile = std::string(KESTROVAN_SOURCE_DIR) + "/tests/api/golden/replies.txt";

// The requests, in order; a later one may see what an earlier POST changed.
struct Ask {
  std::string method, target, body;
};
const std::vector<Ask>& asks() {
  static const std::vector<Ask> kAsks = [] {
    std::vector<Ask> a;
    auto get = [&](std::string t) { a.push_back({"GET", std::move(t), ""}); };
    get("/api/session");
    get("/api/health");
    get("/api/overview");
    get("/api/overview?days=3");
    get("/api/sites");
    get("/api/sites?days=30");
    get("/api/dates");
    for (const char* q : {"", "?date=2026-03-06", "?date=20260228"}) {
      get(std::string("/api/site/1/summary") + q);
    }
    get("/api/site/2/summary");
    get("/api/site/abc/summary");
    get("/api/site/1/trend");
    get("/api/site/1/trend?date=2026-03-06");
    get("/api/site/1/trend?mode=day&days=10");
    for (const char* q :
         {"", "?order=pv", "?order=ip", "?order=take&limit=3", "?order=sent_bytes", "?order=spider",
          "?kw=search", "?kw=%25", "?kw=%20ABC%20", "?date=2026-03-06"}) {
      get(std::string("/api/site/1/uris") + q);
    }
    for (const char* q : {"", "?spider=1", "?spider=0&limit=2", "?date=2026-03-06"}) {
      get(std::string("/api/site/1/ips") + q);
    }
    for (const char* list : {"referers", "spiders", "devices", "missing", "slow"}) {
      get(std::string("/api/site/1/") + list);
      get(std::string("/api/site/1/") + list + "?date=2026-03-06");
    }
    get("/api/site/1/status");
    get("/api/site/1/status?days=7");
    get("/api/site/1/sessions");
    get("/api/site/1/sessions?limit=2&date=2026-03-06");
    get("/api/site/2/devices");
    for (const char* q : {"", "?site_id=1&from=2026-03-07&to=2026-03-07",
                          "?site_id=1&from=2026-03-07&to=2026-03-07&compare=prevday",
                          "?site_id=1&from=2026-03-06&to=2026-03-07&compare=prevweek",
                          "?from=2026-03-05&to=2026-03-07&granularity=hour",
                          "?site_id=1&from=2026-02-27&to=2026-03-07&compare=prevday",
                          "?site_id=2&from=2026-03-06&to=2026-03-07&granularity=day"}) {
      get(std::string("/api/range") + q);
    }
    for (const char* q : {"", "?days=1", "?days=7", "?from=2026-03-01&to=2026-03-07",
                          "?from=2026-03-06&to=2026-03-06"}) {
      get(std::string("/api/periods") + q);
    }
    get("/api/site/1/periods?days=7");
    get("/api/site/2/periods?days=1&date=2026-03-06");
    get("/api/realtime");
    get("/api/realtime?window=86400");
    for (const char* q :
         {"?site_id=1", "?site_id=1&date=2026-03-06", "?site_id=1&uri=index", "?site_id=1&ip=1.1",
          "?site_id=1&status=404", "?site_id=1&method=POST", "?site_id=1&device=mobile",
          "?site_id=1&only_page=1", "?site_id=1&spider=1", "?site_id=1&spider=0&min_take=1000",
          "?site_id=1&page=2&size=5", "?site_id=2&date=2026-03-05"}) {
      get(std::string("/api/logs") + q);
    }
    for (const char* q : {"?kind=logs&site_id=1", "?kind=logs&site_id=1&uri=index&spider=0&limit=2",
                          "?kind=ips&site_id=1", "?kind=uris&site_id=1&date=2026-03-06",
                          "?kind=sites", "?kind=missing&site_id=1", "?kind=spiders&site_id=1",
                          "?kind=referers&site_id=1", "?kind=bad"}) {
      get(std::string("/api/export") + q);
    }
    a.push_back({"POST", "/api/alias", R"({"id": 2, "alias": "Beta 站"})"});
    get("/api/sites");
    get("/api/senders");
    return a;
  }();
  return kAsks;
}

std::string heading(size_t n, const Ask& a) {
  return "== " + std::to_string(n) + " " + a.method + " " + a.target;
}

class GoldenTest : public SiteApiTest {
 protected:
  void SetUp() override {
    clock_.store(DayTime(kDay, 15, 0));
    const std::string alpha = dir_.File("alpha.log");
    WriteFile(alpha, api::testlog::AlphaLog());
    auto r = RunKestrovan({"replay", "-db", db_, "-detail", "-site", "alpha", alpha}, {"TZ=UTC"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NO_FATAL_FAILURE(ReplaySite("beta", api::testlog::BetaLog(), "UTC"));
    // The one stored value that is the ingest's wall clock, not the log's.
    ASSERT_NO_FATAL_FAILURE(
        Exec("UPDATE metric_day SET updated_at=0; UPDATE site SET updated_at=0"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(Login());
  }

  // The block of the n-th reply as the golden file holds it.
  std::string block(size_t n, const Ask& a, std::string* problem) {
    Reply r = Send(a.method, a.target, a.body, {}, true);
    std::string out = heading(n, a) + "\n";
    out += std::to_string(r.status) + " " + r.Header("Content-Type") + "\n";
    if (r.Header("Content-Type").starts_with("application/json")) {
      const Json v = Json::parse(r.body, nullptr, false);
      if (v.is_discarded() || v.dump() + "\n" != r.body) {
        *problem = a.target + ": the body is not one compactly written JSON value";
      }
      out += v.dump(1) + "\n";
    } else {
      out += r.body;
      if (!r.body.ends_with('\n')) out += "\n";
    }
    return out;
  }
};

// Splits the golden file into blocks by their "== " line.
std::map<std::string, std::string> readBlocks(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string key, cur;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("== ")) {
      if (!key.empty()) out[key] = cur;
      key = line;
      cur.clear();
    }
    cur += line + "\n";
  }
  if (!key.empty()) out[key] = cur;
  return out;
}

TEST_F(GoldenTest, EveryReplyIsTheGoldenOne) {
  std::string all;
  std::vector<std::pair<std::string, std::string>> got;
  for (size_t n = 0; n < asks().size(); n++) {
    const Ask& a = asks()[n];
    std::string problem;
    got.emplace_back(heading(n, a), block(n, a, &problem));
    EXPECT_TRUE(problem.empty()) << problem;
    all += got.back().second;
  }
  const char* update = std::getenv("KV_UPDATE_GOLDEN");
  if (update && *update) {
    std::ofstream(kGoldenFile) << all;
    GTEST_SKIP() << "wrote " << kGoldenFile;
  }
  std::ifstream in(kGoldenFile);
  ASSERT_TRUE(in) << kGoldenFile << " is missing (KV_UPDATE_GOLDEN=1 writes it)";
  std::stringstream text;
  text << in.rdbuf();
  const auto want = readBlocks(text.str());
  EXPECT_EQ(want.size(), got.size()) << "requests in the file and in the test differ";
  for (const auto& [key, body] : got) {
    auto it = want.find(key);
    if (it == want.end()) {
      ADD_FAILURE() << key << ": not in the golden file";
      continue;
    }
    EXPECT_EQ(body, it->second) << key;
  }
}

}  // namespace
}  // namespace kestrovan::testing
