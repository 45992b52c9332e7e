/*
 * Exercises the SQLite wrapper directly on files in a temporary directory. It covers binding each
 * supported C++ kind and reading cells back through Get or the typed getters, and errors that
 * carry SQLite's own messages. It also covers scoped transactions that roll back unless committed,
 * and an immediate begin that gives up after the busy timeout. Each test opens its own Database,
 * so no state passes between tests.
 */
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using testing::TempDir;

// Row one binds a bool, a 2^40 integer, a double, a string_view, nullptr, a blob with an embedded
// NUL byte and an empty optional. Row two binds a float, a string literal, an engaged optional and
// two prebuilt Values, so both sets of overloads are used.
TEST(Sqlite, BindsEveryKindAndReadsCellsBack) {
  TempDir dir;
  auto db = Database::Open(dir.File("t.db"));
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->Exec("CREATE TABLE t(a, b, c, d, e, f, g)"));
  auto ins = db->PrepareKept("INSERT INTO t VALUES(?,?,?,?,?,?,?)");
  ASSERT_TRUE(ins);
  const std::string text = "héllo";
  std::optional<int> none;
  ASSERT_TRUE(ins->Exec(true, int64_t{1} << 40, 2.5, std::string_view(text), nullptr,
                        Blob{std::string("\0x", 2)}, none));
  ASSERT_TRUE(ins->Exec(false, 7, 1.0f, "lit", std::optional<int>(3), Value(int64_t{9}),
                        Value(std::string("v"))));

  auto q = db->Prepare("SELECT a, b, c, d, e, f, g FROM t ORDER BY rowid");
  ASSERT_TRUE(q);
  // The bool true comes back as integer 1, since SQLite stores booleans as integers.
  ASSERT_EQ(q->Step(), true);
  EXPECT_EQ(q->ColumnCount(), 7);
  EXPECT_EQ(q->ColumnName(3), "d");
  EXPECT_EQ(q->Get(0), Value(int64_t{1}));
  EXPECT_EQ(q->Get(1), Value(int64_t{1} << 40));
  EXPECT_EQ(q->Get(2), Value(2.5));
  EXPECT_EQ(q->Get(3), Value(text));
  // Both nullptr and the empty optional were stored as NULL, and both read back as the default
  // Value.
  EXPECT_TRUE(q->IsNull(4));
  EXPECT_EQ(q->Get(4), Value());
  EXPECT_EQ(q->Get(5), Value(Blob{std::string("\0x", 2)}));
  EXPECT_EQ(q->Get(6), Value());
  ASSERT_EQ(q->Step(), true);
  // On the second row false reads back as 0, the float 1.0f as the double 1.0, and the engaged
  // optional as its value 3.
  EXPECT_EQ(q->Int(0), 0);
  EXPECT_EQ(q->Real(2), 1.0);
  EXPECT_EQ(q->Text(3), "lit");
  EXPECT_EQ(q->Int(4), 3);
  EXPECT_EQ(q->Get(5), Value(int64_t{9}));
  EXPECT_EQ(q->Get(6), Value(std::string("v")));
  // After the last row Step reports false rather than an error.
  EXPECT_EQ(q->Step(), false);
}

TEST(Sqlite, BindCopiesTemporaryText) {
  TempDir dir;
  auto db = Database::Open(dir.File("t.db"));
  ASSERT_TRUE(db);
  auto q = db->Prepare("SELECT ? || ?");
  ASSERT_TRUE(q);
  // Both strings are temporaries gone before Step runs, so the concatenation comes out right only
  // if the bound text stays valid after Bind returns.
  ASSERT_TRUE(q->Bind(std::string(100, 'a'), std::string("b")));
  ASSERT_EQ(q->Step(), true);
  EXPECT_EQ(q->Text(0), std::string(100, 'a') + "b");
}

TEST(Sqlite, ErrorsCarrySqliteMessages) {
  TempDir dir;
  auto db = Database::Open(dir.File("t.db"));
  ASSERT_TRUE(db);
  auto bad = db->Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;

  ASSERT_TRUE(db->Exec("CREATE TABLE u(x UNIQUE)"));
  auto ins = db->Prepare("INSERT INTO u VALUES(?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->Exec(1));
  // The second insert of 1 breaks the UNIQUE column, and the error holds SQLite's constraint text.
  auto dup = ins->Exec(1);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);
  // The statement was reset by the failure and can run again.
  EXPECT_TRUE(ins->Exec(2));

  // Opening fails when the parent directory does not exist, and a read-only open of an absent file
  // fails instead of creating it.
  auto missing = Database::Open(dir.File("no/such/dir.db"));
  EXPECT_FALSE(missing);
  OpenOptions ro;
  ro.read_only = true;
  EXPECT_FALSE(Database::Open(dir.File("absent.db"), ro));
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = Database::Open(dir.File("t.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t(x)"));
  {
    // The scope ends without Commit, so the insert is rolled back and the count below is 0.
    auto tx = db->Begin(TxMode::kImmediate);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db->InTransaction());
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES(1)"));
  }
  EXPECT_FALSE(db->InTransaction());
  EXPECT_EQ(db->QueryValue("SELECT COUNT(*) FROM t"), Value(int64_t{0}));
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(db->QueryValue("SELECT x FROM t"), Value(int64_t{2}));
  // A query that matches no row yields the default NULL Value rather than an error; 5 is bound to
  // the placeholder.
  EXPECT_EQ(db->QueryValue("SELECT x FROM t WHERE x = ?", 5), Value());
}

TEST(Sqlite, ImmediateBeginFailsAfterBusyTimeout) {
  TempDir dir;
  auto a = Database::Open(dir.File("t.db"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x)"));
  OpenOptions quick;
  // Connection b waits at most 20 ms for a lock before reporting busy.
  quick.busy_timeout_ms = 20;
  auto b = Database::Open(dir.File("t.db"), quick);
  ASSERT_TRUE(b);
  auto hold = a->Begin(TxMode::kImmediate);
  ASSERT_TRUE(hold);
  // Connection a holds the write lock, so b's immediate begin fails after its wait with SQLite's
  // busy message; once a rolls back, the same begin succeeds.
  auto tx = b->Begin(TxMode::kImmediate);
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message, "database is locked");
  hold->Rollback();
  EXPECT_TRUE(b->Begin(TxMode::kImmediate));
}

}  // namespace
}  // namespace kestrovan::store
