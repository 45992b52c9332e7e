/*
 * Implements the RAII wrappers over the SQLite C API: Database and Statement own their handles and
 * close or finalize them on destruction, while Transaction borrows the connection handle and ends
 * with COMMIT or ROLLBACK. Each move takes the other's pointer and leaves null behind, so a
 * moved-from object does nothing when destroyed. Error messages are read from the connection right
 * after a failing call, before any reset or rollback could replace them.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

namespace kestrovan::store {
namespace {

// A null connection gets a fixed message instead of a call to sqlite3_errmsg.
Error dbError(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }

}  // namespace

// ---- Statement ----

Statement::~Statement() { sqlite3_finalize(st_); }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Error Statement::lastError() const { return dbError(sqlite3_db_handle(st_)); }

Status Statement::bindArgs(std::span<const Arg> args, bool copy) {
  if (!st_) return Fail("statement not prepared");
  // Reset comes first because SQLite refuses new bindings on a statement that has been stepped and
  // not reset.
  sqlite3_reset(st_);
  // SQLITE_TRANSIENT makes SQLite copy text and blobs at bind time; SQLITE_STATIC makes it read
  // the caller's bytes in place. That is why copy=false is used only where the arguments outlive
  // the stepping (ExecArgs, queryValue).
  const auto dtor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int i = 1;
  for (const Arg& a : args) {
    int rc = SQLITE_OK;
    switch (a.kind) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(st_, i);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(st_, i, a.i);
        break;
      case Arg::Kind::kReal:
        rc = sqlite3_bind_double(st_, i, a.d);
        break;
      case Arg::Kind::kText:
        rc = sqlite3_bind_text64(st_, i, a.s.data(), a.s.size(), dtor, SQLITE_UTF8);
        break;
      case Arg::Kind::kBlob:
        rc = sqlite3_bind_blob64(st_, i, a.s.data(), a.s.size(), dtor);
        break;
    }
    if (rc != SQLITE_OK) return Fail(lastError());
    ++i;
  }
  return {};
}

Result<bool> Statement::Step() {
  if (!st_) return Fail("statement not prepared");
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, and the reset leaves no statement active to hold locks
  // or block a Commit.
  Error e = lastError();
  sqlite3_reset(st_);
  return Fail(std::move(e));
}

Status Statement::ExecArgs(std::span<const Arg> args) {
  KV_TRY(bindArgs(args, /*copy=*/false));
  int rc;
  while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error e = lastError();
    sqlite3_reset(st_);
    return Fail(std::move(e));
  }
  // The statement is reset after success too, so it holds nothing open when the transaction
  // commits.
  sqlite3_reset(st_);
  return {};
}

void Statement::Reset() {
  if (st_) sqlite3_reset(st_);
}

int Statement::ColumnCount() const { return sqlite3_column_count(st_); }

std::string_view Statement::ColumnName(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? std::string_view(n) : std::string_view();
}

bool Statement::IsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

int64_t Statement::Int(int i) const { return sqlite3_column_int64(st_, i); }

double Statement::Real(int i) const { return sqlite3_column_double(st_, i); }

std::string_view Statement::Text(int i) const {
  // sqlite3_column_text is called before sqlite3_column_bytes so the byte count is that of the
  // UTF-8 text; a NULL cell gives a null pointer and an empty view.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}

// Text and blob cells are copied into owned strings, so a Value survives the next Step, unlike a
// view from Text.
Value Statement::Get(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(st_, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st_, i));
    case SQLITE_TEXT:
      return Value(std::string(Text(i)));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
      const int n = sqlite3_column_bytes(st_, i);
      return Value(Blob{p ? std::string(p, static_cast<size_t>(n)) : std::string()});
    }
    default:
      return Value();
  }
}

int64_t Statement::Changes() const { return sqlite3_changes64(sqlite3_db_handle(st_)); }

// ---- Transaction ----

Transaction::~Transaction() { Rollback(); }

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    Rollback();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Status Transaction::Commit() {
  if (!db_) return Fail("transaction already ended");
  // On failure the error is captured first, since the rollback would replace the connection's
  // message. The rollback keeps a failed commit from leaving the transaction open.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = dbError(db_);
    Rollback();
    return Fail(std::move(e));
  }
  db_ = nullptr;
  return {};
}

void Transaction::Rollback() {
  sqlite3* db = std::exchange(db_, nullptr);
  // After some errors (I/O, disk full, busy on commit) SQLite has already
  // rolled back; a second ROLLBACK would only report "no transaction".
  if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Database ----

Database::~Database() { Close(); }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Result<Database> Database::Open(const std::string& path, const OpenOptions& opts) {
  int flags = opts.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!opts.read_only && opts.create) flags |= SQLITE_OPEN_CREATE;
  if (opts.uri) flags |= SQLITE_OPEN_URI;
  flags |= opts.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle, which carries the message and must be closed; with
    // no handle the message comes from the result code.
    Error e = db ? dbError(db) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, opts.busy_timeout_ms);
  return Database(db);
}

Status Database::Exec(const std::string& sql) {
  if (!db_) return Fail("database is closed");
  char* msg = nullptr;
  // sqlite3_exec allocates its message with SQLite's allocator; it is copied into the Error and
  // then freed with sqlite3_free.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return Fail(std::move(e));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql, unsigned flags) {
  if (!db_) return Fail("database is closed");
  sqlite3_stmt* st = nullptr;
  // Only the first statement of sql is compiled, and the tail is not asked for, so any text after
  // it is ignored.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return Fail(dbError(db_));
  }
  // SQL that is empty or holds only comments and white space prepares successfully with no
  // statement, which is reported as an error here.
  if (!st) return Fail("empty statement");
  return Statement(st);
}

Result<Statement> Database::Prepare(std::string_view sql) { return prepare(sql, 0); }

Result<Statement> Database::PrepareKept(std::string_view sql) {
  return prepare(sql, SQLITE_PREPARE_PERSISTENT);
}

Result<Value> Database::queryValue(std::string_view sql, std::span<const Arg> args) {
  auto st = Prepare(sql);
  if (!st) return Fail(st.error());
  // Binding without a copy is enough here because the arguments outlive the single Step. The
  // statement is finalized when it goes out of scope at return.
  KV_TRY(st->bindArgs(args, /*copy=*/false));
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Value();
  return st->Get(0);
}

Result<Transaction> Database::Begin(TxMode mode) {
  if (!db_) return Fail("database is closed");
  const char* sql = mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN";
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(dbError(db_));
  }
  return Transaction(db_);
}

bool Database::InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

int64_t Database::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

void Database::SetBusyTimeout(int ms) {
  if (db_) sqlite3_busy_timeout(db_, ms);
}

Status Database::Close() {
  // The handle is taken out first, so a second Close, or the destructor after a failed Close, does
  // nothing.
  sqlite3* db = std::exchange(db_, nullptr);
  if (!db) return {};
  if (sqlite3_close(db) != SQLITE_OK) {
    Error e = dbError(db);
    // Statements still alive: let SQLite close once they are finalized.
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  return {};
}

}  // namespace kestrovan::store
