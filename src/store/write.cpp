// Store::Write: one snapshot, one transaction of upserts. Each statement's
// conflict clause carries the rule of its columns: deltas add, peaks and
// absolute day figures keep the larger value, a few values are overwritten.
#include <string>

#include <fmt/format.h>

#include "agg/minute_columns.h"
#include "spider/matcher.h"
#include "store/store.h"

namespace kestrovan::store {
namespace {

// The values of a minute row after its four key columns (minute_columns.h).
constexpr int kMinuteValues = 0 KV_MINUTE_VALUES(KV_MINUTE_COUNT, KV_MINUTE_COUNT);

// metric_minute: deltas add, peaks and absolute counts keep the larger value.
const std::string& minuteSQL() {
  // Built once on first call; a function-local static, so initialization is thread-safe. For the
  // first value column c, sets is still empty, so sep is "" and sets becomes " c = c +
  // excluded.c". Each later column starts with ",", which is why sets can follow "DO UPDATE SET"
  // directly.
  static const std::string kSQL = [] {
    std::string cols = "date, site_id, hour, minute", sets;
    // Appends one value column to both the insert list and the conflict clause. With larger set,
    // the column keeps MAX(old, new) for peaks and absolute counts; otherwise the stored value
    // gains the new delta.
    const auto column = [&](std::string_view c, bool larger) {
      cols += fmt::format(", {}", c);
      const std::string_view sep = sets.empty() ? "" : ",";
      sets += larger ? fmt::format("{} {} = MAX({}, excluded.{})", sep, c, c, c)
                     : fmt::format("{} {} = {} + excluded.{}", sep, c, c, c);
    };
// The first macro argument of KV_MINUTE_VALUES is applied to the columns that add up, the second
// to those that keep the larger value. writeMinutes expands the same list in the same order to
// bind values, so the placeholders line up with the fields.
#define KV_ADD_COLUMN(type, field, name) column(name, false);
#define KV_MAX_COLUMN(type, field, name) column(name, true);
    KV_MINUTE_VALUES(KV_ADD_COLUMN, KV_MAX_COLUMN)
#undef KV_ADD_COLUMN
#undef KV_MAX_COLUMN
    return "INSERT INTO metric_minute(" + cols + ") VALUES(" + placeholders(4 + kMinuteValues) +
           ") ON CONFLICT(date, site_id, hour, minute) DO UPDATE SET" + sets;
  }();
  return kSQL;
}

// The day row carries the snapshot's absolute day totals, not deltas, so each figure keeps the
// larger of stored and new: a stored request of 120 and an incoming 100 stays 120. Only updated_at
// is overwritten. The fourteen placeholders follow writeDay's Exec arguments in order.
constexpr std::string_view kDaySQL =
    "INSERT INTO metric_day(date, site_id, request, page_request, pv, spider_request,"
    " fake_spider_request, slow_count, sent_bytes, recv_bytes, unique_ip, unique_uv, unique_uri,"
    " updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
    " ON CONFLICT(date, site_id) DO UPDATE SET"
    " request = MAX(request, excluded.request),"
    " page_request = MAX(page_request, excluded.page_request),"
    " pv = MAX(pv, excluded.pv),"
    " spider_request = MAX(spider_request, excluded.spider_request),"
    " fake_spider_request = MAX(fake_spider_request, excluded.fake_spider_request),"
    " slow_count = MAX(slow_count, excluded.slow_count),"
    " sent_bytes = MAX(sent_bytes, excluded.sent_bytes),"
    " recv_bytes = MAX(recv_bytes, excluded.recv_bytes),"
    " unique_ip = MAX(unique_ip, excluded.unique_ip),"
    " unique_uv = MAX(unique_uv, excluded.unique_uv),"
    " unique_uri = MAX(unique_uri, excluded.unique_uri),"
    " updated_at = excluded.updated_at";

// URI rows mix rules. Counts and byte sums add the delta since the previous flush (a stored
// request of 5 plus 3 gives 8), while take_max, unique_ip and last_time keep the larger value. The
// placeholders follow the Exec call in writeDims.
constexpr std::string_view kURISQL =
    "INSERT INTO dim_uri(date, site_id, uri_id, request, page_request, spider_request,"
    " sent_bytes, recv_bytes, take_sum, take_max, status_ok, status_err, unique_ip, last_time)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
    " ON CONFLICT(date, site_id, uri_id) DO UPDATE SET"
    " request = request + excluded.request,"
    " page_request = page_request + excluded.page_request,"
    " spider_request = spider_request + excluded.spider_request,"
    " sent_bytes = sent_bytes + excluded.sent_bytes,"
    " recv_bytes = recv_bytes + excluded.recv_bytes,"
    " take_sum = take_sum + excluded.take_sum,"
    " take_max = MAX(take_max, excluded.take_max),"
    " status_ok = status_ok + excluded.status_ok,"
    " status_err = status_err + excluded.status_err,"
    " unique_ip = MAX(unique_ip, excluded.unique_ip),"
    " last_time = MAX(last_time, excluded.last_time)";

// first_time: a stored 0 means "unknown" and a new 0 carries no time, so
// neither may win the minimum.
constexpr std::string_view kIPSQL =
    "INSERT INTO dim_ip(date, site_id, ip_id, request, page_request, spider, is_fake,"
    " spider_id, sent_bytes, recv_bytes, ua_count, uri_count, first_time, last_time, ua_id)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
    " ON CONFLICT(date, site_id, ip_id) DO UPDATE SET"
    " request = request + excluded.request,"
    " page_request = page_request + excluded.page_request,"
    " spider = spider + excluded.spider,"
    " sent_bytes = sent_bytes + excluded.sent_bytes,"
    " recv_bytes = recv_bytes + excluded.recv_bytes,"
    " is_fake = MAX(is_fake, excluded.is_fake),"
    " spider_id = MAX(spider_id, excluded.spider_id),"
    " ua_count = MAX(ua_count, excluded.ua_count),"
    " uri_count = MAX(uri_count, excluded.uri_count),"
    " first_time = CASE WHEN first_time = 0 THEN excluded.first_time"
    " WHEN excluded.first_time = 0 THEN first_time"
    " ELSE MIN(first_time, excluded.first_time) END,"
    " last_time = MAX(last_time, excluded.last_time),"
    " ua_id = CASE WHEN excluded.ua_id > 0 THEN excluded.ua_id ELSE ua_id END";

// Referer rows are pure deltas: every counter adds.
constexpr std::string_view kRefererSQL =
    "INSERT INTO dim_referer(date, site_id, referer_id, request, spider, sent_bytes)"
    " VALUES(?,?,?,?,?,?)"
    " ON CONFLICT(date, site_id, referer_id) DO UPDATE SET"
    " request = request + excluded.request,"
    " spider = spider + excluded.spider,"
    " sent_bytes = sent_bytes + excluded.sent_bytes";

// Each status code's count adds across flushes; the code itself is the key, with no dictionary id.
constexpr std::string_view kStatusSQL =
    "INSERT INTO dim_status(date, site_id, status, count) VALUES(?,?,?,?)"
    " ON CONFLICT(date, site_id, status) DO UPDATE SET count = count + excluded.count";

// Method rows are keyed by the dictionary id of the method text and add their counts.
constexpr std::string_view kMethodSQL =
    "INSERT INTO dim_method(date, site_id, method_id, count) VALUES(?,?,?,?)"
    " ON CONFLICT(date, site_id, method_id) DO UPDATE SET count = count + excluded.count";

// The host is the operator's domains of a named crawler (what the crawler
// page shows as its official domain), "" for the public list's families.
constexpr std::string_view kSpiderSQL =
    "INSERT INTO spider(id, name, host) VALUES(?,?,?)"
    " ON CONFLICT(id) DO UPDATE SET name = excluded.name, host = excluded.host";

// Crawler rows add the counts since the previous flush: a day entered again
// (a restarted tail, a late line after midnight) starts its crawler table from
// zero in memory, and writing absolutes would replace what the day already had.
const std::string& dimSpiderSQL() {
  // Hour columns h0 to h23 are generated once. For h = 3 the loop appends ", h3" to the column
  // list and ", h3 = h3 + excluded.h3" to the conflict clause; the leading comma joins each piece
  // to the fixed text before it.
  static const std::string kSQL = [] {
    std::string cols, sets;
    for (int h = 0; h < 24; ++h) {
      const std::string c = "h" + std::to_string(h);
      cols += ", " + c;
      sets += ", " + c + " = " + c + " + excluded." + c;
    }
    // 29 placeholders: date, site_id, spider_id, total and fake, then the 24 hours. This is the
    // same layout as the args array in writeDims.
    return "INSERT INTO dim_spider(date, site_id, spider_id, total, fake" + cols + ") VALUES(" +
           placeholders(29) +
           ") ON CONFLICT(date, site_id, spider_id) DO UPDATE SET"
           " total = total + excluded.total, fake = fake + excluded.fake" +
           sets;
  }();
  return kSQL;
}

// User-agent, browser and OS rows share one shape: a key plus a count that adds each flush's
// delta. dim_ua is keyed by dictionary id; dim_browser and dim_os are keyed by the name text
// itself.
constexpr std::string_view kUASQL =
    "INSERT INTO dim_ua(date, site_id, ua_id, count) VALUES(?,?,?,?)"
    " ON CONFLICT(date, site_id, ua_id) DO UPDATE SET count = count + excluded.count";

constexpr std::string_view kBrowserSQL =
    "INSERT INTO dim_browser(date, site_id, browser, count) VALUES(?,?,?,?)"
    " ON CONFLICT(date, site_id, browser) DO UPDATE SET count = count + excluded.count";

constexpr std::string_view kOSSQL =
    "INSERT INTO dim_os(date, site_id, os, count) VALUES(?,?,?,?)"
    " ON CONFLICT(date, site_id, os) DO UPDATE SET count = count + excluded.count";

// A session row adds the requests since the previous flush, for the same
// reason as the crawler rows, and keeps its entry page; ?14 says the visit
// restarted after an idle gap (interval mode), and then the new visit replaces
// the row's start, entry page and count.
constexpr std::string_view kSessionSQL =
    "INSERT INTO session(date, site_id, session_key, ip_id, ua_id, start_time, end_time,"
    " request, in_uri_id, last_uri_id, referer_id, device, browser)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)"
    " ON CONFLICT(date, site_id, session_key) DO UPDATE SET"
    " start_time = CASE WHEN ?14 THEN excluded.start_time"
    " ELSE MIN(start_time, excluded.start_time) END,"
    " end_time = MAX(end_time, excluded.end_time),"
    " request = CASE WHEN ?14 THEN excluded.request ELSE request + excluded.request END,"
    " in_uri_id = CASE WHEN ?14 THEN excluded.in_uri_id ELSE in_uri_id END,"
    " last_uri_id = excluded.last_uri_id,"
    " ua_id = excluded.ua_id";

// There is no conflict clause. With OR IGNORE, a slow row that would break one of the table's
// constraints is skipped instead of aborting the whole transaction, so an existing row is never
// changed.
constexpr std::string_view kSlowSQL =
    "INSERT OR IGNORE INTO slow(date, site_id, uri_id, ip_id, method_id, status, take, ts,"
    " spider, spider_id) VALUES(?,?,?,?,?,?,?,?,?,?)";

// Missing-path rows add their counts and keep the larger spider flag. first_time treats 0 as
// unknown: stored 0 and new 1500 gives 1500, stored 1500 and new 0 keeps 1500, and stored 1500 and
// new 1400 gives 1400.
constexpr std::string_view kMissingSQL =
    "INSERT INTO missing_path(date, site_id, path, status, count, first_time, last_time, spider)"
    " VALUES(?,?,?,?,?,?,?,?)"
    " ON CONFLICT(date, site_id, path) DO UPDATE SET"
    " count = count + excluded.count,"
    " spider = MAX(spider, excluded.spider),"
    " first_time = CASE WHEN first_time = 0 THEN excluded.first_time"
    " WHEN excluded.first_time = 0 THEN first_time"
    " ELSE MIN(first_time, excluded.first_time) END,"
    " last_time = MAX(last_time, excluded.last_time)";

// Run rows are keyed by ts and site_id, and writeLocked passes now() as ts. Two writes therefore
// conflict only when they share a ts value; then the counters keep the larger value and rss_bytes
// is overwritten.
constexpr std::string_view kRunSQL =
    "INSERT INTO agent_run(ts, site_id, parsed, errors, filtered, rss_bytes) VALUES(?,?,?,?,?,?)"
    " ON CONFLICT(ts, site_id) DO UPDATE SET"
    " parsed = MAX(parsed, excluded.parsed),"
    " errors = MAX(errors, excluded.errors),"
    " filtered = MAX(filtered, excluded.filtered),"
    " rss_bytes = excluded.rss_bytes";

}  // namespace

// A single snapshot, with no file positions and no callback.
Status Store::Write(const agg::Snapshot& snap) { return Write(snap, {}); }

// The one-element array lives until the forwarded call returns, so the span stays valid
// throughout.
Status Store::Write(const agg::Snapshot& snap, std::span<const FilePosition> positions) {
  const agg::Snapshot* snaps[] = {&snap};
  return Write(snaps, positions);
}

// With no callback, only the snapshots and positions are written.
Status Store::Write(std::span<const agg::Snapshot* const> snaps,
                    std::span<const FilePosition> positions) {
  return Write(snaps, positions, nullptr);
}

// All snapshots, the file positions and the optional callback go into one IMMEDIATE transaction
// under mu_, so they commit or roll back together. The first failing step skips every later one.
Status Store::Write(std::span<const agg::Snapshot* const> snaps,
                    std::span<const FilePosition> positions,
                    const std::function<Status(Database&)>& in_tx) {
  // A snapshot with date 0 holds nothing to store. If every snapshot is like that and there is no
  // callback, Write returns success without locking or opening a transaction, and the positions
  // are not written either.
  bool any = false;
  for (const agg::Snapshot* s : snaps) any = any || s->date != 0;
  if (!any && !in_tx) return {};
  std::lock_guard lock(mu_);
  // Fails before any work when db_ is not open.
  if (!db_.valid()) return Fail("主库未打开");
  // The detail rows' new texts got their places before this snapshot's.
  KV_TRY(resolveProvisionalLocked());
  // IMMEDIATE: wait (busy timeout) for another process's writer at BEGIN
  // rather than failing on the first upsert of a half-done transaction.
  auto tx = db_.Begin(TxMode::kImmediate);
  // A failed BEGIN, such as the busy timeout running out, is returned as it is, before anything is
  // written.
  if (!tx) return Fail(tx.error());
  // Status starts out as success; each later step runs only while it still holds.
  Status s;
  for (const agg::Snapshot* snap : snaps) {
    if (s && snap->date != 0) s = writeLocked(*tx, *snap);
  }
  // Positions are saved in the same transaction as the counts they cover, so a rolled-back write
  // leaves both in their previous state.
  if (s) s = store::WritePositions(db_, positions);
  // The callback sees db_ inside the open transaction; if it fails, everything written before it
  // is undone.
  if (s && in_tx) s = in_tx(db_);
  if (s) s = tx->Commit();
  tx->Rollback();  // no-op after a successful commit
  // endWrite is told whether the transaction committed.
  endWrite(s.has_value());
  return s;
}

// One snapshot's rows go in this order: minute rows, the distinct sets, the day row, the dimension
// tables, sessions, slow and missing rows, then one run row. Any failure returns at once, and
// Write rolls the whole transaction back.
Status Store::writeLocked(const Transaction& tx, const agg::Snapshot& s) {
  KV_TRY(writeMinutes(s));
  // Before the day row: a day's first set looks at what that row held.
  KV_TRY(distinct_.Write(db_, s));
  KV_TRY(writeDay(tx, s));
  KV_TRY(writeDims(tx, s));
  KV_TRY(writeVisits(tx, s));
  KV_ASSIGN(run, kept(ws_.run, kRunSQL));
  // One run row per snapshot, stamped with now(); rss_bytes is written as 0 here.
  return run->Exec(now(), s.site_id, s.run_totals.request, s.run_totals.parse_errors,
                   s.run_totals.filtered_out, 0);
}

Status Store::writeMinutes(const agg::Snapshot& s) {
  // An empty list prepares no statement.
  if (s.minutes.empty()) return {};
  KV_ASSIGN(st, kept(ws_.minute, minuteSQL()));
  // One buffer serves all rows. Every slot, the four keys and each value column, is overwritten
  // for each row, so nothing carries over from the previous minute.
  Arg args[4 + kMinuteValues];
  for (const agg::MinuteDelta& m : s.minutes) {
    args[0] = ToArg(m.date);
    args[1] = ToArg(m.site_id);
    args[2] = ToArg(m.hour);
    args[3] = ToArg(m.minute);
    // Value binding starts after the four keys and walks the column list in the order minuteSQL
    // declared it.
    int i = 4;
#define KV_BIND_VALUE(type, field, name) args[i++] = ToArg(m.field);
    KV_MINUTE_VALUES(KV_BIND_VALUE, KV_BIND_VALUE)
#undef KV_BIND_VALUE
    KV_TRY(st->ExecArgs(args));
  }
  return {};
}

Status Store::writeDay(const Transaction& tx, const agg::Snapshot& s) {
  // The day row is written even when every total is zero. day_totals are absolute figures for the
  // day, which kDaySQL merges with MAX.
  KV_ASSIGN(st, kept(ws_.day, kDaySQL));
  const agg::Totals& t = s.day_totals;
  return st->Exec(s.date, s.site_id, t.request, t.page_request, t.pv, t.spider_req, t.fake_spider,
                  t.slow_count, t.sent_bytes, t.recv_bytes, s.day_unique_ips, s.day_unique_uvs,
                  s.day_unique_uris, now());
}

// Each dimension list is written only when it is non-empty. Texts (URI, IP, user agent, referer,
// method) are turned into dictionary ids by dictIDTx on the open transaction before their row is
// bound.
Status Store::writeDims(const Transaction& tx, const agg::Snapshot& s) {
  const int date = s.date;
  const int64_t site = s.site_id;
  if (!s.uris.empty()) {
    KV_ASSIGN(st, kept(ws_.uri, kURISQL));
    for (const agg::URIDimDelta& u : s.uris) {
      KV_ASSIGN(uri_id, dictIDTx(tx, kURI, u.uri));
      KV_TRY(st->Exec(date, site, uri_id, u.request, u.page_req, u.spider_req, u.sent_bytes,
                      u.recv_bytes, u.take_sum, u.take_max, u.status_ok, u.status_err, u.unique_ip,
                      u.last_time));
    }
  }
  if (!s.ips.empty()) {
    KV_ASSIGN(st, kept(ws_.ip, kIPSQL));
    for (const agg::IPDimSnap& ip : s.ips) {
      KV_ASSIGN(ip_id, dictIDTx(tx, kIP, ip.ip));
      // As kIPSQL's CASE shows, this id replaces the stored ua_id only when it is above 0.
      KV_ASSIGN(ua_id, dictIDTx(tx, kUA, ip.ua));
      KV_TRY(st->Exec(date, site, ip_id, ip.request, ip.page_req, ip.spider, ip.fake, ip.spider_id,
                      ip.sent_bytes, ip.recv_bytes, ip.ua_count, ip.uri_count, ip.first_time,
                      ip.last_time, ua_id));
    }
  }
  if (!s.referers.empty()) {
    KV_ASSIGN(st, kept(ws_.referer, kRefererSQL));
    for (const agg::RefDimDelta& r : s.referers) {
      KV_ASSIGN(ref_id, dictIDTx(tx, kReferer, r.referer));
      KV_TRY(st->Exec(date, site, ref_id, r.request, r.spider, r.sent_bytes));
    }
  }
  if (!s.status.empty()) {
    KV_ASSIGN(st, kept(ws_.status, kStatusSQL));
    // Status codes bind as they are.
    for (const auto& [code, count] : s.status) KV_TRY(st->Exec(date, site, code, count));
  }
  if (!s.methods.empty()) {
    KV_ASSIGN(st, kept(ws_.method, kMethodSQL));
    for (const auto& [method, count] : s.methods) {
      KV_ASSIGN(method_id, dictIDTx(tx, kMethod, method));
      KV_TRY(st->Exec(date, site, method_id, count));
    }
  }
  if (!s.spiders.empty()) {
    KV_ASSIGN(sp, kept(ws_.spider, kSpiderSQL));
    KV_ASSIGN(dim, kept(ws_.dim_spider, dimSpiderSQL()));
    for (const agg::SpiderDimSnap& c : s.spiders) {
      // The spider row is upserted before its daily row; its name and the host from
      // spider::BuiltinHost are overwritten each time.
      KV_TRY(sp->Exec(c.spider_id, c.name, spider::BuiltinHost(c.spider_id)));
      Arg args[29];
      args[0] = ToArg(date);
      args[1] = ToArg(site);
      args[2] = ToArg(c.spider_id);
      args[3] = ToArg(c.total_delta);
      args[4] = ToArg(c.fake_delta);
      // hours_delta[h] binds to column h{h}: args 5 to 28 hold hours 0 to 23, all deltas since the
      // previous flush.
      for (int h = 0; h < 24; ++h) args[5 + h] = ToArg(c.hours_delta[h]);
      KV_TRY(dim->ExecArgs(args));
    }
  }
  if (!s.uas.empty()) {
    KV_ASSIGN(st, kept(ws_.ua, kUASQL));
    for (const auto& [ua, count] : s.uas) {
      KV_ASSIGN(ua_id, dictIDTx(tx, kUA, ua));
      KV_TRY(st->Exec(date, site, ua_id, count));
    }
  }
  if (!s.browsers.empty()) {
    KV_ASSIGN(st, kept(ws_.browser, kBrowserSQL));
    // Browser and OS names bind directly as keys.
    for (const auto& [name, count] : s.browsers) KV_TRY(st->Exec(date, site, name, count));
  }
  if (!s.oses.empty()) {
    KV_ASSIGN(st, kept(ws_.os, kOSSQL));
    for (const auto& [name, count] : s.oses) KV_TRY(st->Exec(date, site, name, count));
  }
  return {};
}

// Session and slow rows are dated by their own date field, missing-path rows by the snapshot's
// date; all of them take the snapshot's site.
Status Store::writeVisits(const Transaction& tx, const agg::Snapshot& s) {
  const int64_t site = s.site_id;
  if (!s.sessions.empty()) {
    KV_ASSIGN(st, kept(ws_.session, kSessionSQL));
    for (const agg::SessionSnap& v : s.sessions) {
      KV_ASSIGN(ip_id, dictIDTx(tx, kIP, v.ip));
      KV_ASSIGN(ua_id, dictIDTx(tx, kUA, v.ua));
      KV_ASSIGN(in_id, dictIDTx(tx, kURI, v.in_uri));
      KV_ASSIGN(last_id, dictIDTx(tx, kURI, v.last_uri));
      KV_ASSIGN(ref_id, dictIDTx(tx, kReferer, v.referer));
      // Fourteen arguments go to thirteen columns. v.restarted is the 14th, which kSessionSQL
      // reads as ?14 to choose between replacing the row and extending it.
      KV_TRY(st->Exec(v.date, site, v.key, ip_id, ua_id, v.start_time, v.end_time, v.request_delta,
                      in_id, last_id, ref_id, v.device, v.browser, v.restarted));
    }
  }
  if (!s.slow.empty()) {
    KV_ASSIGN(st, kept(ws_.slow, kSlowSQL));
    for (const agg::SlowRow& r : s.slow) {
      KV_ASSIGN(uri_id, dictIDTx(tx, kURI, r.uri));
      KV_ASSIGN(ip_id, dictIDTx(tx, kIP, r.ip));
      KV_ASSIGN(method_id, dictIDTx(tx, kMethod, r.method));
      // r.time fills the ts column.
      KV_TRY(st->Exec(r.date, site, uri_id, ip_id, method_id, r.status, r.take, r.time, r.spider,
                      r.spider_id));
    }
  }
  if (!s.missing.empty()) {
    KV_ASSIGN(st, kept(ws_.missing, kMissingSQL));
    for (const agg::MissingSnap& m : s.missing) {
      KV_TRY(
          st->Exec(s.date, site, m.path, m.status, m.count, m.first_time, m.last_time, m.spider));
    }
  }
  return {};
}

#undef KV_TRY
#undef KV_ASSIGN

}  // namespace kestrovan::store
