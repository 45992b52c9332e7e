// Store: the per-day detail databases (detail-YYYYMMDD.db), one open at a time.
#include <algorithm>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "store/detail_store.h"
#include "store/schema_version.h"
#include "store/store.h"

namespace kestrovan::store {
namespace {

constexpr std::string_view kDetailInsert =
    "INSERT INTO detail_access(ts, site_id, ip_id, uri_id, referer_id, ua_id,\n"
    "\t\tmethod_id, status, sent_bytes, recv_bytes, take_ms, is_page, is_spider, is_fake, "
    "is_slow,\n"
    "\t\tspider_id, device, browser) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

}  // namespace

std::string Store::DetailPath(const std::string& dir, int date) {
  return fs::Join(dir, "detail-" + std::to_string(date) + ".db");
}

Status Store::OpenDetail(const std::string& dir, int date) {
  std::lock_guard lock(mu_);
  return openDetailLocked(dir, date);
}

Status Store::WriteDetail(std::span<const DetailRow> rows) {
  if (rows.empty()) return {};
  std::lock_guard lock(mu_);
  return writeDetailLocked(rows);
}

Status Store::CloseDetail() {
  std::lock_guard lock(mu_);
  return closeDetailLocked();
}

Status Store::WriteDetailFor(const std::string& dir, int date, std::span<const DetailRow> rows) {
  if (rows.empty()) return {};
  std::lock_guard lock(mu_);
  KV_TRY(openDetailLocked(dir, date));
  return writeDetailLocked(rows);
}

void Store::WithDetailLock(const std::function<void(int open_date)>& fn) {
  std::lock_guard lock(mu_);
  fn(detail_db_.valid() ? detail_date_ : 0);
}

Status Store::ResolveDetail(std::span<DetailRow> rows) {
  const auto provisional = [](const DetailRow& r) {
    return r.uri_id < -1 || r.ip_id < -1 || r.referer_id < -1 || r.ua_id < -1 || r.method_id < -1;
  };
  if (std::none_of(rows.begin(), rows.end(), provisional)) return {};
  std::lock_guard lock(mu_);
  KV_TRY(resolveProvisionalLocked());
  std::shared_lock dict_lock(dict_mu_);
  // A provisional id not resolved yet (-1 back) stays as it is.
  const auto final_id = [this](DictKind kind, int64_t& id) {
    if (const int64_t f = finalIDLocked(kind, id); f != -1) id = f;
  };
  for (DetailRow& r : rows) {
    if (!provisional(r)) continue;
    final_id(kURI, r.uri_id);
    final_id(kIP, r.ip_id);
    final_id(kReferer, r.referer_id);
    final_id(kUA, r.ua_id);
    final_id(kMethod, r.method_id);
  }
  return {};
}

Status Store::openDetailLocked(const std::string& dir, int date) {
  if (detail_db_.valid() && detail_date_ == date) return {};
  (void)closeDetailLocked();
  KV_TRY(fs::MakeDirs(dir));
  const std::string path = DetailPath(dir, date);
  OpenOptions oo;
  oo.busy_timeout_ms = opts_.busy_timeout_ms;
  oo.serialized = false;  // every use is under mu_
  auto db = Database::Open(path, oo);
  if (!db) return Fail(db.error());
  KV_TRY(UpgradeSchema(*db, DetailSchema()));
  db->SetBusyTimeout(opts_.busy_timeout_ms);
  auto ins = db->PrepareKept(kDetailInsert);
  if (!ins) return Fail(ins.error());
  detail_ins_ = std::move(*ins);
  detail_db_ = std::move(*db);
  detail_date_ = date;
  detail_path_ = path;
  return {};
}

Status Store::writeDetailLocked(std::span<const DetailRow> rows) {
  if (!detail_db_.valid()) return Fail("明细库未打开");
  // Rows not given their final ids by ResolveDetail: their new texts first.
  bool any_provisional = false;
  for (const DetailRow& r : rows)
    any_provisional = any_provisional || r.uri_id < -1 || r.ip_id < -1 || r.referer_id < -1 ||
                      r.ua_id < -1 || r.method_id < -1;
  if (any_provisional) KV_TRY(resolveProvisionalLocked());
  auto tx = detail_db_.Begin(TxMode::kImmediate);
  if (!tx) return Fail(tx.error());
  for (const DetailRow& r : rows) {
    // Column order puts ts before site_id, unlike the row's field order.
    // On failure the transaction scope rolls the whole batch back.
    KV_TRY(detail_ins_.Exec(r.ts, r.site_id, finalID(kIP, r.ip_id), finalID(kURI, r.uri_id),
                            finalID(kReferer, r.referer_id), finalID(kUA, r.ua_id),
                            finalID(kMethod, r.method_id), r.status, r.sent_bytes, r.recv_bytes,
                            r.take_ms, r.is_page, r.is_spider, r.is_fake, r.is_slow, r.spider_id,
                            r.device, r.browser));
  }
  return tx->Commit();
}

Status Store::closeDetailLocked() {
  if (!detail_db_.valid()) return {};
  detail_ins_ = {};
  return detail_db_.Close();
}

Status DetailStore::Stage(Database& /*db*/, std::span<const DetailRow> /*rows*/,
                          int /*default_day*/) {
  return Fail("明细存储不随主库事务写入");
}

void DetailStore::Finish(bool /*committed*/) {}

Status DetailFiles::WriteDay(int day, std::span<const DetailRow> rows) {
  return st_.WriteDetailFor(dir_, day, rows);
}

Status DetailFiles::CloseDay() {
  // The previous day's file is closed (or, when the current day's is the one
  // open, that one, which the next rows reopen).
  return st_.CloseDetail();
}

Status DetailFiles::Close() { return st_.CloseDetail(); }

}  // namespace kestrovan::store
