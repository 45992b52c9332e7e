// The main database as the web side uses it: a pool of connections, read
// queries whose rows come back as JSON, writing statements, the setting
// table, and a day's detail database with the main one attached.
//
// Ownership: a Db owns its pool (at most ConnPool::kPoolSize connections to
// the main database). It is made once per server and outlives every request;
// handlers reach it through their Context.
//
// Threads: every method may be called from any thread. The pool has its own
// lock; a connection is used by one request at a time. Everything else is
// immutable after Open.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/clock.h"
#include "base/error.h"
#include "chstore/reader.h"
#include "store/sqlite.h"

namespace kestrovan::api {

using Json = nlohmann::ordered_json;

// The "file:" URI of a database path: the characters that URIs give a
// meaning to (%, ? and #) are escaped, so a path can neither add nor change
// connection parameters, and an absolute path gets an empty authority.
std::string DatabaseURI(std::string_view path);

// A pool of up to kPoolSize connections to the main database, opened on
// demand. Acquire waits while all of them are in use.
class ConnPool {
 public:
  static constexpr int kPoolSize = 4;

  // `uri` is the "file:" URI of the database; a connection waits up to
  // `busy_timeout_ms` for a lock another process holds.
  ConnPool(std::string uri, int busy_timeout_ms)
      : uri_(std::move(uri)), busy_timeout_ms_(busy_timeout_ms) {}

  // A connection on loan; returned to the pool when destroyed.
  class Lease {
   public:
    Lease(ConnPool* pool, std::unique_ptr<store::Database> db) : pool_(pool), db_(std::move(db)) {}
    ~Lease();
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    store::Database& operator*() { return *db_; }
    store::Database* operator->() { return db_.get(); }

   private:
    ConnPool* pool_;
    std::unique_ptr<store::Database> db_;
  };

  // A connection, opening a new one (WAL journal) when none is idle and
  // fewer than kPoolSize are open.
  Result<Lease> Acquire();

 private:
  void release(std::unique_ptr<store::Database> db);

  const std::string uri_;
  const int busy_timeout_ms_;
  std::mutex mu_;               // guards idle_ and open_
  std::condition_variable cv_;  // a connection came back or a slot freed
  std::vector<std::unique_ptr<store::Database>> idle_;
  int open_ = 0;  // connections in existence (idle or on loan)
};

// Every remaining row of `st` as an object keyed by result column name
// (INTEGER -> integer, REAL -> number, TEXT -> text, NULL -> null, BLOB ->
// text of the same bytes; of two columns with one name the later value
// wins). An empty result is an empty array. The statement is reset on every
// path.
Result<Json> rowsToMaps(store::Statement& st);

// A store value as JSON (see rowsToMaps).
Json cellJSON(const store::Value& v);

// Settings of a Db.
struct DbOptions {
  std::string path;        // the main database file
  std::string detail_dir;  // directory of the per-day detail databases
  // How long a statement waits for a lock another process (an ingest
  // writer) holds before it fails with "database is locked".
  int busy_timeout_ms = 5000;
  // The ClickHouse detail store's URL (chstore/endpoint.h), or "" for the
  // files: when set, the detail endpoints read ClickHouse instead.
  std::string detail_store;
};

class Db {
 public:
  // Opens the main database (one connection now, as a check) and creates
  // the setting table. `clock` stamps the settings written and must outlive
  // the Db.
  static Result<std::unique_ptr<Db>> Open(DbOptions opts, const Clock& clock);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::string& Path() const { return opts_.path; }
  const std::string& DetailDir() const { return opts_.detail_dir; }

  // Runs a read query with bound arguments on a pooled connection; the rows
  // as an array of row objects (see rowsToMaps).
  template <class... A>
  Result<Json> q(std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return queryArgs(sql, {});
    } else {
      const store::Arg a[] = {store::ToArg(args)...};
      return queryArgs(sql, a);
    }
  }
  Result<Json> queryArgs(std::string_view sql, std::span<const store::Arg> args);

  // Runs a writing statement; the number of rows it changed.
  template <class... A>
  Result<int64_t> exec(std::string_view sql, const A&... args) {
    const store::Arg a[] = {store::ToArg(args)...};
    return execArgs(sql, a);
  }
  Result<int64_t> execArgs(std::string_view sql, std::span<const store::Arg> args);

  // The first column of the first row (NULL when there is no row).
  template <class... A>
  Result<store::Value> qValue(std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return valueArgs(sql, {});
    } else {
      const store::Arg a[] = {store::ToArg(args)...};
      return valueArgs(sql, a);
    }
  }
  Result<store::Value> valueArgs(std::string_view sql, std::span<const store::Arg> args);

  // A connection on loan for a sequence of statements (setup, purges).
  Result<ConnPool::Lease> Acquire() { return pool_.Acquire(); }

  // The detail database of `date`, read-only, with the main database
  // attached (read-only) as schema `sdb`. A day without a file (or without
  // its table yet) fails with kind kNotFound. Errors name the day, never the
  // path: they reach the browser. The caller owns the handle.
  Result<store::Database> OpenDetail(int date) const;
  // The ClickHouse detail store, or null when the detail rows are in the
  // per-day files.
  const chstore::Reader* ClickHouse() const { return ch_.get(); }

  // Settings table. ReadSetting: the value, "" when there is no row, or the
  // read's error; GetSetting treats a failed read as "".
  Result<std::string> ReadSetting(std::string_view key);
  std::string GetSetting(std::string_view key);
  Status SetSetting(std::string_view key, std::string_view value);

 private:
  Db(DbOptions opts, const Clock& clock);

  const DbOptions opts_;
  const Clock& clock_;
  ConnPool pool_;
  std::unique_ptr<chstore::Reader> ch_;  // set by Open
};

}  // namespace kestrovan::api
