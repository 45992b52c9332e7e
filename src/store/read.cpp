/*
 * Query helpers over the main database on a connection the caller provides. OpenForReading first
 * creates the schema through a short read-write open, then reopens read-only. SiteDays accepts
 * figures stored as integers or as decimal text and drops rows it cannot read. TableRows counts
 * only tables on a fixed list, because a table name cannot be bound.
 */
#include "store/read.h"

#include <algorithm>
#include <variant>

#include "base/text.h"
#include "store/store.h"

namespace kestrovan::store {
namespace {

// An integer cell as the row reader takes it: an INTEGER, or a text holding
// a decimal integer; anything else makes the row unreadable.
bool readInt(const Statement& q, int col, int64_t& out) {
  const Value v = q.Get(col);
  if (const auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
    return true;
  }
  if (const auto* t = std::get_if<std::string>(&v)) {
    if (auto p = text::ParseInt64(*t)) {
      out = *p;
      return true;
    }
  }
  return false;
}

// An INTEGER result, or 0 for anything else (NULL, text).
Result<int64_t> intOrZero(Result<Value> v) {
  if (!v) return Fail(v.error());
  const auto* i = std::get_if<int64_t>(&*v);
  // A NULL from an aggregate over no rows also yields 0 here.
  return i ? *i : 0;
}

}  // namespace

Result<Database> OpenForReading(const std::string& path, int busy_timeout_ms) {
  OpenOptions rw;
  rw.busy_timeout_ms = busy_timeout_ms;
  {
    // Inside its own scope, so the read-write connection is closed before the read-only one opens.
    KV_ASSIGN(writer, Store::OpenWithSchema(path, rw));
    KV_TRY(writer.Close());
  }
  OpenOptions ro;
  ro.read_only = true;
  ro.busy_timeout_ms = busy_timeout_ms;
  return Database::Open(path, ro);
}

Result<int64_t> LatestDay(Database& db) {
  return intOrZero(db.QueryValue("SELECT COALESCE(MAX(date),0) FROM metric_day"));
}

Result<std::vector<SiteDay>> SiteDays(Database& db, int64_t date) {
  KV_ASSIGN(
      q,
      db.Prepare("SELECT s.name, m.request, m.page_request, m.pv, m.spider_request, m.slow_count,\n"
                 "\t\tm.sent_bytes, m.recv_bytes, m.unique_ip, m.unique_uv\n"
                 "\t\tFROM metric_day m JOIN site s ON s.id = m.site_id WHERE m.date = ? ORDER BY "
                 "m.request DESC"));
  KV_TRY(q.Bind(date));
  std::vector<SiteDay> rows;
  for (;;) {
    KV_ASSIGN(more, q.Step());
    if (!more) break;
    if (q.IsNull(0)) continue;
    SiteDay r;
    r.site = std::string(q.Text(0));
    int64_t* fields[] = {&r.request,    &r.page_request, &r.pv,        &r.spider,   &r.slow,
                         &r.sent_bytes, &r.recv_bytes,   &r.unique_ip, &r.unique_uv};
    bool ok = true;
    // fields[i] takes column i+1, so its order must match the SELECT list. The first unreadable
    // cell stops the loop, and the whole row is dropped.
    for (int i = 0; i < 9 && ok; ++i) ok = readInt(q, i + 1, *fields[i]);
    if (ok) rows.push_back(std::move(r));
  }
  // Sorted again on the parsed values because SQLite orders INTEGER before TEXT values, so a
  // request count stored as text would be out of place. For example, a text '900' would sort after
  // an integer 5. Stable keeps the database's order for equal counts.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SiteDay& a, const SiteDay& b) { return a.request > b.request; });
  return rows;
}

Result<int64_t> TableRows(Database& db, std::string_view table) {
  // The check comes before any SQL is built, because the name is spliced into the query text.
  if (std::find(std::begin(kCountedTables), std::end(kCountedTables), table) ==
      std::end(kCountedTables)) {
    return Fail("not a counted table: " + std::string(table));
  }
  return intOrZero(db.QueryValue("SELECT COUNT(*) FROM " + std::string(table)));
}

}  // namespace kestrovan::store
