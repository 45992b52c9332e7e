#include "store/schema.h"

#include <gtest/gtest.h>

#include <string>

#include "embedded/store_embedded.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using testing::TempDir;
using namespace testutil;

TEST(Schema, LeadingPragmasLength) {
  struct Case {
    std::string sql;
    std::string head;  // the part run outside the transaction
  };
  const Case cases[] = {
      {"", ""},
      {"CREATE TABLE a(x);", ""},
      {"PRAGMA a = 1;", "PRAGMA a = 1;"},
      {"PRAGMA a = 1", "PRAGMA a = 1"},
      {"-- c\npragma a=1; /* ; */ PRAGMA b = 'x;y';\nCREATE TABLE t(x);",
       "-- c\npragma a=1; /* ; */ PRAGMA b = 'x;y';"},
      {"PRAGMA a=1;\n-- PRAGMA b=2;\nCREATE TABLE t(x);\nPRAGMA c=3;", "PRAGMA a=1;"},
      {"PRAGMAS_ARE_NOT(x); PRAGMA a=1;", ""},
      {"PRAGMA a=1;\n  \n-- the end\n", "PRAGMA a=1;\n  \n-- the end\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::string(c.sql.substr(0, LeadingPragmasLength(c.sql))), c.head) << c.sql;
}

// On a new file the tables, indexes and settings are those of running the
// text statement by statement; on a file that has them, nothing changes and
// no write lock is needed.
TEST(Schema, NewAndExistingFiles) {
  TempDir dir;
  const std::string texts[] = {std::string(embedded::store::kMainSchemaSql()),
                               std::string(embedded::store::kDetailSchemaSql())};
  for (const std::string& sql : texts) {
    Database plain = MustOpenDB(dir.File("plain.db"));
    ASSERT_TRUE(plain.Exec(sql));
    {
      Database db = MustOpenDB(dir.File("applied.db"));
      ASSERT_TRUE(ApplySchema(db, sql));
      EXPECT_EQ(Dump(db, "sqlite_master"), Dump(plain, "sqlite_master"));
      EXPECT_EQ(std::get<std::string>(Query(db, "PRAGMA journal_mode")), "wal");
      EXPECT_EQ(Int(db, "PRAGMA synchronous"), 1);  // NORMAL
      EXPECT_FALSE(db.InTransaction());
    }
    // Again, while another connection holds the write lock.
    ASSERT_TRUE(plain.Exec("CREATE TABLE IF NOT EXISTS keep(x); INSERT INTO keep VALUES(1)"));
    auto lock = plain.Begin(TxMode::kImmediate);
    ASSERT_TRUE(lock);
    Database db = MustOpenDB(dir.File("applied.db"));
    const std::string before = Dump(db, "sqlite_master");
    db.SetBusyTimeout(0);
    EXPECT_TRUE(ApplySchema(db, sql));
    EXPECT_EQ(Dump(db, "sqlite_master"), before);
    lock->Rollback();
    ASSERT_TRUE(plain.Close());
    ASSERT_TRUE(db.Close());
    std::remove(dir.File("plain.db").c_str());
    std::remove(dir.File("applied.db").c_str());
  }
}

// A file that lacks some tables gets them, and keeps its rows; a body that
// fails leaves nothing of itself behind.
TEST(Schema, MissingTablesAndFailures) {
  TempDir dir;
  Database db = MustOpenDB(dir.File("main.db"));
  const std::string sql = std::string(embedded::store::kMainSchemaSql());
  ASSERT_TRUE(ApplySchema(db, sql));
  ASSERT_TRUE(db.Exec("INSERT INTO site(name) VALUES('a'); DROP TABLE slow; DROP TABLE dim_os"));
  ASSERT_TRUE(ApplySchema(db, sql));
  EXPECT_EQ(Count(db, "slow"), 0);
  EXPECT_EQ(Count(db, "dim_os"), 0);
  EXPECT_EQ(Count(db, "site"), 1);

  EXPECT_FALSE(ApplySchema(db, "PRAGMA synchronous = NORMAL; CREATE TABLE a(x); CREATE TABLE b("));
  EXPECT_FALSE(db.InTransaction());
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), 0);
}

}  // namespace
}  // namespace kestrovan::store
