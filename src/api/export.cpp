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
#include <optional>
#include <semaphore>

#include <fmt/format.h>

#include "api/csv.h"
#include "api/detail.h"
#include "api/detail_clickhouse.h"
#include "api/handlers.h"
#include "api/queries.h"
#include "api/queries_detail.h"
#include "api/reply.h"
#include "base/calendar.h"

namespace kestrovan::api {
namespace {

constexpr int64_t kDefaultLimit = 20000;

// Rows of one page of the request export.
constexpr int64_t kPageRows = 250;
constexpr int64_t kChPageRows = 5000;

// One downloadable table of the main database.
struct Kind {
  std::string_view name;  // the `kind` parameter
  ExportList list;        // its statement (queries_overview.cpp)
  std::string_view word;  // first word of the file name
};

constexpr std::array<Kind, 6> kKinds = {{
    {"ips", ExportList::kIPs, "IP统计"},
    {"uris", ExportList::kURIs, "URL统计"},
    {"sites", ExportList::kSites, "站点汇总"},
    {"missing", ExportList::kMissing, "404清单"},
    {"spiders", ExportList::kSpiders, "蜘蛛统计"},
    {"referers", ExportList::kReferers, "来源统计"},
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
  // The same rows from the ClickHouse detail store, in larger pages (each
  // page is a round trip).
  LogExport(const chstore::Reader& ch, const LogFilter& f, int64_t limit)
      : ch_(&ch), ch_query_(ToLogQuery(f)), where_(f.where()), left_(limit) {}

  // The CSV text of the next page (the header before the first row);
  // "" when every row has been sent. The first call on an empty result
  // gives the "(无数据)" record.
  Result<std::string> Next() {
    if (done_) return std::string();
    const int64_t want = std::min(left_, ch_ != nullptr ? kChPageRows : kPageRows);
    auto rows = ch_ != nullptr ? chPage(want) : ExportLogRows(db_, where_, cursor_, want);
    if (!rows) return Fail(rows.error());

    const auto got = static_cast<int64_t>(rows->size());
    left_ -= got;
    done_ = got < want || left_ <= 0;
    if (got == 0 && cursor_) return std::string();
    if (got > 0) {
      const Json& last = rows->back();
      const std::string cursor(kExportCursorColumn);
      cursor_ = ExportCursor{last.value("ts", int64_t{0}), last.value(cursor, int64_t{0})};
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
  Result<Json> chPage(int64_t want) {
    std::optional<chstore::Cursor> after;
    if (cursor_) after = chstore::Cursor{cursor_->ts, cursor_->id};
    return ch_->ExportPage(ch_query_, after, want);
  }

  store::Database db_;
  const chstore::Reader* ch_ = nullptr;  // set: read from ClickHouse instead of db_
  chstore::LogQuery ch_query_;
  const Where where_;
  int64_t left_;  // rows still to send
  bool first_ = true;
  bool done_ = false;
  std::optional<ExportCursor> cursor_;  // the last row sent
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

// The day's store: its SQLite file, or ClickHouse when it holds the rows
// (a day without a stored row there is a day without a file).
Result<std::shared_ptr<LogExport>> openExport(Context& c, const LogFilter& f, int64_t limit) {
  if (const chstore::Reader* ch = c.db.ClickHouse()) {
    KV_ASSIGN(has, ch->HasDay(f.date));
    if (!has) {
      return Fail(fmt::format("{} 没有明细数据", cal::DateText(f.date)), Error::Kind::kNotFound);
    }
    return std::make_shared<LogExport>(*ch, f, limit);
  }
  KV_ASSIGN(db, c.db.OpenDetail(f.date));
  return std::make_shared<LogExport>(std::move(db), f, limit);
}

// The "logs" download. A day without a detail file is an error, except
// today's: until the first request of the day is stored its file does not
// exist, and "nothing yet" is an empty table, not a failure.
void exportLogs(Context& c, Response& w, int64_t limit, const LogFilter& f,
                std::shared_ptr<DownloadSlot> slot) {
  auto opened = openExport(c, f, limit);
  if (!opened) {
    if (opened.error().kind == Error::Kind::kNotFound && f.date == c.clock.Today()) {
      startDownload(c, w, "访问明细");
      w.set_content(CSVBody(mapsToCSV(Json::array())), kCSVType);
      return;
    }
    writeErr(w, 500, opened.error().message);
    return;
  }
  auto job = std::move(*opened);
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

  auto rows = ExportListRows(c.db, list->list, site_id, date);
  if (!rows) {
    writeErr(w, 500, rows.error().message);
    return;
  }
  writeCSV(c, w, list->word, mapsToCSV(*rows));
}

}  // namespace kestrovan::api
