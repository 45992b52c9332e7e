// The writer on its own, against a real main database: a lane's batches are
// stored in order, a failed one stays at the head and is stored first once
// the store works again, the backlog bound drops the oldest with a notice,
// after Stop the caller stores the lane itself, and a detail store that
// stages its rows with the figures keeps them exactly when they are kept.
#include "agent/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "agg/fixture.h"
#include "store/detail_store.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/db_query.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::QueryInt;
using kestrovan::testing::TempDir;

class WriterTest : public agg::testing::AggTest {
 protected:
  void SetUp() override {
    store::StoreOptions so;
    so.busy_timeout_ms = 20;
    auto st = store::Store::Open(db(), so);
    ASSERT_TRUE(st) << st.error().message;
    st_ = std::move(*st);
    auto id = st_->SiteID("s");
    ASSERT_TRUE(id);
    agg::Config c;
    c.site_id = *id;
    ag_.emplace(Make(c));
  }

  // A batch of `n` new requests of one minute.
  Batch batch(int n) {
    for (int i = 0; i < n; ++i) {
      agg::testing::Req q;
      q.uri = "/p" + std::to_string(next_++);
      Feed(*ag_, q);
    }
    Batch b;
    b.snap = ag_->Flush();
    return b;
  }
  std::string db() const { return dir_.File("main.db"); }
  int64_t stored() const { return QueryInt(db(), "SELECT SUM(request) FROM metric_minute"); }

  TempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::optional<agg::Aggregator> ag_;
  int next_ = 0;
};

TEST_F(WriterTest, AFailedBatchStaysAtTheHeadAndIsStoredFirst) {
  std::vector<std::string> notices;
  Writer w(*st_, nullptr,
           {.max_backlog = 2, .say = [&](std::string_view l) { notices.emplace_back(l); }}, {});
  Writer::Lane& lane = w.AddLane("s");
  w.Queue(lane, batch(1));
  ASSERT_TRUE(w.Store(lane));
  EXPECT_EQ(stored(), 1);
  EXPECT_FALSE(w.HasBacklog(lane));
  EXPECT_FALSE(w.Busy(lane));

  {
    // Another connection holds the write lock past the busy timeout.
    auto other = store::Database::Open(db());
    ASSERT_TRUE(other);
    auto tx = other->Begin(store::TxMode::kImmediate);
    ASSERT_TRUE(tx);
    w.Queue(lane, batch(2));
    EXPECT_FALSE(w.Store(lane));
    EXPECT_TRUE(w.HasBacklog(lane));
    w.Queue(lane, batch(4));
    // A third batch overflows the bound of two: the oldest goes, said.
    w.Queue(lane, batch(8));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("2 行未能入库"), std::string::npos) << notices[0];
  }
  ASSERT_TRUE(w.Store(lane));
  EXPECT_EQ(stored(), 1 + 4 + 8);
  EXPECT_FALSE(w.HasBacklog(lane));

  // Stopped: the calling thread stores the lane itself.
  w.Stop();
  w.Queue(lane, batch(16));
  ASSERT_TRUE(w.Store(lane));
  EXPECT_EQ(stored(), 1 + 4 + 8 + 16);
}

TEST_F(WriterTest, AskDoesNotWaitAndWaitForAllSeesItStored) {
  Writer w(*st_, nullptr, {}, {});
  Writer::Lane& a = w.AddLane("a");
  Writer::Lane& b = w.AddLane("b");
  w.Queue(a, batch(1));
  w.Queue(b, batch(2));
  w.Ask(a);
  w.Ask(b);
  w.WaitForAll();
  EXPECT_FALSE(w.HasBacklog(a));
  EXPECT_FALSE(w.HasBacklog(b));
  EXPECT_EQ(stored(), 3);
  // An empty batch (nothing fed) is not queued.
  w.Queue(a, Batch{.snap_done = true});
  EXPECT_FALSE(w.HasBacklog(a));
}

// A detail store that stages its rows with the figures: here a table of the
// main database written inside their transaction, failing on demand after
// it has written.
class StagingDetail final : public store::DetailStore {
 public:
  bool fail = false;
  std::vector<bool> finished;  // Finish's outcomes, in order

  bool StagesWithFigures() const override { return true; }
  Status Stage(store::Database& db, std::span<const store::DetailRow> rows,
               int default_day) override {
    KV_TRY(db.Exec("CREATE TABLE IF NOT EXISTS staged (day INTEGER, ts INTEGER)"));
    KV_ASSIGN(ins, db.Prepare("INSERT INTO staged VALUES (?, ?)"));
    for (const store::DetailRow& r : rows) {
      KV_TRY(ins.Exec(r.date != 0 ? r.date : default_day, r.ts));
      ins.Reset();
    }
    if (fail) return Fail("staging failed");
    return {};
  }
  void Finish(bool committed) override { finished.push_back(committed); }
  Status WriteDay(int, std::span<const store::DetailRow>) override { return Fail("not staged"); }
  Status CloseDay() override { return {}; }
  Status Close() override { return {}; }
};

TEST_F(WriterTest, RowsStagedWithTheFiguresAreKeptExactlyWhenTheFiguresAre) {
  StagingDetail detail;
  Writer w(*st_, &detail, {}, {});
  Writer::Lane& lane = w.AddLane("s");
  const auto staged = [&] { return QueryInt(db(), "SELECT COUNT(*) FROM staged"); };
  const auto with_rows = [&](int n, int day) {
    Batch b = batch(n);
    b.day = day;
    for (int i = 0; i < n; ++i) b.rows.push_back({.ts = i, .date = i % 2 ? 0 : day - 1});
    return b;
  };

  w.Queue(lane, with_rows(3, 20260307));
  ASSERT_TRUE(w.Store(lane));
  EXPECT_EQ(stored(), 3);
  EXPECT_EQ(staged(), 3);
  // Both days' rows went in (a row's own date, else the batch's day).
  EXPECT_EQ(QueryInt(db(), "SELECT COUNT(DISTINCT day) FROM staged"), 2);

  // A failing stage takes the figures with it; the batch waits at the head.
  detail.fail = true;
  w.Queue(lane, with_rows(2, 20260307));
  EXPECT_FALSE(w.Store(lane));
  EXPECT_EQ(stored(), 3);
  EXPECT_EQ(staged(), 3);
  EXPECT_TRUE(w.HasBacklog(lane));

  detail.fail = false;
  ASSERT_TRUE(w.Store(lane));
  EXPECT_EQ(stored(), 5);
  EXPECT_EQ(staged(), 5);
  EXPECT_FALSE(w.HasBacklog(lane));
  EXPECT_EQ(detail.finished, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace kestrovan::agent
