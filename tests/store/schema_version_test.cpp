// Schema versions: new files get the current version, files written before
// versions were recorded (fixtures made by that executable, see
// data/make_before_versions.sh) are upgraded in place keeping every row, a
// failing upgrade changes nothing, racing upgraders run each step once, and
// a newer file is refused untouched by every way of opening it.
#include "store/schema_version.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/read.h"
#include "store/store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using testing::ReadFile;
using testing::TempDir;
using namespace testutil;

std::string fixture(const std::string& name) {
  return ReadFile(std::string(KESTROVAN_SOURCE_DIR) + "/tests/store/data/" + name);
}

// A file as the old executable left it: WAL mode, the dumped tables and rows,
// user_version 0.
void loadFixture(const std::string& path, const std::string& name) {
  Database db = MustOpenDB(path);
  ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(db.Exec(fixture(name)));
  ASSERT_EQ(Int(db, "PRAGMA user_version"), 0);
}

int64_t storedVersion(const std::string& path) {
  Database db = MustOpenDB(path);
  return Int(db, "PRAGMA user_version");
}

std::vector<std::string> column(Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return out;
  for (;;) {
    auto more = st->Step();
    if (!more || !*more) break;
    std::string line;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      line += st->IsNull(i) ? std::string("NULL") : std::string(st->Text(i));
      line += '|';
    }
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names of the tables or indexes of a file (`type` "table" or "index"),
// SQLite's own included only with `internal`.
std::vector<std::string> names(Database& db, const std::string& type, bool internal = false) {
  std::vector<std::string> out;
  for (std::string n :
       column(db, fmt::format("SELECT name FROM sqlite_master WHERE type = '{}'{}", type,
                              internal ? "" : " AND name NOT LIKE 'sqlite_%'"))) {
    n.pop_back();
    out.push_back(std::move(n));
  }
  return out;
}

// Tables and indexes with their columns, in an order that does not depend on
// how they came to be (a column added by ALTER TABLE comes last in its
// table, wherever the schema text puts it).
std::set<std::string> shape(Database& db) {
  std::set<std::string> out;
  for (const std::string& t : names(db, "table")) {
    out.insert("table " + t);
    for (const std::string& c :
         column(db, fmt::format("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                "pragma_table_xinfo('{}')",
                                t)))
      out.insert(t + ": " + c);
  }
  for (const std::string& i : names(db, "index")) {
    for (const std::string& c : column(
             db, fmt::format("SELECT seqno, name, \"desc\", key FROM pragma_index_xinfo('{}')", i)))
      out.insert("index " + i + ": " + c);
    for (const std::string& t :
         column(db, fmt::format("SELECT tbl_name FROM sqlite_master WHERE name = '{}'", i)))
      out.insert("index " + i + " on " + t);
  }
  return out;
}

// Every row of every table, by the columns the table had before.
std::string rowsByColumns(Database& db, const std::vector<std::string>& tables,
                          Database& columns_from) {
  std::string out;
  for (const std::string& t : tables) {
    std::string cols;
    for (const std::string& c :
         column(columns_from, fmt::format("SELECT name FROM pragma_table_info('{}')", t))) {
      if (!cols.empty()) cols += ", ";
      cols += '"' + c.substr(0, c.size() - 1) + '"';
    }
    out += t + ":\n";
    for (const std::string& r : column(db, fmt::format("SELECT {} FROM \"{}\"", cols, t))) {
      out += r + "\n";
    }
  }
  return out;
}

TEST(SchemaVersion, NewFilesGetTheCurrentVersion) {
  ASSERT_GE(MainSchema().Version(), 1);
  ASSERT_GE(DetailSchema().Version(), 1);
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->OpenDetail(dir.path(), 20240301));
  ASSERT_TRUE(st->Close());
  EXPECT_EQ(storedVersion(dir.File("main.db")), MainSchema().Version());
  EXPECT_EQ(storedVersion(Store::DetailPath(dir.path(), 20240301)), DetailSchema().Version());
}

// The three ways an old file is opened: by the ingest side's store (main and
// detail), and by a reader of a detail file on a read-only connection.
TEST(SchemaVersion, FilesFromBeforeVersionsAreUpgradedKeepingTheirRows) {
  enum class Way { kStore, kDetail, kDetailReader };
  struct Case {
    const char* fixture;
    Way way;
    const Schema& schema;
  };
  const Case cases[] = {
      {"main_before_versions.sql", Way::kStore, MainSchema()},
      {"detail_before_versions.sql", Way::kDetail, DetailSchema()},
      {"detail_before_versions.sql", Way::kDetailReader, DetailSchema()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    const std::string path =
        c.way == Way::kStore ? dir.File("main.db") : Store::DetailPath(dir.path(), 20240301);
    loadFixture(path, c.fixture);
    Database before = MustOpenDB(dir.File("before.db"));
    ASSERT_TRUE(before.Exec(fixture(c.fixture)));
    const std::vector<std::string> tables = names(before, "table", /*internal=*/true);

    switch (c.way) {
      case Way::kStore: {
        auto st = MustOpen(path);
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->Close());
        break;
      }
      case Way::kDetail: {
        auto st = MustOpen(dir.File("main.db"));
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->OpenDetail(dir.path(), 20240301));
        ASSERT_TRUE(st->Close());
        break;
      }
      case Way::kDetailReader: {
        auto ro = Database::Open(path, {.read_only = true});
        ASSERT_TRUE(ro);
        ASSERT_TRUE(PrepareForReading(*ro, path, c.schema));
        EXPECT_EQ(Int(*ro, "PRAGMA user_version"), c.schema.Version());
        break;
      }
    }
    EXPECT_EQ(storedVersion(path), c.schema.Version());

    Database after = MustOpenDB(path);
    EXPECT_EQ(rowsByColumns(after, tables, before), rowsByColumns(before, tables, before));
    // What a new file has, the upgraded one has too (tables that other code
    // makes on demand may come on top).
    Database fresh = MustOpenDB(dir.File("fresh.db"));
    ASSERT_TRUE(UpgradeSchema(fresh, c.schema));
    const std::set<std::string> want = shape(fresh), got = shape(after);
    for (const std::string& item : want) EXPECT_TRUE(got.contains(item)) << "missing " << item;
  }
}

// A schema of the test's own, with steps that can be made to fail.
struct TestSchema {
  std::vector<SchemaStep> steps;
  Schema schema;

  explicit TestSchema(std::vector<SchemaStep> s)
      : steps(std::move(s)),
        schema{"test",
               "PRAGMA journal_mode = WAL;\n"
               "CREATE TABLE IF NOT EXISTS t (a, b);\n"
               "CREATE TABLE IF NOT EXISTS log (what);\n",
               "t", steps} {}
};

TEST(SchemaVersion, AFailingUpgradeChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("t.db");
  {
    Database db = MustOpenDB(path);
    ASSERT_TRUE(db.Exec("CREATE TABLE t (a); INSERT INTO t VALUES (1); PRAGMA user_version = 1"));
  }
  TestSchema broken({{1, ""},
                     {2, "ALTER TABLE t ADD COLUMN b; UPDATE t SET b = a * 10"},
                     {3, "INSERT INTO nowhere VALUES (1)"}});
  {
    Database db = MustOpenDB(path);
    auto s = UpgradeSchema(db, broken.schema);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("nowhere"), std::string::npos) << s.error().message;
  }
  {
    Database db = MustOpenDB(path);
    EXPECT_EQ(Int(db, "PRAGMA user_version"), 1);
    EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM pragma_table_info('t')"), 1);
    EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'log'"), 0);
  }
  TestSchema mended({{1, ""},
                     {2, "ALTER TABLE t ADD COLUMN b; UPDATE t SET b = a * 10"},
                     {3, "CREATE TABLE log (what); INSERT INTO log VALUES ('3')"}});
  Database db = MustOpenDB(path);
  auto mended_status = UpgradeSchema(db, mended.schema);
  ASSERT_TRUE(mended_status) << mended_status.error().message;
  EXPECT_EQ(Int(db, "PRAGMA user_version"), 3);
  EXPECT_EQ(Int(db, "SELECT b FROM t"), 10);
  EXPECT_EQ(Count(db, "log"), 1);
}

// Processes that open one old file at once (serve and listen started
// together after an upgrade) run each step once between them.
TEST(SchemaVersion, RacingUpgradersRunEachStepOnce) {
  TempDir dir;
  const std::string path = dir.File("t.db");
  {
    Database db = MustOpenDB(path);
    ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL; CREATE TABLE t (a); CREATE TABLE log (what)"));
  }
  TestSchema schema({{1, "INSERT INTO log VALUES ('1')"},
                     {2, "ALTER TABLE t ADD COLUMN b; INSERT INTO log VALUES ('2')"}});
  constexpr int kOpeners = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kOpeners);
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      auto db = Database::Open(path);
      if (!db) {
        errors[i] = db.error().message;
        return;
      }
      if (auto s = UpgradeSchema(*db, schema.schema); !s) errors[i] = s.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  Database db = MustOpenDB(path);
  EXPECT_EQ(Int(db, "PRAGMA user_version"), 2);
  EXPECT_EQ(column(db, "SELECT what FROM log"), (std::vector<std::string>{"1|", "2|"}));
}

// Every way of opening a file refuses a newer one with the same words and
// leaves its bytes as they were.
TEST(SchemaVersion, NewerFilesAreRefusedUntouched) {
  enum class Way { kStore, kWithSchema, kForReading, kDetail, kDetailReader };
  const Way ways[] = {Way::kStore, Way::kWithSchema, Way::kForReading, Way::kDetail,
                      Way::kDetailReader};
  for (Way way : ways) {
    SCOPED_TRACE(static_cast<int>(way));
    TempDir dir;
    const bool detail = way == Way::kDetail || way == Way::kDetailReader;
    const Schema& schema = detail ? DetailSchema() : MainSchema();
    const int newer = schema.Version() + 1;
    const std::string path =
        detail ? Store::DetailPath(dir.path(), 20240301) : dir.File("newer.db");
    {
      Database db = MustOpenDB(path);
      ASSERT_TRUE(db.Exec(std::string(schema.sql)));
      ASSERT_TRUE(db.Exec(fmt::format("PRAGMA user_version = {}", newer)));
    }
    const std::string bytes = ReadFile(path);

    Error got;
    switch (way) {
      case Way::kStore: {
        auto st = Store::Open(path);
        ASSERT_FALSE(st);
        got = st.error();
        break;
      }
      case Way::kWithSchema: {
        auto db = Store::OpenWithSchema(path, {});
        ASSERT_FALSE(db);
        got = db.error();
        break;
      }
      case Way::kForReading: {
        auto db = OpenForReading(path);
        ASSERT_FALSE(db);
        got = db.error();
        break;
      }
      case Way::kDetail: {
        auto st = MustOpen(dir.File("main.db"));
        ASSERT_TRUE(st);
        auto s = st->OpenDetail(dir.path(), 20240301);
        ASSERT_FALSE(s);
        got = s.error();
        break;
      }
      case Way::kDetailReader: {
        auto ro = Database::Open(path, {.read_only = true});
        ASSERT_TRUE(ro);
        auto s = PrepareForReading(*ro, path, schema);
        ASSERT_FALSE(s);
        got = s.error();
        break;
      }
    }
    EXPECT_EQ(got.message, fmt::format("数据库版本较新（{}），请升级 kestrovan", newer));
    EXPECT_EQ(got.kind, Error::Kind::kTooNew);
    EXPECT_TRUE(ReadFile(path) == bytes) << "the newer file was changed";
    EXPECT_EQ(storedVersion(path), newer);
  }
}

}  // namespace
}  // namespace kestrovan::store
