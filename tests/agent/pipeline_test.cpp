#include "agent/pipeline.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::TempDir;

// A combined-format line whose URI tells it apart.
std::string Line(int i, std::time_t t = 1700000000) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0800", &tm);
  return fmt::format("10.0.{}.{} - - [{}] \"GET /p{} HTTP/1.1\" 200 100 \"-\" \"curl/8.0\"", i % 7,
                     i % 200, when, i);
}

// What the consumer thread handed on, as it came: the URI (or "" for a line
// that did not parse), the outcome, the length and the position.
struct Seen {
  std::string uri;
  ParsedLine::Outcome outcome;
  int64_t bytes;
  bool has_pos;
  int64_t end;
  bool operator==(const Seen&) const = default;
};

class RecordingSink : public ParsedSink {
 public:
  void IngestParsed(std::span<const ParsedLine> lines) override {
    // Slower than the reader, so that lines wait in the ring when a Flush comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mu);
    ++batches;
    for (const ParsedLine& l : lines)
      seen.push_back({l.rec.uri, l.outcome, l.bytes, l.has_pos, l.has_pos ? l.pos.end : -1});
  }
  void IngestLine(std::string_view) override { ADD_FAILURE() << "lines come parsed"; }
  Status Flush() override {
    std::lock_guard lock(mu);
    at_flush.push_back(seen.size());
    return {};
  }
  Status Close() override {
    std::lock_guard lock(mu);
    ++closes;
    at_flush.push_back(seen.size());
    return {};
  }
  int64_t LinesCount() const override { return 0; }
  std::chrono::milliseconds FlushInterval() const override { return std::chrono::milliseconds(7); }

  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<size_t> at_flush;  // lines seen at each Flush and at Close
  int batches = 0;
  int closes = 0;
};

TEST(ParsePipeline, OrderOutcomesAndPositionsAcrossBatches) {
  using O = ParsedLine::Outcome;
  RecordingSink target;
  std::vector<Seen> want;
  {
    ParsePipeline pipe(target, "auto", {.batch_lines = 3, .batches = 2});
    EXPECT_EQ(pipe.FlushInterval(), std::chrono::milliseconds(7));
    int64_t end = 0;
    for (int i = 0; i < 40; ++i) {
      // Every fifth line blank, every seventh garbage, every third with a position.
      const std::string line = i % 5 == 1   ? "  "
                               : i % 7 == 2 ? "garbage " + std::to_string(i)
                                            : Line(i);
      const O outcome = i % 5 == 1 ? O::kEmpty : i % 7 == 2 ? O::kFailed : O::kParsed;
      end += static_cast<int64_t>(line.size()) + 1;
      if (i % 3 == 0) {
        pipe.IngestLine(line, LinePosition{.source = 0, .inode = 9, .end = end});
      } else {
        pipe.IngestLine(line);
      }
      want.push_back({outcome == O::kParsed ? "/p" + std::to_string(i) : "", outcome,
                      static_cast<int64_t>(line.size()), i % 3 == 0, i % 3 == 0 ? end : -1});
      // A flush in the middle of a batch waits for every line before it.
      if (i == 16) {
        ASSERT_TRUE(pipe.Flush());
      }
    }
    EXPECT_EQ(pipe.LinesCount(), 40);
    ASSERT_TRUE(pipe.Close());
  }
  EXPECT_EQ(target.seen, want);
  EXPECT_EQ(target.at_flush, (std::vector<size_t>{17, 40}));
  EXPECT_EQ(target.closes, 1);
  EXPECT_EQ(target.batches, 6 + 8);  // the flush handed over a partial batch
}

TEST(ParsePipeline, DestroyedWithoutCloseAppliesWhatWasHandedIn) {
  RecordingSink target;
  {
    ParsePipeline pipe(target, "combined", {.batch_lines = 4, .batches = 2});
    for (int i = 0; i < 10; ++i) pipe.IngestLine(Line(i));
  }
  EXPECT_EQ(target.seen.size(), 10u);
  EXPECT_EQ(target.closes, 0);
}

class PipelineAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  std::unique_ptr<Agent> newAgent(const std::string& dir) {
    Config c;
    c.store_path = dir + "/main.db";
    c.detail_dir = dir + "/detail";
    c.detail = true;
    c.flush_every = 1000000;
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message);
    return a ? std::move(*a) : nullptr;
  }
  static int64_t queryInt(const std::string& db, const std::string& sql) {
    auto d = store::Database::Open(db);
    EXPECT_TRUE(d.has_value());
    auto v = d->QueryValue(sql);
    EXPECT_TRUE(v.has_value()) << sql;
    return v && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : -1;
  }
  TempDir dir_;
};

// The agent fed through the pipeline counts and stores what it stores when
// fed directly, and a Flush stores every line handed in before it.
TEST_F(PipelineAgentTest, StoresWhatTheDirectPathStores) {
  const std::string direct_dir = dir_.File("direct"), piped_dir = dir_.File("piped");
  auto direct = newAgent(direct_dir);
  auto piped = newAgent(piped_dir);
  ASSERT_TRUE(direct && piped);
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i)
    lines.push_back(i % 500 == 3 ? "bad line" : i % 700 == 5 ? "" : Line(i));

  ParsePipeline pipe(*piped, "auto", {.batch_lines = 64, .batches = 3});
  for (size_t i = 0; i < lines.size(); ++i) {
    direct->IngestLine(lines[i]);
    pipe.IngestLine(lines[i]);
    if (i == 1000) {
      ASSERT_TRUE(pipe.Flush());
      EXPECT_EQ(queryInt(piped_dir + "/main.db", "SELECT request FROM metric_day"), 997);
    }
  }
  ASSERT_TRUE(direct->Close());
  ASSERT_TRUE(pipe.Close());

  auto a = direct->Stats(), b = piped->Stats();
  for (const char* k :
       {"lines", "parsed", "failed", "bytes", "filtered", "spiders", "dropped", "sites"})
    EXPECT_EQ(a[k], b[k]) << k;
  EXPECT_EQ(b["lines"], 3000);
  EXPECT_EQ(b["failed"], 6);
  for (const char* sql : {"SELECT request FROM metric_day", "SELECT unique_uv FROM metric_day",
                          "SELECT unique_ip FROM metric_day", "SELECT count(*) FROM dim_uri",
                          "SELECT sum(request) FROM dim_ip"}) {
    EXPECT_EQ(queryInt(direct_dir + "/main.db", sql), queryInt(piped_dir + "/main.db", sql)) << sql;
  }
}

}  // namespace
}  // namespace kestrovan::agent
