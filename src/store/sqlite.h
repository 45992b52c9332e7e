// A thin RAII layer over the SQLite C API: Database (one connection),
// Statement (one prepared statement) and Transaction (a scope that rolls back
// unless committed). Used by the Store for the main and detail databases and
// by the web server for its read connections.
//
// Errors are values carrying SQLite's own message (sqlite3_errmsg).
//
// Threads: a Database is one SQLite connection, by default opened in
// serialized mode, so single calls are safe from any thread, but a sequence
// of calls (a
// transaction, binding then stepping a statement) is not atomic: whoever
// shares a Database between threads serialises such sequences with a lock of
// its own (the Store does, with Store::mu_).
//
// Lifetimes: a Statement and a Transaction refer to the connection they came
// from and must be destroyed (or finalized) before that Database is closed or
// destroyed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrovan::store {

// A BLOB cell (raw bytes).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One dynamically typed cell as read from any column: NULL (monostate),
// INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// One parameter value for binding. Built implicitly by the variadic Bind/Exec
// calls from: bool (as 0/1), any integer, float/double, std::string,
// std::string_view, const char*, nullptr (NULL), std::optional<T> (NULL when
// empty), Blob and Value. Text and blob arguments are views: see Bind and Exec
// for how long they must live.
struct Arg {
  enum class Kind { kNull, kInt, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
};

template <class T>
Arg ToArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Arg>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return Arg{Arg::Kind::kInt, v ? 1 : 0, 0, {}};
  } else if constexpr (std::is_integral_v<D>) {
    return Arg{Arg::Kind::kInt, static_cast<int64_t>(v), 0, {}};
  } else if constexpr (std::is_floating_point_v<D>) {
    return Arg{Arg::Kind::kReal, 0, static_cast<double>(v), {}};
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::monostate>) {
    return Arg{};
  } else if constexpr (std::is_same_v<D, Blob>) {
    return Arg{Arg::Kind::kBlob, 0, 0, v.bytes};
  } else if constexpr (std::is_same_v<D, Value>) {
    return std::visit([](const auto& x) { return ToArg(x); }, v);
  } else if constexpr (requires {
                         typename D::value_type;
                         v.has_value();
                         *v;
                       } &&
                       !std::is_convertible_v<D, std::string_view>) {
    return v.has_value() ? ToArg(*v) : Arg{};
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported bind type");
    return Arg{Arg::Kind::kText, 0, 0, std::string_view(v)};
  }
}

// One prepared statement. Move-only; finalized on destruction.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return st_ != nullptr; }

  // Resets the statement and binds the arguments to parameters 1..n. Text and
  // blobs are copied, so temporaries are fine. Parameters beyond n keep their
  // previous values (NULL when never bound).
  template <class... A>
  Status Bind(const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return BindArgs({});
    } else {
      const Arg a[] = {ToArg(args)...};
      return BindArgs(a);
    }
  }
  // The same for a list built at run time (e.g. optional filters).
  Status BindArgs(std::span<const Arg> args) { return bindArgs(args, /*copy=*/true); }

  // Advances to the next row: true when a row is ready to read, false when
  // the statement has finished. Text views from the previous row die here.
  Result<bool> Step();

  // Resets, binds the arguments (without copying: they only need to live for
  // this call), runs the statement to completion, and resets again, so a
  // failing Exec leaves no statement active inside a transaction.
  template <class... A>
  Status Exec(const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return ExecArgs({});
    } else {
      const Arg a[] = {ToArg(args)...};
      return ExecArgs(a);
    }
  }
  // The same for a list built at run time; the list and the texts it views
  // only need to live for this call.
  Status ExecArgs(std::span<const Arg> args);

  // Returns the statement to its start; bindings are kept.
  void Reset();

  // Reading the current row (valid after Step returned true). Column indexes
  // start at 0. Text and names stay valid until the next Step or Reset.
  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Real(int i) const;
  std::string_view Text(int i) const;
  Value Get(int i) const;

  // Number of rows the last INSERT/UPDATE/DELETE of this connection changed.
  int64_t Changes() const;

  sqlite3_stmt* handle() const { return st_; }

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* st) : st_(st) {}
  Status bindArgs(std::span<const Arg> args, bool copy);
  Error lastError() const;

  sqlite3_stmt* st_ = nullptr;
};

// How a transaction takes the write lock. Writers use kImmediate: the write
// lock is taken at BEGIN, waiting up to the busy timeout for another
// connection, instead of failing with a busy error halfway through.
enum class TxMode { kDeferred, kImmediate };

class Database;

// A transaction scope: rolls back on destruction unless Commit succeeded.
// Move-only. Every statement of the transaction must be reset (Exec does so)
// before Commit.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction();
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&& o) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits; on failure the transaction is rolled back before returning.
  Status Commit();
  // Rolls back now (a no-op when already ended). Errors are ignored: SQLite
  // may already have rolled back on its own after some failures.
  void Rollback();
  bool active() const { return db_ != nullptr; }

 private:
  friend class Database;
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// How a Database is opened. Plain settings, one comment each.
struct OpenOptions {
  bool read_only = false;      // open without write access (the file must exist)
  bool create = true;          // create the file when absent (read-write only)
  bool uri = false;            // accept "file:" URI names (e.g. "file:x.db?mode=ro")
  int busy_timeout_ms = 5000;  // how long to wait for another connection's lock
  // false: SQLite takes no mutex of its own on this connection; the owner
  // guarantees that one thread at a time uses it (the Store does, under its
  // lock). Saves a few percent on statement-heavy paths.
  bool serialized = true;
};

// One SQLite connection. Move-only; closed on destruction.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (or creates) the file. Fails with SQLite's message. Opening is
  // lazy in SQLite: a file that is not a database fails at its first statement.
  static Result<Database> Open(const std::string& path, const OpenOptions& opts = {});

  bool valid() const { return db_ != nullptr; }

  // Runs one or more ';'-separated statements without parameters; rows are
  // discarded.
  Status Exec(const std::string& sql);

  // Prepares one statement for a single use or a short while.
  Result<Statement> Prepare(std::string_view sql);
  // Prepares one statement that the caller keeps and reuses many times
  // (SQLITE_PREPARE_PERSISTENT).
  Result<Statement> PrepareKept(std::string_view sql);

  // Prepares, binds and steps once: the first column of the first row, or
  // NULL (monostate) when the query returns no row.
  template <class... A>
  Result<Value> QueryValue(std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return queryValue(sql, {});
    } else {
      const Arg a[] = {ToArg(args)...};
      return queryValue(sql, a);
    }
  }

  // Begins a transaction; the returned scope rolls back unless committed.
  Result<Transaction> Begin(TxMode mode = TxMode::kDeferred);

  // True while a transaction is open on this connection.
  bool InTransaction() const;
  int64_t LastInsertRowID() const;
  void SetBusyTimeout(int ms);

  // Closes the connection; every Statement of it must be gone already.
  // Returns SQLite's close error, if any. Closing twice is a no-op.
  Status Close();

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Result<Statement> prepare(std::string_view sql, unsigned flags);
  Result<Value> queryValue(std::string_view sql, std::span<const Arg> args);
  sqlite3* db_ = nullptr;
};

}  // namespace kestrovan::store
