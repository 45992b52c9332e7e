// Searches, pages and counts over the ClickHouse table.
#include "chstore/reader.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "chstore/client.h"
#include "chstore/sql.h"
#include "store/sqlite.h"

namespace kestrovan::chstore {
namespace {

// The columns of a full row, in the order the reply objects have them
// (spider_id becomes the crawler's name).
constexpr std::string_view kRowColumns =
    "id, ts, uri, ip, method, status, sent_bytes, recv_bytes, take_ms, is_page, is_spider, "
    "is_fake, is_slow, device, browser, spider_id, referer, ua";
// Indexes into one TabSeparated row of the second query in rows(); the order must match
// kRowColumns, and kColCount (18) is the width a row must have or the page fails.
enum Col {
  kID,
  kTS,
  kURI,
  kIP,
  kMethod,
  kStatus,
  kSent,
  kRecv,
  kTake,
  kIsPage,
  kIsSpider,
  kIsFake,
  kIsSlow,
  kDevice,
  kBrowser,
  kSpiderID,
  kReferer,
  kUA,
  kColCount
};

// Empty or unparsable text becomes 0 rather than an error, so a malformed numeric field shows as
// 0, and a spider_id of 0 is treated as "no crawler".
int64_t num(const std::string& s) { return text::ParseInt64(s).value_or(0); }

// Names of the crawler ids, from the main database (absent ones: "").
std::map<int64_t, std::string> spiderNames(const std::string& db_path,
                                           const std::set<int64_t>& ids) {
  std::map<int64_t, std::string> out;
  // With no crawler on the page, the main database is never opened.
  if (ids.empty()) return out;
  store::OpenOptions oo;
  oo.read_only = true;
  oo.create = false;
  oo.busy_timeout_ms = 5000;
  // The database is opened read-only and never created, waiting up to 5 s while it is busy; if
  // opening or preparing fails, the map stays empty and every name comes out as "" instead of
  // failing the page.
  auto db = store::Database::Open(db_path, oo);
  if (!db) return out;
  auto st = db->Prepare("SELECT id, name FROM spider");
  if (!st) return out;
  // Every spider row is read and only the asked-for ids are kept; a failed step ends the loop the
  // same way the last row does.
  for (;;) {
    auto more = st->Step();
    if (!more || !*more) break;
    if (ids.contains(st->Int(0))) out[st->Int(0)] = std::string(st->Text(1));
  }
  return out;
}

}  // namespace

// The day, site and time window are always present. `uri` is wrapped in % on both sides (contains)
// and `ip` gets % only at the end (begins with). A `status` that SQLiteIntegerValue gives no
// number for adds "AND 0", so nothing matches. Defaults add nothing: spider -1, only_page other
// than 1, min_take 0 or less.
std::string WhereOf(const LogQuery& q) {
  std::string w = fmt::format("day = {} AND site_id = {} AND ts >= {} AND ts < {}", q.date,
                              q.site_id, q.ts_from, q.ts_to);
  if (!q.uri.empty()) w += " AND " + LikeCondition("uri", "%" + q.uri + "%");
  if (!q.ip.empty()) w += " AND " + LikeCondition("ip", q.ip + "%");
  if (!q.status.empty()) {
    const auto n = SQLiteIntegerValue(q.status);
    w += n ? fmt::format(" AND status = {}", *n) : std::string(" AND 0");
  }
  if (!q.method.empty()) w += " AND method = " + Quote(q.method);
  if (!q.device.empty()) w += " AND device = " + Quote(q.device);
  if (q.only_page == 1) w += " AND is_page = 1";
  if (q.spider == 1) w += " AND is_spider = 1";
  if (q.spider == 0) w += " AND is_spider = 0";
  if (q.min_take > 0) w += fmt::format(" AND take_ms >= {}", q.min_take);
  return w;
}

Reader::Reader(Endpoint ep, std::string main_db_path)
    : ep_(std::move(ep)), main_db_path_(std::move(main_db_path)) {}

// The inner LIMIT 1 makes the count 0 or 1, so the scan stops at the first row of the day.
Result<bool> Reader::HasDay(int date) const {
  Client c(ep_);
  KV_ASSIGN(reply, c.Query(fmt::format("SELECT count() FROM (SELECT 1 FROM {} WHERE day = {} "
                                       "LIMIT 1)",
                                       QualifiedName(ep_.database, ep_.table), date)));
  return SingleValue(reply) != "0";
}

Result<int64_t> Reader::Count(const LogQuery& q) const {
  Client c(ep_);
  KV_ASSIGN(reply, c.Query(fmt::format("SELECT count() FROM {} WHERE {}",
                                       QualifiedName(ep_.database, ep_.table), WhereOf(q))));
  // A reply that does not parse as a number counts as 0.
  return text::ParseInt64(SingleValue(reply)).value_or(0);
}

// Runs `key_sql` for the page's (ts, id) keys in display order, then fetches the full rows by id
// in one query, then emits them in key order.
Result<Json> Reader::rows(const LogQuery& q, const std::string& key_sql, bool for_export) const {
  Client c(ep_);
  KV_ASSIGN(keys_reply, c.Query(key_sql));
  const auto keys = ParseTSV(keys_reply);
  Json out = Json::array();
  if (keys.empty()) return out;
  // `lo` and `hi` bound the second query's ts range. For example, keys (1700000100, 7) and
  // (1700000050, 3) give lo 1700000050, hi 1700000100 and ids "7,3".
  int64_t lo = 0, hi = 0;
  std::string ids;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Each key row must have both ts and id, or the whole page fails.
    if (keys[i].size() < 2) return Fail("ClickHouse 返回的明细键格式不对");
    const int64_t ts = num(keys[i][0]);
    lo = i == 0 ? ts : std::min(lo, ts);
    hi = i == 0 ? ts : std::max(hi, ts);
    if (i > 0) ids += ',';
    ids += keys[i][1];
  }
  // The id list is bounded by the same day, site and ts span so that only rows around the page are
  // read, not the whole day.
  KV_ASSIGN(reply,
            c.Query(fmt::format("SELECT {} FROM {} WHERE day = {} AND site_id = {} AND ts >= {} "
                                "AND ts <= {} AND id IN ({}) FORMAT TabSeparated",
                                kRowColumns, QualifiedName(ep_.database, ep_.table), q.date,
                                q.site_id, lo, hi, ids)));
  // Rows come back in no set order, so they are indexed by id; if an id appears twice, the later
  // row wins.
  absl::flat_hash_map<int64_t, std::vector<std::string>> by_id;
  std::set<int64_t> spider_ids;
  for (auto& row : ParseTSV(reply)) {
    if (row.size() != kColCount) return Fail("ClickHouse 返回的明细行格式不对");
    if (const int64_t sp = num(row[kSpiderID]); sp != 0) spider_ids.insert(sp);
    by_id[num(row[kID])] = std::move(row);
  }
  const auto names = spiderNames(main_db_path_, spider_ids);
  const auto name_of = [&names](int64_t id) {
    const auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };
  // Walking `keys`, not the reply, keeps the first query's order of newest first, then id
  // descending.
  for (const auto& key : keys) {
    const auto it = by_id.find(num(key[1]));
    if (it == by_id.end()) continue;  // removed meanwhile (retention)
    const auto& r = it->second;
    Json o = Json::object();
    // The JSON keeps insertion order, so these branches fix the key order each caller expects.
    if (for_export) {
      o["ts"] = num(r[kTS]);
      o["ip"] = r[kIP];
      o["uri"] = r[kURI];
    } else {
      o["id"] = num(r[kID]);
      o["ts"] = num(r[kTS]);
      o["uri"] = r[kURI];
      o["ip"] = r[kIP];
    }
    o["method"] = r[kMethod];
    // These columns are emitted as numbers; each unparsable value becomes 0.
    static constexpr std::pair<Col, const char*> kNumbers[] = {
        {kStatus, "status"},  {kSent, "sent_bytes"}, {kRecv, "recv_bytes"},
        {kTake, "take_ms"},   {kIsPage, "is_page"},  {kIsSpider, "is_spider"},
        {kIsFake, "is_fake"}, {kIsSlow, "is_slow"}};
    for (const auto& [col, name] : kNumbers) o[name] = num(r[col]);
    o["device"] = r[kDevice];
    o["browser"] = r[kBrowser];
    // A crawler id with no name in the main database, or 0, gives "".
    o[for_export ? "spider" : "spider_name"] = name_of(num(r[kSpiderID]));
    o["referer"] = r[kReferer];
    o["ua"] = r[kUA];
    // The row id goes last; the export continues from it as Cursor::id.
    if (for_export) o["kv_cursor_id"] = num(r[kID]);
    out.push_back(std::move(o));
  }
  return out;
}

Result<Json> Reader::Page(const LogQuery& q, int64_t size, int64_t offset) const {
  const std::string keys = fmt::format(
      "SELECT ts, id FROM {} WHERE {} ORDER BY ts DESC, id DESC LIMIT {}, {} FORMAT "
      "TabSeparated",
      QualifiedName(ep_.database, ep_.table), WhereOf(q), offset, size);
  return rows(q, keys, false);
}

Result<Json> Reader::ExportPage(const LogQuery& q, const std::optional<Cursor>& after,
                                int64_t limit) const {
  std::string where = WhereOf(q);
  // This keeps only keys strictly after the cursor in descending order. With after {ts 100, id 5}:
  // (100, 4) passes, (100, 5) and (100, 6) fail, and (99, 9) passes.
  if (after) {
    where += fmt::format(" AND ts <= {0} AND (ts < {0} OR id < {1})", after->ts, after->id);
  }
  const std::string keys = fmt::format(
      "SELECT ts, id FROM {} WHERE {} ORDER BY ts DESC, id DESC LIMIT {} FORMAT TabSeparated",
      QualifiedName(ep_.database, ep_.table), where, limit);
  return rows(q, keys, true);
}

// There is no site filter, so the counts cover every site; uniqExact(ip, ua) counts distinct
// address and user-agent pairs.
Result<ActiveCounts> Reader::Active(int date, int64_t since) const {
  Client c(ep_);
  KV_ASSIGN(reply, c.Query(fmt::format("SELECT count(), uniqExact(ip), uniqExact(ip, ua) FROM {} "
                                       "WHERE day = {} AND ts >= {} FORMAT TabSeparated",
                                       QualifiedName(ep_.database, ep_.table), date, since)));
  const auto rows = ParseTSV(reply);
  ActiveCounts a;
  // An empty reply or a row of the wrong width leaves all three counts at 0.
  if (!rows.empty() && rows[0].size() == 3) {
    a.request = num(rows[0][0]);
    a.ip = num(rows[0][1]);
    a.uv = num(rows[0][2]);
  }
  return a;
}

}  // namespace kestrovan::chstore
