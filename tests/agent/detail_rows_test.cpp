// The detail row of a request: every field from the record and its
// classification, and the slow flag at the threshold.
#include "agent/detail_rows.h"

#include <gtest/gtest.h>

namespace kestrovan::agent {
namespace {

// A request counts as slow once its take time reaches the threshold, so equality marks it slow:
// 1.0 s against 1.0 s is slow, 0.999 s is not.
TEST(DetailRow, SlowFromTheThresholdOn) {
  const struct {
    double take, slow_time;
    bool slow;
  } cases[] = {
      {0.999, 1.0, false}, {1.0, 1.0, true}, {1.001, 1.0, true},
      {0.25, 0.25, true},  {0.0, 0.0, true},  // a threshold of 0 marks every request
      {2.0, 3.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.take << " s against " << c.slow_time << " s");
    model::AccessRecord r;
    r.take_time = c.take;
    store::DetailRow row;
    // Only the take time and the threshold matter here, so the classification, site id and ids
    // stay empty.
    FillDetailRow(row, r, agg::Classified{}, 1, {}, c.slow_time);
    EXPECT_EQ(row.is_slow, c.slow);
    // The milliseconds are truncated rather than rounded, and a case such as 0.999 s gives 999.
    EXPECT_EQ(row.take_ms, static_cast<int64_t>(c.take * 1000));
  }
}

TEST(DetailRow, EveryFieldFromTheRecordAndItsClassification) {
  model::AccessRecord r;
  r.time = 1710036300;
  r.status = 404;
  r.resp_bytes = 1234;
  r.req_bytes = 56;
  r.take_time = 0.0429;
  agg::Classified c;
  c.date = 20240310;
  c.is_page = true;
  c.is_spider = true;
  c.is_fake = true;
  c.spider_id = 3;
  c.device = "mobile";
  c.browser = "Chrome";
  store::DetailRow row;
  // A value left in the row beforehand must be replaced by the classification's device.
  row.device = "left over";
  FillDetailRow(row, r, c, 9, {.uri = 1, .ip = 2, .referer = 3, .ua = 4, .method = 5}, 1.0);
  EXPECT_EQ(row.site_id, 9);
  EXPECT_EQ(row.ts, 1710036300);
  EXPECT_EQ(row.date, 20240310);
  EXPECT_EQ(row.uri_id, 1);
  EXPECT_EQ(row.ip_id, 2);
  EXPECT_EQ(row.referer_id, 3);
  EXPECT_EQ(row.ua_id, 4);
  EXPECT_EQ(row.method_id, 5);
  EXPECT_EQ(row.status, 404);
  EXPECT_EQ(row.sent_bytes, 1234);
  EXPECT_EQ(row.recv_bytes, 56);
  // 0.0429 s is 42.9 ms, which truncates to 42.
  EXPECT_EQ(row.take_ms, 42);
  EXPECT_TRUE(row.is_page && row.is_spider && row.is_fake);
  // 42 ms is below the 1.0 s threshold passed above.
  EXPECT_FALSE(row.is_slow);
  EXPECT_EQ(row.spider_id, 3);
  EXPECT_EQ(row.device, "mobile");
  EXPECT_EQ(row.browser, "Chrome");
}

}  // namespace
}  // namespace kestrovan::agent
