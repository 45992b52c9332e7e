// Staging detail rows for ClickHouse inside the main database's transaction.
#include "chstore/writer.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "chstore/schema.h"
#include "chstore/sql.h"

namespace kestrovan::chstore {
namespace {

// chstore_spool holds, per spool uid, the seq range of the last transaction that staged batches.
// chstore_day holds the next row id per day. chstore_lost holds the rows dropped for a full spool,
// per day and site.
constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS chstore_spool (spool TEXT PRIMARY KEY, first_seq INTEGER NOT "
    "NULL, last_seq INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS chstore_day (day INTEGER PRIMARY KEY, next_id INTEGER NOT "
    "NULL);\n"
    "CREATE TABLE IF NOT EXISTS chstore_lost (day INTEGER NOT NULL, site_id INTEGER NOT NULL, "
    "rows INTEGER NOT NULL, PRIMARY KEY (day, site_id));";

void appendInt(std::string& out, int64_t v) {
  // 24 characters hold any 64-bit value, sign included.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Column order: day, site, ts, row id, batch; then the ip, uri, referer, ua and method texts; then
// the numbers; then device and browser. Fields are tab-separated and each row ends in a line feed.
// Texts must be loaded for these rows first, or Get yields "". The day comes first because
// describeBody reads it back.
void AppendRow(std::string& out, const store::DetailRow& r, int day, int64_t id, uint64_t batch,
               const Texts& texts) {
  for (const int64_t v : {int64_t{day}, r.site_id, r.ts, id}) {
    appendInt(out, v);
    out += '\t';
  }
  appendUint(out, batch);
  const Texts::Kind kinds[] = {Texts::kIP, Texts::kURI, Texts::kReferer, Texts::kUA,
                               Texts::kMethod};
  const int64_t ids[] = {r.ip_id, r.uri_id, r.referer_id, r.ua_id, r.method_id};
  for (int i = 0; i < 5; ++i) {
    out += '\t';
    AppendTSVField(out, texts.Get(kinds[i], ids[i]));
  }
  for (const int64_t v :
       {static_cast<int64_t>(r.status), r.sent_bytes, r.recv_bytes, r.take_ms,
        static_cast<int64_t>(r.is_page), static_cast<int64_t>(r.is_spider),
        static_cast<int64_t>(r.is_fake), static_cast<int64_t>(r.is_slow), r.spider_id}) {
    out += '\t';
    appendInt(out, v);
  }
  out += '\t';
  AppendTSVField(out, r.device);
  out += '\t';
  AppendTSVField(out, r.browser);
  out += '\n';
}

Writer::Writer(WriterOptions opts) : opts_(std::move(opts)) {}

Writer::~Writer() {
  // Stops the sender thread, which works on the spool.
  if (sender_) sender_->Stop();
}

// The steps run in order: open and lock the spool, read the recorded range, Recover, and only then
// start the sender, so the sender never sees a half-recovered queue.
Result<std::unique_ptr<Writer>> Writer::Open(WriterOptions opts) {
  // The default directory sits beside the main database: main.db gives main.db.chspool.
  if (opts.spool.dir.empty()) opts.spool.dir = opts.main_db_path + ".chspool";
  std::unique_ptr<Writer> w(new Writer(std::move(opts)));
  KV_ASSIGN(spool, Spool::Open(w->opts_.spool));
  w->spool_ = std::move(spool);

  // The range the main database recorded for this spool.
  uint64_t first = 0, last = 0;
  {
    // This connection lives only inside this block and is closed before the sender starts.
    KV_ASSIGN(db, store::Database::Open(w->opts_.main_db_path));
    KV_TRY(db.Exec(std::string(kTables)));
    KV_ASSIGN(st, db.Prepare("SELECT first_seq, last_seq FROM chstore_spool WHERE spool = ?"));
    KV_TRY(st.Bind(w->spool_->UidText()));
    KV_ASSIGN(row, st.Step());
    if (row) {
      first = static_cast<uint64_t>(st.Int(0));
      last = static_cast<uint64_t>(st.Int(1));
    }
  }
  KV_TRY(w->spool_->Recover(first, last));

  SenderOptions so;
  so.say = w->opts_.say;
  so.cutoff = w->opts_.cutoff;
  so.first_backoff = w->opts_.first_backoff;
  const Endpoint ep = w->opts_.endpoint;
  // The lambdas capture copies of the endpoint, cutoff and say, so they do not refer back into the
  // Writer.
  so.prepare = [ep] { return EnsureSchema(ep); };
  auto cutoff = w->opts_.cutoff;
  auto say = w->opts_.say;
  so.housekeeping = [ep, cutoff, say]() -> Status {
    const int c = cutoff ? cutoff() : 0;
    // A cutoff of 0, or none at all, keeps every day.
    if (c <= 0) return {};
    KV_ASSIGN(dropped, DropDaysBefore(ep, c));
    if (!dropped.empty() && say) {
      say(fmt::format("ClickHouse 明细：已删除 {} 天过期数据（{} 之前）", dropped.size(), c));
    }
    return {};
  };
  w->sender_ = std::make_unique<Sender>(ep, *w->spool_, std::move(so));
  w->sender_->Start();
  return w;
}

Status Writer::Stage(store::Database& db, std::span<const store::DetailRow> rows, int default_day) {
  // Must run inside the caller's transaction on db; the batches stay .tmp until Finish. On error,
  // only the batches staged by this call are discarded and removed from staged_; those from
  // earlier calls in the same transaction remain.
  if (rows.empty()) return {};
  const size_t first_staged = staged_.size();
  auto fail = [&](Error e) -> Status {
    spool_->Discard(std::span<const SpoolBatch>(staged_).subspan(first_staged));
    staged_.resize(first_staged);
    return Fail(std::move(e));
  };
  if (auto st = texts_.Load(db, rows); !st) return fail(st.error());
  // Each day's rows in their order, one batch per day (one partition).
  std::vector<store::DetailRow> sorted(rows.begin(), rows.end());
  const auto day_of = [default_day](const store::DetailRow& r) {
    return r.date != 0 ? r.date : default_day;
  };
  // stable_sort keeps each day's rows in input order, so row ids follow that order.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [&](const store::DetailRow& a, const store::DetailRow& b) { return day_of(a) < day_of(b); });
  size_t from = 0;
  // Splits the rows into runs of one day: days [A, A, B] give stageDay(A, 2 rows) and then
  // stageDay(B, 1 row).
  while (from < sorted.size()) {
    const int day = day_of(sorted[from]);
    size_t end = from + 1;
    while (end < sorted.size() && day_of(sorted[end]) == day) ++end;
    if (auto st = stageDay(db, std::span(sorted).subspan(from, end - from), day); !st) {
      return fail(st.error());
    }
    from = end;
  }
  if (staged_.size() > first_staged) {
    auto st = db.Prepare(
        "INSERT INTO chstore_spool (spool, first_seq, last_seq) VALUES (?, ?, ?) ON CONFLICT "
        "(spool) DO UPDATE SET first_seq = excluded.first_seq, last_seq = excluded.last_seq");
    if (!st) return fail(st.error());
    // The range covers every batch of this transaction, also those staged
    // by an earlier Stage call in it.
    const auto first = static_cast<int64_t>(staged_.front().seq);
    const auto last = static_cast<int64_t>(staged_.back().seq);
    if (auto e = st->Exec(spool_->UidText(), first, last); !e) return fail(e.error());
  }
  return {};
}

Status Writer::stageDay(store::Database& db, std::span<const store::DetailRow> rows, int day) {
  // Row ids continue per day from chstore_day, starting at 1. For example, next_id 101 with 3 rows
  // gives ids 101..103 and stores 104.
  KV_ASSIGN(sel, db.Prepare("SELECT next_id FROM chstore_day WHERE day = ?"));
  KV_TRY(sel.Bind(day));
  KV_ASSIGN(found, sel.Step());
  const int64_t next_id = found ? sel.Int(0) : 1;
  // NextSeq is the seq Write will take next, so the batch id written into the rows equals the
  // batch's own id.
  const uint64_t batch = spool_->BatchID(spool_->NextSeq());
  std::string body;
  body.reserve(rows.size() * 256);
  int64_t id = next_id;
  for (const store::DetailRow& r : rows) AppendRow(body, r, day, id++, batch, texts_);

  const auto n = static_cast<int64_t>(rows.size());
  // On a full spool the rows are only counted as lost; no file is written and next_id does not
  // advance.
  if (!spool_->Fits(static_cast<int64_t>(body.size()))) {
    // ClickHouse has been away long enough to fill the spool: these rows
    // cannot be kept. Counted in the same transaction as the lines' figures.
    KV_ASSIGN(lost, db.Prepare("INSERT INTO chstore_lost (day, site_id, rows) VALUES (?, ?, ?) "
                               "ON CONFLICT (day, site_id) DO UPDATE SET rows = rows + "
                               "excluded.rows"));
    // Counts consecutive runs of one site. A site whose rows are split by other sites gets several
    // Exec calls, and each adds to the same key through the upsert.
    std::vector<std::pair<int64_t, int64_t>> per_site;
    for (const store::DetailRow& r : rows) {
      if (per_site.empty() || per_site.back().first != r.site_id)
        per_site.emplace_back(r.site_id, 0);
      ++per_site.back().second;
    }
    for (const auto& [site, count] : per_site) {
      KV_TRY(lost.Exec(day, site, count));
      lost.Reset();
    }
    // Added to lost_rows_ only when Finish reports a commit.
    staged_lost_ += n;
    if (opts_.say) {
      opts_.say(
          fmt::format("ClickHouse 明细暂存已满（{} 字节），{} 行明细未能保存（已计入 "
                      "chstore_lost）",
                      opts_.spool.max_bytes, n));
    }
    return {};
  }
  KV_ASSIGN(batch_file, spool_->Write(day, n, std::move(body)));
  staged_.push_back(std::move(batch_file));
  KV_ASSIGN(upd, db.Prepare("INSERT INTO chstore_day (day, next_id) VALUES (?, ?) ON CONFLICT "
                            "(day) DO UPDATE SET next_id = excluded.next_id"));
  // next_id advances in the same transaction, so the ids of a rolled-back batch are used again
  // next time.
  KV_TRY(upd.Exec(day, next_id + n));
  return {};
}

// Must be called once the transaction has ended: on commit the .tmp files become ready and the
// sender is woken; on rollback they are deleted. staged_lost_ is cleared in both cases.
void Writer::Finish(bool committed) {
  if (committed) lost_rows_ += staged_lost_;
  staged_lost_ = 0;
  if (staged_.empty()) return;
  if (committed) {
    // A failed Publish is only reported; batches not renamed stay .tmp and are handled by Recover
    // at the next start.
    if (auto st = spool_->Publish(staged_); !st && opts_.say) opts_.say(st.error().message);
    sender_->Notify();
  } else {
    spool_->Discard(staged_);
  }
  staged_.clear();
}

bool Writer::Drain(std::chrono::milliseconds wait) { return sender_->Drain(wait); }

Status Writer::WriteDay(int /*day*/, std::span<const store::DetailRow> /*rows*/) {
  // Always fails, because rows enter only through Stage.
  return Fail("ClickHouse 明细只随主库的统计事务写入");
}

Status Writer::Close() {
  // Waits up to drain_wait for the sender, then stops it. Batches not yet sent stay on disk for
  // the next start, and Close reports success either way.
  if (!Drain(opts_.drain_wait) && opts_.say) {
    const WriterStats s = Stats();
    opts_.say(fmt::format("ClickHouse 暂未接收的 {} 行明细留在暂存目录，下次启动时发送（{}）",
                          s.spooled_rows, s.last_error));
  }
  sender_->Stop();
  return {};
}

WriterStats Writer::Stats() const {
  WriterStats s;
  // Each counter is read separately from other threads, with no common lock, so the fields can
  // come from slightly different moments.
  s.spooled_rows = spool_->ReadyRows();
  s.sent_rows = sender_->SentRows();
  s.lost_rows = lost_rows_.load();
  s.last_error = sender_->LastError();
  return s;
}

}  // namespace kestrovan::chstore
