// The search filters against both engines: every pattern must find in
// ClickHouse exactly what SQLite's LIKE finds in the same texts.
#include "chstore/sql.h"

#include <gtest/gtest.h>

#include <set>

#include "ch_fixture.h"
#include "chstore/client.h"
#include "chstore/schema.h"
#include "store/sqlite.h"

namespace kestrovan::chstore {
namespace {

using SQLSuite = testutil::ClickHouseSuite<1>;

// The texts put LIKE's own wildcards `%` and `_`, regex and shell metacharacters, a quote, a
// backslash, a tab, a newline, accented letters in both cases and the empty string side by side,
// so any escaping or case-folding gap between the engines shows up as a set mismatch.
const std::vector<std::string> kTexts = {"/user/Login.php",
                                         "/LOGIN",
                                         "/log in",
                                         "/a_c",
                                         "/abc",
                                         "/100%",
                                         "/100",
                                         "10.0.3.4",
                                         "110.0.3.4",
                                         "2001:DB8::1",
                                         "/é",
                                         "/É",
                                         "/a.b",
                                         "/axb",
                                         "/(x)",
                                         "/[y]",
                                         "/a\\b",
                                         "/it's",
                                         "/tab\there",
                                         "/line\nfeed",
                                         "",
                                         "/^$",
                                         "/a+b",
                                         "/a|b",
                                         "/{1}",
                                         "/*"};
// No ESCAPE clause is given to SQLite, so a backslash there is an ordinary character: "%\\%" finds
// only "/a\\b", and "%100\\%%" needs the text "100\" and so finds nothing; "%" finds every text
// including the empty one, while "" finds only the empty text.
const std::vector<std::string> kPatterns = {
    "%login%",   "%LOGIN%", "%log_in%", "%a_c%", "%100\\%%", "%100%%", "10.0.%", "10.0%",
    "2001:db8%", "%é%",     "%É%",      "%a.b%", "%(x%",     "%[y%",   "%\\%",   "%'%",
    "%\t%",      "%\n%",    "%",        "_",     "%^$%",     "%a+b%",  "%a|b%",  "%{1}%",
    "%*%",       "/_b_",    "%a%b%",    "/%/",   ""};

// A new in-memory database is built on each call, so every pattern is checked against the same
// kTexts with nothing carried over; EXPECT rather than ASSERT is used because gtest's ASSERT
// macros cannot return a value.
std::set<std::string> sqliteMatches(const std::string& pattern) {
  auto db = store::Database::Open(":memory:");
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->Exec("CREATE TABLE t(v TEXT)"));
  for (const std::string& t : kTexts) {
    auto ins = db->Prepare("INSERT INTO t VALUES(?)");
    EXPECT_TRUE(ins && ins->Exec(t));
  }
  auto st = db->Prepare("SELECT v FROM t WHERE v LIKE ?");
  EXPECT_TRUE(st && st->Bind(pattern));
  std::set<std::string> out;
  for (;;) {
    auto r = st->Step();
    // A failed step and a step with no row left both end the loop, so an error gives a short set
    // and the comparison fails.
    if (!r || !*r) break;
    out.insert(std::string(st->Text(0)));
  }
  return out;
}

// The ClickHouse side loads the same texts into a Memory table as TSV, then turns each pattern
// into SQL with LikeCondition and compares the rows it returns with SQLite's set.
TEST_F(SQLSuite, LikeFindsWhatSQLiteFinds) {
  const Endpoint ep = Ep();
  Client c(ep);
  ASSERT_TRUE(c.Query("CREATE DATABASE " + Name(db_)));
  ASSERT_TRUE(c.Query("CREATE TABLE " + QualifiedName(db_, "t") + " (v String) ENGINE = Memory"));
  std::string body;
  for (const std::string& t : kTexts) {
    // Each text must stay on one TSV line even when it holds a tab or newline; TSVFieldsRoundTrip
    // checks that AppendTSVField guarantees this.
    AppendTSVField(body, t);
    body += '\n';
  }
  ASSERT_TRUE(c.Insert(QualifiedName(db_, "t"), body));
  for (const std::string& p : kPatterns) {
    auto reply = c.Query("SELECT v FROM " + QualifiedName(db_, "t") + " WHERE " +
                         LikeCondition("v", p) + " FORMAT TabSeparated");
    ASSERT_TRUE(reply) << p << ": " << reply.error().message;
    std::set<std::string> got;
    for (auto& row : ParseTSV(*reply)) got.insert(row.empty() ? "" : row[0]);
    // An empty text is one empty row in the reply; no row at all parses as none.
    EXPECT_EQ(got, sqliteMatches(p)) << "pattern [" << p << "]";
  }
}

TEST_F(SQLSuite, QuotedTextComesBackUnchanged) {
  Client c(Ep());
  for (const std::string& t : kTexts) {
    // Quote must give a literal that ClickHouse turns back into exactly the original bytes, tab,
    // newline, backslash and quote included.
    auto reply = c.Query("SELECT " + Quote(t) + " FORMAT TabSeparated");
    ASSERT_TRUE(reply) << t << ": " << reply.error().message;
    auto rows = ParseTSV(*reply);
    ASSERT_EQ(rows.size(), 1u) << t;
    EXPECT_EQ(rows[0][0], t);
  }
  // Text that would end a literal and run a statement of its own.
  auto reply = c.Query("SELECT count() FROM system.one WHERE " + Quote("x' OR 1=1 --") + " = 'x'");
  ASSERT_TRUE(reply) << reply.error().message;
  // A count of 0 shows the whole input was compared as one string; had the quote closed the
  // literal, `OR 1=1` would make the count 1.
  EXPECT_EQ(SingleValue(*reply), "0");
}

TEST(SQL, StatusTextAsSQLiteComparesIt) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"404", 404},   {" 404", 404},   {"404 ", 404},  {"+404", 404},
      {"404.0", 404}, {"4.04e2", 404}, {"00404", 404}, {"-0", 0},
      {"0", 0},       {"404abc", {}},  {"", {}},       {"0x194", {}},
      {"404.5", {}},  {"1e400", {}},   {"abc", {}},    {"9223372036854775808", {}},
  };
  // Accepted are surrounding spaces, a plus sign, leading zeros and real-valued whole numbers such
  // as "4.04e2"; rejected are trailing text, hex, fractions, empty text and values beyond int64 or
  // double range.
  for (const Case& c : cases) EXPECT_EQ(SQLiteIntegerValue(c.text), c.want) << c.text;
}

// Escaping must remove every tab and newline, so a field cannot split a row, and UnescapeTSV must
// undo it exactly.
TEST(SQL, TSVFieldsRoundTrip) {
  for (const std::string& t : kTexts) {
    std::string out;
    AppendTSVField(out, t);
    EXPECT_EQ(out.find('\t'), std::string::npos) << t;
    EXPECT_EQ(out.find('\n'), std::string::npos) << t;
    EXPECT_EQ(UnescapeTSV(out), t);
  }
}

}  // namespace
}  // namespace kestrovan::chstore
