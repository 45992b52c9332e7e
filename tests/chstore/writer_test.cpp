// The ingest side against a real server: batches reach ClickHouse once
// each whatever happened to the process or the server in between.
#include "chstore/writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ch_fixture.h"
#include "chstore/client.h"
#include "chstore/reader.h"
#include "chstore/schema.h"
#include "chstore/sql.h"
#include "store/store.h"
#include "support/nginx.h"

namespace kestrovan::chstore {
namespace {

// Each test gets one ClickHouse fixture and a main SQLite store in a temp directory; Options puts
// the writer's spool in that same directory so SpoolFiles can inspect it.
class WriterSuite : public testutil::ClickHouseSuite<1> {
 protected:
  void SetUp() override {
    testutil::ClickHouseSuite<1>::SetUp();
    store_ = store::Store::Open(dir_.File("main.db")).value();
  }

  WriterOptions Options(const Endpoint& ep) {
    WriterOptions o;
    o.endpoint = ep;
    o.main_db_path = dir_.File("main.db");
    o.spool.dir = dir_.File("spool");
    // A short first backoff lets retries after a failure happen well inside the drain timeouts the
    // tests use.
    o.first_backoff = std::chrono::milliseconds(20);
    // Messages the writer reports are gathered into said_ so tests can search for them after the
    // writer is gone.
    o.say = [this](const std::string& s) { said_ += s + "\n"; };
    return o;
  }

  // An endpoint nothing listens on: ClickHouse "down".
  Endpoint Down() const {
    Endpoint ep = Ep();
    ep.node.port = testing::FreePort();
    // A two-second timeout keeps each failed connection attempt short.
    ep.timeout_sec = 2;
    return ep;
  }

  // `n` rows of site 1 on `day`, texts made from `tag`.
  std::vector<store::DetailRow> Rows(int n, int day, const std::string& tag, int64_t ts0 = 1000) {
    std::vector<store::DetailRow> rows;
    for (int i = 0; i < n; ++i) {
      store::DetailRow r;
      r.site_id = 1;
      // With ts0 = 1000, rows i = 0..9 get ts 1000,1000,1000,1001,…,1003, so several rows share a
      // timestamp.
      r.ts = ts0 + i / 3;  // ties, told apart by id
      r.date = day;
      r.uri_id = store_->URIID("/" + tag + "/" + std::to_string(i)).value();
      r.ip_id = store_->IPID("10.0.0." + std::to_string(i % 7)).value();
      // Odd rows carry a user agent with a tab, a quote and a newline and even rows an empty one,
      // so both TSV escaping and empty fields reach the server.
      r.ua_id = store_->UAID(i % 2 ? "Mozilla\t\"tab\"\n" : "").value();
      r.method_id = store_->MethodID("GET").value();
      r.status = 200 + i % 3;
      r.take_ms = i;
      r.is_page = i % 2;
      r.device = "pc";
      r.browser = "Chrome";
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // Stage + commit (or not) in one transaction of the main database.
  void Store(Writer& w, std::span<const store::DetailRow> rows, bool commit = true,
             bool finish = true) {
    // Stage runs inside the main database's transaction; Finish then reports the outcome, and
    // finish = false leaves the writer uninformed, as after a process that died between commit and
    // Finish.
    auto tx = store_->DB().Begin(store::TxMode::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(w.Stage(store_->DB(), rows, 20240101));
    if (commit) {
      ASSERT_TRUE(tx->Commit());
    } else {
      tx->Rollback();
    }
    if (finish) w.Finish(commit);
  }

  int64_t Stored(const std::string& where = "1") {
    Client c(Ep());
    auto r = c.Query("SELECT count() FROM " + QualifiedName(db_, "requests") + " WHERE " + where);
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::stoll(std::string(SingleValue(*r))) : -1;
  }
  int64_t Distinct() {
    Client c(Ep());
    // uniqExact over (day, id) counts distinct row keys; when it equals Stored(), no row was
    // inserted twice.
    auto r = c.Query("SELECT uniqExact(day, id) FROM " + QualifiedName(db_, "requests"));
    return r ? std::stoll(std::string(SingleValue(*r))) : -1;
  }
  size_t SpoolFiles() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("spool"))) {
      const auto ext = e.path().extension();
      // The comparison yields a bool added as 0 or 1, so both finished and temporary files are
      // counted.
      n += ext == ".tsv" || ext == ".tmp";
    }
    return n;
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::string said_;
};

TEST_F(WriterSuite, StoresRowsWithTheirTextsAndDayIDs) {
  auto w = Writer::Open(Options(Ep())).value();
  auto day1 = Rows(10, 20240101, "a");
  auto day2 = Rows(4, 20240102, "b");
  std::vector<store::DetailRow> mixed(day1.begin(), day1.end());
  // The second day's rows are spliced into the middle of the first day's, so one batch holds two
  // days whose ids must still each start at 1.
  mixed.insert(mixed.begin() + 3, day2.begin(), day2.end());
  Store(*w, mixed);
  Store(*w, Rows(5, 20240101, "c"));
  ASSERT_TRUE(w->Drain(std::chrono::seconds(30))) << w->Stats().last_error;
  EXPECT_EQ(Stored(), 19);
  // Ids run from 1 per day, in the order stored.
  EXPECT_EQ(Stored("day = 20240101 AND id BETWEEN 1 AND 15"), 15);
  EXPECT_EQ(Stored("day = 20240102 AND id BETWEEN 1 AND 4"), 4);
  EXPECT_EQ(Stored("uri = '/c/0' AND id = 11"), 1);
  // Nine rows carry the odd-row user agent: 5 of the first 10, 2 of the 4, and 2 of the last 5.
  EXPECT_EQ(Stored("ua = 'Mozilla\\t\"tab\"\\n'"), 9);
  EXPECT_EQ(SpoolFiles(), 0u);
  EXPECT_EQ(w->Stats().sent_rows, 19);
}

TEST_F(WriterSuite, WaitsInTheSpoolWhileClickHouseIsDown) {
  {
    auto w = Writer::Open(Options(Down())).value();
    Store(*w, Rows(6, 20240101, "a"));
    Store(*w, Rows(6, 20240101, "b"));
    // Nothing listens, so draining cannot finish; the rows stay spooled and the error is kept.
    EXPECT_FALSE(w->Drain(std::chrono::milliseconds(300)));
    EXPECT_EQ(w->Stats().spooled_rows, 12);
    EXPECT_NE(w->Stats().last_error, "");
  }
  EXPECT_NE(said_.find("先暂存在磁盘上"), std::string::npos) << said_;
  // The writer is closed by now and one spool file per batch remains.
  EXPECT_EQ(SpoolFiles(), 2u);
  // A writer reopened against the live server finds the leftover spool and sends it.
  auto w = Writer::Open(Options(Ep())).value();
  ASSERT_TRUE(w->Drain(std::chrono::seconds(30))) << w->Stats().last_error;
  EXPECT_EQ(Stored(), 12);
  EXPECT_EQ(Distinct(), 12);
}

// Every way a batch can be left by a process that died: the rows end up in
// ClickHouse once, or (for a transaction that never committed) not at all.
TEST_F(WriterSuite, RecoveryNeverDoublesOrLoses) {
  const auto sent = Rows(5, 20240101, "sent");            // stored, file not removed yet
  const auto half = Rows(6, 20240101, "half");            // half its rows stored
  const auto unrenamed = Rows(4, 20240101, "unrenamed");  // committed, not renamed
  const auto uncommitted = Rows(3, 20240101, "rolled");   // never committed
  // The schema is created up front so rows can be inserted by hand before any writer has reached
  // the live server.
  ASSERT_TRUE(EnsureSchema(Ep()));
  {
    auto w = Writer::Open(Options(Down())).value();
    Store(*w, sent);
    Store(*w, half);
    Store(*w, unrenamed, true, false);
    Store(*w, uncommitted, false, false);
  }
  // What reached the server before the "crash": the first batch whole, and
  // the first three rows of the second.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("spool"))) {
    if (e.path().extension() == ".tsv") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // Only the two finished batches have .tsv files; the test relies on sorted names following
  // staging order, so files[0] is the "sent" batch.
  ASSERT_EQ(files.size(), 2u);
  Client c(Ep());
  const std::string table = QualifiedName(db_, "requests");
  ASSERT_TRUE(c.Insert(table, testing::ReadFile(files[0])));
  std::string body = testing::ReadFile(files[1]), part;
  // Each TSV row is one line, so copying up to the third newline sends exactly three rows of the
  // "half" batch.
  for (size_t at = 0, n = 0; n < 3; ++n) {
    const size_t nl = body.find('\n', at);
    part += body.substr(at, nl + 1 - at);
    at = nl + 1;
  }
  ASSERT_TRUE(c.Insert(table, part));
  ASSERT_EQ(Stored(), 8);

  auto w = Writer::Open(Options(Ep())).value();
  // Recovery must add only what is missing: 0 of "sent", 3 of "half", all 4 of "unrenamed" and
  // none of "rolled", giving 15.
  ASSERT_TRUE(w->Drain(std::chrono::seconds(60))) << w->Stats().last_error;
  EXPECT_EQ(Stored("uri LIKE '/sent/%'"), 5);
  EXPECT_EQ(Stored("uri LIKE '/half/%'"), 6);
  EXPECT_EQ(Stored("uri LIKE '/unrenamed/%'"), 4);
  EXPECT_EQ(Stored("uri LIKE '/rolled/%'"), 0);
  EXPECT_EQ(Stored(), 15);
  EXPECT_EQ(Distinct(), 15);
  EXPECT_EQ(SpoolFiles(), 0u);
  // The rolled-back rows took no ids: the next rows continue after 15.
  Store(*w, Rows(1, 20240101, "next"));
  ASSERT_TRUE(w->Drain(std::chrono::seconds(30)));
  EXPECT_EQ(Stored("uri = '/next/0' AND id = 16"), 1);
}

TEST_F(WriterSuite, AFullSpoolCountsWhatItCannotKeep) {
  WriterOptions o = Options(Down());
  // 2000 bytes holds the 5-row batch but not the 50-row one, and the counts show the larger batch
  // is lost whole rather than in part.
  o.spool.max_bytes = 2000;
  auto w = Writer::Open(o).value();
  Store(*w, Rows(5, 20240101, "fits"));
  Store(*w, Rows(50, 20240101, "too-many"));
  EXPECT_EQ(w->Stats().lost_rows, 50);
  EXPECT_EQ(w->Stats().spooled_rows, 5);
  EXPECT_NE(said_.find("50 行明细未能保存"), std::string::npos) << said_;
  auto db = store::Database::Open(dir_.File("main.db")).value();
  // Lost rows are also recorded in the main database, per day and site.
  auto lost = db.QueryValue("SELECT rows FROM chstore_lost WHERE day = 20240101 AND site_id = 1");
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<int64_t>(*lost), 50);
}

TEST_F(WriterSuite, RetentionDropsWholeDays) {
  auto w = Writer::Open(Options(Ep())).value();
  Store(*w, Rows(3, 20240101, "a"));
  Store(*w, Rows(3, 20240102, "b"));
  Store(*w, Rows(3, 20240103, "c"));
  ASSERT_TRUE(w->Drain(std::chrono::seconds(30)));
  auto days = StoredDays(Ep());
  ASSERT_TRUE(days);
  EXPECT_EQ(*days, (std::vector<int>{20240101, 20240102, 20240103}));
  // Days strictly before the given day are dropped and returned; the given day itself stays.
  auto dropped = DropDaysBefore(Ep(), 20240103);
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(*dropped, (std::vector<int>{20240101, 20240102}));
  EXPECT_EQ(Stored(), 3);
  EXPECT_EQ(*StoredDays(Ep()), (std::vector<int>{20240103}));
}

TEST_F(WriterSuite, ReaderPagesNewestFirstWithTiesByID) {
  auto w = Writer::Open(Options(Ep())).value();
  Store(*w, Rows(10, 20240101, "a"));
  ASSERT_TRUE(w->Drain(std::chrono::seconds(30)));
  Reader r(Ep(), dir_.File("main.db"));
  LogQuery q;
  q.site_id = 1;
  q.date = 20240101;
  q.ts_from = 0;
  // The range covers every ts the rows have.
  q.ts_to = 1 << 30;
  EXPECT_EQ(*r.HasDay(20240101), true);
  EXPECT_EQ(*r.HasDay(20240105), false);
  EXPECT_EQ(*r.Count(q), 10);
  auto page = r.Page(q, 4, 2);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->size(), 4u);
  // ts 1003 (id 10), 1002 (9, 8, 7), ...: page 2 of 2 rows skipped.
  EXPECT_EQ((*page)[0]["id"], 8);
  EXPECT_EQ((*page)[1]["id"], 7);
  EXPECT_EQ((*page)[2]["id"], 6);
  EXPECT_EQ((*page)[0]["uri"], "/a/7");
  // The padded status is read as an integer the way SQLite reads it, matching status 201 (i = 1,
  // 4, 7); "abc" has no integer value and matches nothing.
  q.status = " 201 ";
  EXPECT_EQ(*r.Count(q), 3);
  q.status = "abc";
  EXPECT_EQ(*r.Count(q), 0);
  q.status.clear();
  auto first = r.ExportPage(q, std::nullopt, 3);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 3u);
  // The cursor is the (ts, id) of the last exported row (id 8), so the next page resumes at id 7
  // and holds the remaining 7 rows.
  Cursor after{(*first)[2]["ts"].get<int64_t>(), (*first)[2]["kv_cursor_id"].get<int64_t>()};
  auto next = r.ExportPage(q, after, 100);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 7u);
  EXPECT_EQ((*next)[0]["kv_cursor_id"], 7);
  auto active = r.Active(20240101, 1002);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->request, 4);
}

}  // namespace
}  // namespace kestrovan::chstore
