// Schema versions: the upgrade steps of each database kind, and running them.
#include "store/schema_version.h"

#include <fmt/format.h>

#include <variant>

#include "embedded/store_embedded.h"
#include "store/schema.h"

namespace kestrovan::store {
namespace {

// ---- The steps (append here; see schema_version.h) ----

// Main database (main_schema.sql).
constexpr SchemaStep kMainSteps[] = {
    // The tables as they were when versions began to be recorded: a file of
    // version 0 that has them needs nothing but the number.
    {1, ""},
};

// Detail databases (detail_schema.sql).
constexpr SchemaStep kDetailSteps[] = {
    {1, ""},
};

// ---- End of the steps ----

constexpr bool numberedInOrder(std::span<const SchemaStep> steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].version != static_cast<int>(i) + 1) return false;
  }
  return true;
}
static_assert(numberedInOrder(kMainSteps), "main schema steps must be numbered 1, 2, 3, ...");
static_assert(numberedInOrder(kDetailSteps), "detail schema steps must be numbered 1, 2, 3, ...");

Result<bool> hasTable(Database& db, std::string_view table) {
  KV_ASSIGN(
      n, db.QueryValue("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", table));
  const auto* count = std::get_if<int64_t>(&n);
  return count != nullptr && *count > 0;
}

// The upgrade itself, with the write lock taken up front: the version is read
// again under it, since another process may have upgraded the file meanwhile.
Status upgradeLocked(Database& db, const Schema& schema) {
  const int current = schema.Version();
  auto tx = db.Begin(TxMode::kImmediate);
  if (!tx) return Fail(tx.error());
  KV_ASSIGN(found, StoredVersion(db));
  if (found > current) return Fail(TooNewError(found));
  if (found < current) {
    KV_ASSIGN(existing, hasTable(db, schema.marker_table));
    // A new file gets the schema text alone; an old one its missing steps.
    for (const SchemaStep& step : schema.steps) {
      if (!existing || step.version <= found || step.sql.empty()) continue;
      if (auto s = db.Exec(std::string(step.sql)); !s) {
        return Fail(Error::Wrap(fmt::format("升级到版本 {}", step.version), s.error()));
      }
    }
  }
  const std::string_view body = schema.sql.substr(LeadingPragmasLength(schema.sql));
  KV_TRY(db.Exec(std::string(body)));
  KV_TRY(db.Exec(fmt::format("PRAGMA user_version = {}", current)));
  return tx->Commit();
}

}  // namespace

const Schema& MainSchema() {
  static const Schema kSchema{"main", embedded::store::kMainSchemaSql(), "site", kMainSteps};
  return kSchema;
}

const Schema& DetailSchema() {
  static const Schema kSchema{"detail", embedded::store::kDetailSchemaSql(), "detail_access",
                              kDetailSteps};
  return kSchema;
}

Result<int> StoredVersion(Database& db) {
  KV_ASSIGN(v, db.QueryValue("PRAGMA user_version"));
  const auto* n = std::get_if<int64_t>(&v);
  return n != nullptr ? static_cast<int>(*n) : 0;
}

Error TooNewError(int found) {
  return Error(fmt::format("数据库版本较新（{}），请升级 kestrovan", found), Error::Kind::kTooNew);
}

Status UpgradeSchema(Database& db, const Schema& schema) {
  // Read before anything is set or written: a newer file stays untouched.
  KV_ASSIGN(found, StoredVersion(db));
  if (found > schema.Version()) return Fail(TooNewError(found));
  // The usual case: the create-if-absent text, which on a complete file
  // takes no write lock (ApplySchema).
  if (found == schema.Version()) return ApplySchema(db, schema.sql);
  const size_t head = LeadingPragmasLength(schema.sql);
  if (head > 0) KV_TRY(db.Exec(std::string(schema.sql.substr(0, head))));
  return upgradeLocked(db, schema);
}

Status PrepareForReading(Database& ro, const std::string& path, const Schema& schema) {
  KV_ASSIGN(found, StoredVersion(ro));
  if (found > schema.Version()) return Fail(TooNewError(found));
  if (found == schema.Version()) return {};
  KV_ASSIGN(existing, hasTable(ro, schema.marker_table));
  if (!existing) return {};
  KV_ASSIGN(rw, Database::Open(path, {.create = false}));
  KV_TRY(UpgradeSchema(rw, schema));
  return rw.Close();
}

}  // namespace kestrovan::store
