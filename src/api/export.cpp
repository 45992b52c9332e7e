// GET /api/export: one of seven tables as a CSV download: a day's stored
// requests of a site (with the search's filters), the site's per-day IP,
// URL, crawler, referrer and missing-path lists, and every site's day figures.
//
// The lists of the main database are read whole before the first byte is
// sent, so a failure is still a JSON error reply. The day's requests can be
// tens of thousands of rows with long texts, and several people may download
// them at once: they are read and sent a page at a time (LogExport), so the
// server holds one page per download, not the whole table. The first page is
// read before the reply starts, so opening the day and the statement still
// fail with a JSON error; a read failure after that ends the connection
// before the chunked body is complete, which clients report as a failed
// download rather than a short file.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <semaphore>

#include "api/csv.h"
#include "api/detail.h"
#include "api/handlers.h"
#include "api/query.h"
#include "api/reply.h"

namespace kestrovan::api {
namespace {

constexpr int64_t kDefaultLimit = 20000;

// Rows of one page of the request export. kCursor is read to find where the
// next page starts and is not written to the file.
constexpr int64_t kPageRows = 250;
constexpr std::string_view kCursor = "kv_cursor_id";

constexpr std::string_view kLogsSelect =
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

// One downloadable table of the main database.
struct Kind {
  std::string_view name;  // the `kind` parameter
  std::string_view sql;   // statement and order
  std::string_view word;  // first word of the file name
  bool site_and_date;     // binds site_id, then the date
};

constexpr std::array<Kind, 6> kKinds = {{
    {"ips",
     "SELECT i.val AS ip, d.request, d.page_request, d.spider, is_fake,\n\t\t\td.sent_bytes, "
     "d.recv_bytes, d.ua_count, d.uri_count, d.first_time, d.last_time\n\t\t\tFROM dim_ip d JOIN "
     "dict_ip i ON i.id=d.ip_id WHERE d.site_id=? AND d.date=? ORDER BY d.request DESC",
     "IP统计", true},
    {"uris",
     "SELECT u.val AS uri, d.request, d.page_request, d.spider_request, d.sent_bytes,\n\t\t\t"
     "d.recv_bytes, d.unique_ip, d.status_ok, d.status_err, d.take_sum, d.take_max\n\t\t\tFROM "
     "dim_uri d JOIN dict_uri u ON u.id=d.uri_id WHERE d.site_id=? AND d.date=? ORDER BY "
     "d.request DESC",
     "URL统计", true},
    {"sites",
     "SELECT s.id, s.name, m.date, m.request, m.page_request, m.pv,\n\t\t\tm.spider_request, "
     "m.unique_ip, m.unique_uv, m.slow_count, m.sent_bytes, m.recv_bytes\n\t\t\tFROM site s LEFT "
     "JOIN metric_day m ON m.site_id=s.id ORDER BY m.date DESC, m.request DESC",
     "站点汇总", false},
    {"missing",
     "SELECT path, status, count, first_time, last_time, spider\n\t\t\tFROM missing_path WHERE "
     "site_id=? AND date=? ORDER BY count DESC",
     "404清单", true},
    {"spiders",
     "SELECT sp.name AS 蜘蛛, SUM(d.total) AS 请求数, SUM(d.fake) AS 假蜘蛛\n\t\t\tFROM "
     "dim_spider d JOIN spider sp ON sp.id=d.spider_id WHERE d.site_id=? AND d.date=?\n\t\t\t"
     "GROUP BY sp.id ORDER BY 请求数 DESC",
     "蜘蛛统计", true},
    {"referers",
     "SELECT r.val AS referer, SUM(d.request) AS request, SUM(d.spider) AS spider\n\t\t\tFROM "
     "dim_referer d JOIN dict_referer r ON r.id=d.referer_id\n\t\t\tWHERE d.site_id=? AND "
     "d.date=? GROUP BY d.referer_id ORDER BY request DESC",
     "来源统计", true},
}};

// A day's requests of the filter, newest first (ties: the later stored
// first), at most `limit` of them, read a page at a time. Each page is its
// own statement that continues below the last row sent (by time, then id),
// so no read transaction stays open while a slow client takes the bytes
// (which would keep the ingest side from recycling its write-ahead log), and
// rows stored meanwhile for later times do not shift the pages.
class LogExport {
 public:
  LogExport(store::Database db, const LogFilter& f, int64_t limit)
      : db_(std::move(db)), where_(f.where()), left_(limit) {}

  // The CSV text of the next page (the header before the first row);
  // "" when every row has been sent. The first call on an empty result
  // gives the "(无数据)" record.
  Result<std::string> Next() {
    if (done_) return std::string();
    std::string sql(kLogsSelect);
    sql += " WHERE ";
    sql += where_.sql;
    auto args = where_.Args();
    if (have_cursor_) {
      sql += " AND d.ts<=? AND (d.ts<? OR d.id<?)";
      args.push_back(store::ToArg(cursor_ts_));
      args.push_back(store::ToArg(cursor_ts_));
      args.push_back(store::ToArg(cursor_id_));
    }
    sql += " ORDER BY d.ts DESC, d.id DESC LIMIT ?";
    const int64_t want = std::min(left_, kPageRows);
    args.push_back(store::ToArg(want));
    auto st = db_.Prepare(sql);
    if (!st) return Fail(st.error());
    if (auto b = st->BindArgs(args); !b) return Fail(b.error());
    auto rows = rowsToMaps(*st);
    if (!rows) return Fail(rows.error());
    st->Reset();

    const auto got = static_cast<int64_t>(rows->size());
    left_ -= got;
    done_ = got < want || left_ <= 0;
    if (got == 0 && have_cursor_) return std::string();
    if (got > 0) {
      const Json& last = rows->back();
      const std::string cursor(kCursor);
      cursor_ts_ = last.value("ts", int64_t{0});
      cursor_id_ = last.value(cursor, int64_t{0});
      have_cursor_ = true;
      for (Json& row : *rows) row.erase(cursor);
    }
    const auto records = mapsToCSV(*rows);
    std::string out;
    // mapsToCSV starts every page with the header; the file has it once.
    for (size_t i = first_ ? 0 : 1; i < records.size(); ++i) AppendCSVRecord(out, records[i]);
    first_ = false;
    return out;
  }

  bool Done() const { return done_; }

 private:
  store::Database db_;
  const Where where_;
  int64_t left_;  // rows still to send
  bool first_ = true;
  bool done_ = false;
  bool have_cursor_ = false;
  int64_t cursor_ts_ = 0, cursor_id_ = 0;  // the last row sent
};

void startDownload(Context& c, Response& w, std::string_view word) {
  w.status = 200;
  w.set_header("Content-Disposition", ContentDisposition(CSVFileName(word, c.clock.Now())));
}

// Downloads running at once in this process (one bound for the process,
// since memory is the process's). Each holds a database connection with its
// page cache and a page of rows, a list download its whole table: without a
// bound, memory would grow with the number of people downloading at the
// same moment. A download waits up to kDownloadWait for a slot, then is
// refused with 503 (it has held nothing meanwhile).
constexpr std::ptrdiff_t kMaxDownloads = 4;
constexpr std::chrono::seconds kDownloadWait{30};
constexpr std::string_view kDownloadsBusy = "导出任务过多，请稍后再试";

std::counting_semaphore<kMaxDownloads>& downloadSlots() {
  static std::counting_semaphore<kMaxDownloads> slots(kMaxDownloads);
  return slots;
}

// One slot, held from Acquire until destroyed (a streamed download keeps it
// until its last byte is sent or the client is gone).
class DownloadSlot {
 public:
  DownloadSlot() = default;
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
  ~DownloadSlot() {
    if (held_) downloadSlots().release();
  }
  bool Acquire() {
    held_ = downloadSlots().try_acquire_for(kDownloadWait);
    return held_;
  }

 private:
  bool held_ = false;
};

constexpr const char* kCSVType = "text/csv; charset=utf-8";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The "logs" download. A day without a detail file is an error, except
// today's: until the first request of the day is stored its file does not
// exist, and "nothing yet" is an empty table, not a failure.
void exportLogs(Context& c, Response& w, int64_t limit, const LogFilter& f,
                std::shared_ptr<DownloadSlot> slot) {
  auto db = c.db.OpenDetail(f.date);
  if (!db) {
    if (db.error().kind == Error::Kind::kNotFound && f.date == c.clock.Today()) {
      startDownload(c, w, "访问明细");
      w.set_content(CSVBody(mapsToCSV(Json::array())), kCSVType);
      return;
    }
    writeErr(w, 500, db.error().message);
    return;
  }
  auto job = std::make_shared<LogExport>(std::move(*db), f, limit);
  auto first = job->Next();
  if (!first) {
    writeErr(w, 500, first.error().message);
    return;
  }
  startDownload(c, w, "访问明细");
  if (job->Done()) {
    w.set_content(std::string(kBOM) + *first, kCSVType);
    return;
  }
  auto pending = std::make_shared<std::string>(std::string(kBOM) + *first);
  w.set_chunked_content_provider(kCSVType, [job, pending, slot](size_t, httplib::DataSink& sink) {
    if (!pending->empty()) {
      const bool ok = sink.write(pending->data(), pending->size());
      std::string().swap(*pending);
      return ok;
    }
    auto page = job->Next();
    // A failed read cannot be reported any more: ending the connection
    // before the last chunk makes the client see an incomplete download.
    if (!page) return false;
    if (!page->empty() && !sink.write(page->data(), page->size())) return false;
    if (job->Done() || page->empty()) sink.done();
    return true;
  });
}

void writeCSV(Context& c, Response& w, std::string_view word,
              const std::vector<CSVRecord>& records) {
  startDownload(c, w, word);
  w.set_content(CSVBody(records), kCSVType);
}

}  // namespace

void hExport(Context& c, const Request& r, Response& w) {
  const int today = c.clock.Today();
  const std::string kind = qStr(r, "kind", "logs");
  const int64_t site_id = qInt(r, "site_id", 0);
  const int date = parseDate(qStr(r, "date", dateText(today)), today);

  const Kind* list = nullptr;
  for (const Kind& k : kKinds) {
    if (k.name == kind) list = &k;
  }
  if (kind != "logs" && list == nullptr) {
    writeErr(w, 400, "不支持的导出类型");
    return;
  }
  auto slot = std::make_shared<DownloadSlot>();
  if (!slot->Acquire()) {
    writeErr(w, 503, kDownloadsBusy);
    return;
  }

  if (kind == "logs") {
    LogFilter f;  // no method, device or time filter here
    f.site_id = site_id;
    f.date = date;
    f.uri = qStr(r, "uri", "");
    f.ip = qStr(r, "ip", "");
    f.status = qStr(r, "status", "");
    f.only_page = qInt(r, "only_page", -1);
    f.spider = qInt(r, "spider", -1);
    int64_t limit = qInt(r, "limit", kDefaultLimit);
    if (limit <= 0) limit = kDefaultLimit;  // "no rows" is never what was asked for
    exportLogs(c, w, limit, f, std::move(slot));
    return;
  }

  auto rows = list->site_and_date ? c.db.q(list->sql, site_id, date) : c.db.q(list->sql);
  if (!rows) {
    writeErr(w, 500, rows.error().message);
    return;
  }
  writeCSV(c, w, list->word, mapsToCSV(*rows));
}

}  // namespace kestrovan::api
