// The exposition of a registry: the text format to the letter (a golden
// text), escapes, histograms' cumulative buckets, collectors, and the
// endpoint over HTTP.
#include "metrics/registry.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <limits>
#include <thread>

#include "metrics/endpoint.h"

namespace kestrovan::metrics {
namespace {

// Each family prints its HELP and TYPE lines before its samples, and families appear in the order
// they were added. A family without labels prints no braces.
TEST(Registry, RendersTheTextFormat) {
  Registry r;
  auto& lines = r.AddCounter("kestrovan_lines_read_total", "Log lines read.", {"source"});
  lines.With({"/var/log/a.log"}).Add(3);
  lines.With({"unix:/run/k.sock"}).Add();
  r.AddGauge("kestrovan_write_queue_depth", "Snapshots waiting.").Get().Set(2);
  // Buckets are cumulative: 0.25 and 0.5 are at or under 1, so le="1" reads 2, and 4 reaches only
  // +Inf, which reads 3. The sum is 0.25 + 0.5 + 4 = 4.75.
  auto& lat = r.AddHistogram("kestrovan_x_seconds", "Latency.", {}, {0.1, 1});
  lat.Get().Observe(0.25);
  lat.Get().Observe(0.5);
  lat.Get().Observe(4);
  // The callback runs when Render is called, and its samples appear in the order returned,
  // labelled by the declared label names.
  r.AddCollector("kestrovan_database_size_bytes", "File sizes.", Type::kGauge, {"file"}, [] {
    return std::vector<Sample>{{{"main"}, 4096}, {{"wal"}, 0}};
  });
  EXPECT_EQ(r.Render(),
            "# HELP kestrovan_lines_read_total Log lines read.\n"
            "# TYPE kestrovan_lines_read_total counter\n"
            "kestrovan_lines_read_total{source=\"/var/log/a.log\"} 3\n"
            "kestrovan_lines_read_total{source=\"unix:/run/k.sock\"} 1\n"
            "# HELP kestrovan_write_queue_depth Snapshots waiting.\n"
            "# TYPE kestrovan_write_queue_depth gauge\n"
            "kestrovan_write_queue_depth 2\n"
            "# HELP kestrovan_x_seconds Latency.\n"
            "# TYPE kestrovan_x_seconds histogram\n"
            "kestrovan_x_seconds_bucket{le=\"0.1\"} 0\n"
            "kestrovan_x_seconds_bucket{le=\"1\"} 2\n"
            "kestrovan_x_seconds_bucket{le=\"+Inf\"} 3\n"
            "kestrovan_x_seconds_sum 4.75\n"
            "kestrovan_x_seconds_count 3\n"
            "# HELP kestrovan_database_size_bytes File sizes.\n"
            "# TYPE kestrovan_database_size_bytes gauge\n"
            "kestrovan_database_size_bytes{file=\"main\"} 4096\n"
            "kestrovan_database_size_bytes{file=\"wal\"} 0\n");
}

// Label values escape quotes, backslashes and newlines. Help text escapes only backslashes and
// newlines and leaves quotes as they are.
TEST(Registry, EscapesAndValues) {
  struct Case {
    std::string in, label, help;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"a\nb", "a\\nb", "a\\nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label);
    EXPECT_EQ(EscapeHelp(c.in), c.help);
  }
  // Whole numbers print without an exponent or a fraction, even past 32 bits. Infinities and NaN
  // print as +Inf, -Inf and NaN.
  EXPECT_EQ(FormatValue(0), "0");
  EXPECT_EQ(FormatValue(12345678901), "12345678901");
  EXPECT_EQ(FormatValue(0.25), "0.25");
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
}

// Counters added from many threads at once lose nothing.
TEST(Registry, ConcurrentAdds) {
  Registry r;
  auto& c = r.AddCounter("kestrovan_n_total", "n", {"k"});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      // With on the same label values gives every thread the same counter. Four threads add 10,000
      // each to "odd" and four to "even", so the two counters must sum to 80,000.
      Counter& mine = c.With({t % 2 ? "odd" : "even"});
      for (int i = 0; i < 10000; ++i) mine.Add();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.With({"odd"}).Value() + c.With({"even"}).Value(), 80000u);
}

TEST(Endpoint, ServesTheExpositionAndNothingElse) {
  Registry r;
  r.AddCounter("kestrovan_up_total", "u").Get().Add(5);
  // Port 0 lets the system pick a free port, and port() reports which one it chose.
  auto e = Endpoint::Start("127.0.0.1", 0, r);
  ASSERT_TRUE(e) << e.error().message;
  httplib::Client c("127.0.0.1", (*e)->port());
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), kContentType);
  EXPECT_NE(res->body.find("kestrovan_up_total 5\n"), std::string::npos) << res->body;
  // Any path other than /metrics must answer 404.
  auto other = c.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // A port taken already is a failure to start.
  auto again = Endpoint::Start("127.0.0.1", (*e)->port(), r);
  ASSERT_FALSE(again);
  // The error message names the address as host:port, and the first endpoint is still bound to
  // that port when the second start fails.
  EXPECT_EQ(again.error().message, "指标地址无法监听: 127.0.0.1:" + std::to_string((*e)->port()));
}

}  // namespace
}  // namespace kestrovan::metrics
