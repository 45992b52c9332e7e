// The web side's database access: the pool, queries as JSON rows, settings
// and the detail databases (see db.h).
#include "api/db.h"

#include <sys/stat.h>

#include <cerrno>
#include <variant>

#include <fmt/format.h>

#include "api/detail.h"
#include "base/calendar.h"
#include "store/schema_version.h"

namespace kestrovan::api {

namespace {

constexpr const char* kSettingTable =
    "CREATE TABLE IF NOT EXISTS setting (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  val TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL DEFAULT 0\n"
    ")";

}  // namespace

// ---- Connection pool ----

std::string DatabaseURI(std::string_view path) {
  std::string out = "file:";
  // An absolute path gets an empty authority, so "//x" cannot name a host.
  if (!path.empty() && path.front() == '/') out += "//";
  for (char c : path) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3f";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out += c;
    }
  }
  return out;
}

ConnPool::Lease::~Lease() {
  if (pool_ && db_) pool_->release(std::move(db_));
}

Result<ConnPool::Lease> ConnPool::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
    if (open_ < kPoolSize) break;
    cv_.wait(lock);
  }
  ++open_;
  lock.unlock();
  store::OpenOptions o;
  o.uri = true;
  o.busy_timeout_ms = busy_timeout_ms_;
  auto db = store::Database::Open(uri_, o);
  // Reads map the file instead of copying pages into each connection's own
  // cache, which every write of the ingest side would invalidate anyway.
  Status st = db ? db->Exec(
                       "PRAGMA journal_mode=WAL; PRAGMA mmap_size=268435456; "
                       "PRAGMA cache_size=-8000")
                 : Status(Fail(db.error()));
  if (!st) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return Fail(st.error());
  }
  return Lease(this, std::make_unique<store::Database>(std::move(*db)));
}

void ConnPool::release(std::unique_ptr<store::Database> db) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(db));
  cv_.notify_one();
}

// ---- Rows as JSON ----

Json cellJSON(const store::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, store::Blob>) {
          return x.bytes;
        } else {
          return x;
        }
      },
      v);
}

Result<Json> rowsToMaps(store::Statement& st) {
  Json rows = Json::array();
  std::vector<std::string> names;
  const int n = st.ColumnCount();
  names.reserve(n);
  for (int i = 0; i < n; i++) names.emplace_back(st.ColumnName(i));
  for (;;) {
    auto more = st.Step();
    if (!more) {
      st.Reset();
      return Fail(more.error());
    }
    if (!*more) break;
    Json row = Json::object();
    for (int i = 0; i < n; i++) row[names[i]] = cellJSON(st.Get(i));
    rows.push_back(std::move(row));
  }
  st.Reset();
  return rows;
}

// ---- Construction ----

Db::Db(DbOptions opts, const Clock& clock)
    : opts_(std::move(opts)),
      clock_(clock),
      pool_(DatabaseURI(opts_.path), opts_.busy_timeout_ms) {}

Result<std::unique_ptr<Db>> Db::Open(DbOptions opts, const Clock& clock) {
  std::unique_ptr<Db> db(new Db(std::move(opts), clock));
  if (!db->opts_.detail_store.empty()) {
    KV_ASSIGN(ep, chstore::ParseEndpoint(db->opts_.detail_store));
    db->ch_ = std::make_unique<chstore::Reader>(std::move(ep), db->opts_.path);
  }
  auto c = db->pool_.Acquire();
  if (!c) return Fail(c.error());
  if (auto st = (*c)->Exec(kSettingTable); !st) return Fail(st.error());
  return db;
}

// ---- Queries ----

Result<Json> Db::queryArgs(std::string_view sql, std::span<const store::Arg> args) {
  auto c = pool_.Acquire();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto b = st->BindArgs(args); !b) return Fail(b.error());
  return rowsToMaps(*st);
}

Result<int64_t> Db::execArgs(std::string_view sql, std::span<const store::Arg> args) {
  auto c = pool_.Acquire();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto e = st->ExecArgs(args); !e) return Fail(e.error());
  return st->Changes();
}

Result<store::Value> Db::valueArgs(std::string_view sql, std::span<const store::Arg> args) {
  auto c = pool_.Acquire();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto b = st->BindArgs(args); !b) return Fail(b.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return store::Value{};
  return st->Get(0);
}

// ---- Settings ----

Result<std::string> Db::ReadSetting(std::string_view key) {
  auto v = qValue("SELECT val FROM setting WHERE key=?", key);
  if (!v) return Fail(v.error());
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  if (auto* b = std::get_if<store::Blob>(&*v)) return b->bytes;
  return std::string();
}

std::string Db::GetSetting(std::string_view key) { return ReadSetting(key).value_or(""); }

Status Db::SetSetting(std::string_view key, std::string_view value) {
  auto r = exec(
      "INSERT INTO setting(key, val, updated_at) VALUES(?,?,?) "
      "ON CONFLICT(key) DO UPDATE SET val=excluded.val, updated_at=excluded.updated_at",
      key, value, clock_.Now());
  if (!r) return Fail(r.error());
  return {};
}

// ---- Detail databases ----

Result<store::Database> Db::OpenDetail(int date) const {
  const std::string path = detailPath(opts_.detail_dir, date);
  const std::string day = cal::DateText(date);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      return Fail(fmt::format("{} 没有明细数据", day), Error::Kind::kNotFound);
    }
    return Fail(ErrnoError(fmt::format("明细库 {}", day), err));
  }

  store::OpenOptions oo;
  oo.read_only = true;
  oo.create = false;
  oo.uri = true;  // both the file and the attached main database are URIs
  oo.busy_timeout_ms = opts_.busy_timeout_ms;
  auto db = store::Database::Open(DatabaseURI(path) + "?mode=ro", oo);
  if (!db) return Fail(db.error());

  // The main database, read-only. The URI form binds the path as a value;
  // the fallback has to write it into the statement as a literal.
  auto attach = [&]() -> Status {
    auto st = db->Prepare("ATTACH DATABASE ? AS sdb");
    if (!st) return Fail(st.error());
    return st->Exec(DatabaseURI(opts_.path) + "?mode=ro");
  };
  if (auto first = attach(); !first) {
    if (!db->Exec(attachFallbackSQL(opts_.path))) return Fail(first.error());
  }

  // The ingest side creates the day's file first and its table a moment
  // later; a reader that comes in between, or finds a file of zero bytes,
  // sees an empty database. That is a day without detail data (yet), not a
  // failure: every statement would otherwise fail with "no such table".
  auto table = db->QueryValue(
      "SELECT COUNT(*) FROM main.sqlite_master WHERE type='table' AND name='detail_access'");
  if (!table) return Fail(table.error());
  if (const auto* n = std::get_if<int64_t>(&*table); n != nullptr && *n == 0) {
    return Fail(fmt::format("{} 没有明细数据", day), Error::Kind::kNotFound);
  }
  // A file of a newer version is refused; an older one upgraded first.
  KV_TRY(store::PrepareForReading(*db, path, store::DetailSchema()));
  return std::move(*db);
}

}  // namespace kestrovan::api
