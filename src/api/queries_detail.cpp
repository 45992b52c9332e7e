// The read queries over a day's detail database (see queries_detail.h).
#include "api/queries_detail.h"

#include <string>
#include <string_view>

namespace kestrovan::api {
namespace {

// The joins the condition may name (u, i, m).
constexpr std::string_view kURIJoin = " LEFT JOIN sdb.dict_uri u ON u.id=d.uri_id";
// The aliases u, i and m are the ones a Where condition may refer to, so the count adds just those
// its flags name.
constexpr std::string_view kIPJoin = " LEFT JOIN sdb.dict_ip i ON i.id=d.ip_id";
constexpr std::string_view kMethodJoin = " LEFT JOIN sdb.dict_method m ON m.id=d.method_id";

constexpr std::string_view kCount = "SELECT COUNT(*) FROM detail_access d";

constexpr std::string_view kPage =
    "SELECT d.id, d.ts, COALESCE(u.val,'') AS uri, COALESCE(i.val,'') AS ip,"
    "COALESCE(m.val,'') AS method, d.status, d.sent_bytes, d.recv_bytes, d.take_ms,"
    "d.is_page, d.is_spider, d.is_fake, d.is_slow, d.device, d.browser,"
    "COALESCE(sp.name,'') AS spider_name, COALESCE(rf.val,'') AS referer, COALESCE(ua.val,'') AS ua"
    " FROM detail_access d";

// Only the page query adds these, after the three condition joins, so each page row carries every
// text.
constexpr std::string_view kTextJoins =
    " LEFT JOIN sdb.dict_referer rf ON rf.id=d.referer_id"
    " LEFT JOIN sdb.dict_ua ua ON ua.id=d.ua_id"
    " LEFT JOIN sdb.spider sp ON sp.id=d.spider_id";

// Always joins every dictionary. d.id is returned under the cursor column name so the caller can
// continue after the last row.
constexpr std::string_view kExportSelect =
    "SELECT d.ts, COALESCE(i.val,'') AS ip, COALESCE(u.val,'') AS uri,"
    "COALESCE(m.val,'') AS method, d.status, d.sent_bytes, d.recv_bytes, d.take_ms, d.is_page,"
    "d.is_spider, d.is_fake, d.is_slow, d.device, d.browser, COALESCE(sp.name,'') AS spider,"
    "COALESCE(rf.val,'') AS referer, COALESCE(ua.val,'') AS ua, d.id AS kv_cursor_id"
    "\n\t\tFROM detail_access d"
    " LEFT JOIN sdb.dict_ip i ON i.id=d.ip_id"
    " LEFT JOIN sdb.dict_uri u ON u.id=d.uri_id"
    " LEFT JOIN sdb.dict_method m ON m.id=d.method_id"
    " LEFT JOIN sdb.dict_referer rf ON rf.id=d.referer_id"
    " LEFT JOIN sdb.dict_ua ua ON ua.id=d.ua_id"
    " LEFT JOIN sdb.spider sp ON sp.id=d.spider_id";

// A visitor is an ip_id and ua_id pair joined with '-', so the pairs (12, 3) and (1, 23) give
// "12-3" and "1-23" and stay apart.
constexpr std::string_view kActive =
    "SELECT COUNT(*), COUNT(DISTINCT ip_id),"
    " COUNT(DISTINCT CAST(ip_id AS TEXT) || '-' || CAST(ua_id AS TEXT))"
    " FROM detail_access WHERE ts >= ?";

// Prepares the statement, binds the arguments in order and maps the rows; the first error is
// returned.
Result<Json> rowsOf(store::Database& db, const std::string& sql,
                    const std::vector<store::Arg>& args) {
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto b = st->BindArgs(args); !b) return Fail(b.error());
  return rowsToMaps(*st);
}

}  // namespace

// The count reads the whole day, so it joins only the dictionaries the
// condition names: a left join on a primary key never changes the number of
// rows, and skipping three lookups per row makes an unfiltered count of a
// busy day several times cheaper.
Result<int64_t> CountLogRows(store::Database& detail, const Where& wh) {
  std::string sql(kCount);
  if (wh.uses_uri) sql += kURIJoin;
  if (wh.uses_ip) sql += kIPJoin;
  if (wh.uses_method) sql += kMethodJoin;
  sql += " WHERE ";
  sql += wh.sql;
  auto st = detail.Prepare(sql);
  if (!st) return Fail(st.error());
  const auto args = wh.Args();
  if (auto b = st->BindArgs(args); !b) return Fail(b.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  // A statement that yields no row counts as 0.
  return *row ? st->Int(0) : 0;
}

Result<Json> LogPageRows(store::Database& detail, const Where& wh, int64_t size, int64_t offset) {
  std::string sql(kPage);
  sql += kURIJoin;
  sql += kIPJoin;
  sql += kMethodJoin;
  sql += kTextJoins;
  sql += " WHERE ";
  sql += wh.sql;
  // The id breaks ties on equal ts, so the order is total and offsets move over the same sequence.
  sql += " ORDER BY d.ts DESC, d.id DESC LIMIT ? OFFSET ?";
  auto args = wh.Args();
  args.push_back(store::ToArg(size));
  args.push_back(store::ToArg(offset));
  return rowsOf(detail, sql, args);
}

Result<Json> ExportLogRows(store::Database& detail, const Where& wh,
                           const std::optional<ExportCursor>& after, int64_t limit) {
  std::string sql(kExportSelect);
  sql += " WHERE ";
  sql += wh.sql;
  auto args = wh.Args();
  if (after) {
    // Continues strictly below the cursor in (ts, id) descending order. With a cursor of ts 100
    // and id 50, the row (100, 49) is kept, (100, 51) is dropped and (99, 80) is kept. The ts<=?
    // part is implied by the OR and bounds ts on its own.
    sql += " AND d.ts<=? AND (d.ts<? OR d.id<?)";
    args.push_back(store::ToArg(after->ts));
    args.push_back(store::ToArg(after->ts));
    args.push_back(store::ToArg(after->id));
  }
  sql += " ORDER BY d.ts DESC, d.id DESC LIMIT ?";
  args.push_back(store::ToArg(limit));
  return rowsOf(detail, sql, args);
}

Result<ActiveCounts> ActiveSince(store::Database& detail, int64_t since) {
  auto st = detail.Prepare(kActive);
  if (!st) return Fail(st.error());
  if (auto b = st->Bind(since); !b) return Fail(b.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  ActiveCounts a;
  // Without a row every count stays 0.
  if (*row) a = ActiveCounts{st->Int(0), st->Int(1), st->Int(2)};
  return a;
}

}  // namespace kestrovan::api
