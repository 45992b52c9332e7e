// The commands on databases of other versions: one written by the executable
// of the time before versions were recorded (tests/store/data) keeps working
// and is upgraded in place; a newer one is refused by every command that
// opens it, with the words that say what to do.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/schema_version.h"
#include "store/sqlite.h"
#include "support/db_query.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::QueryInt;
using testing::ReadFile;
using testing::RunKestrovan;
using testing::TempDir;
using testing::WriteFile;

// Builds a database at `path` from the SQL script `name` in the source tree's tests/store/data; an
// ASSERT failing here returns only from this helper, so the calling test carries on after it.
void loadFixture(const std::string& path, const std::string& name) {
  auto db = store::Database::Open(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(db->Exec(ReadFile(std::string(KESTROVAN_SOURCE_DIR) + "/tests/store/data/" + name)));
}

// Two requests of 1 March 2024, 10:00 UTC, the fixture's day.
constexpr const char* kMarchLines =
    "9.9.9.1 - - [01/Mar/2024:10:00:00 +0000] \"GET /upgraded HTTP/1.1\" 200 10 \"-\" "
    "\"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0\"\n"
    "9.9.9.2 - - [01/Mar/2024:10:00:01 +0000] \"GET /upgraded HTTP/1.1\" 200 10 \"-\" "
    "\"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0\"\n";

// Checks that a fixture without a recorded version keeps working: stats prints the stored figure
// and records the current main schema version, then a replay adds to both the main figures and the
// detail file and records the detail schema version there.
TEST(SchemaUpgradeCommand, DatabaseFromBeforeVersionsKeepsItsFiguresAndTakesMore) {
  TempDir dir;
  const std::string db = dir.File("kestrovan.db");
  loadFixture(db, "main_before_versions.sql");
  loadFixture(dir.File("detail-20240301.db"), "detail_before_versions.sql");
  const std::string day = "SELECT request FROM metric_day WHERE date = 20240301";
  // Read before any command runs, so the figures the commands show and add can be compared against
  // the fixture's own.
  const int64_t before = QueryInt(db, day);
  const int64_t detail_before =
      QueryInt(dir.File("detail-20240301.db"), "SELECT COUNT(*) FROM detail_access");
  ASSERT_GT(before, 0);

  auto r = RunKestrovan({"stats", "-db", db, "-date", "20240301"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("www.example.com"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::to_string(before)), std::string::npos) << r.out;
  // The stats run alone is enough to write the current version into the main file.
  EXPECT_EQ(QueryInt(db, "PRAGMA user_version"), store::MainSchema().Version());

  WriteFile(dir.File("more.log"), kMarchLines);
  // TZ=UTC makes the day the command assigns to the 10:00 +0000 lines independent of the host's
  // zone, so both land on 20240301 and in detail-20240301.db.
  r = RunKestrovan(
      {"replay", "-detail", "-site", "www.example.com", "-db", db, dir.File("more.log")},
      {"TZ=UTC"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each of the two lines adds one request; if the fixture held 5 that day, 7 must follow.
  EXPECT_EQ(QueryInt(db, day), before + 2);
  EXPECT_EQ(QueryInt(dir.File("detail-20240301.db"), "SELECT COUNT(*) FROM detail_access"),
            detail_before + 2);
  EXPECT_EQ(QueryInt(dir.File("detail-20240301.db"), "PRAGMA user_version"),
            store::DetailSchema().Version());
}

TEST(SchemaUpgradeCommand, NewerDatabaseIsRefusedByEveryCommand) {
  TempDir dir;
  const std::string db = dir.File("kestrovan.db");
  // One past the version this build writes, so every command meets a file from a later schema.
  const int newer = store::MainSchema().Version() + 1;
  {
    auto d = store::Database::Open(db);
    ASSERT_TRUE(d);
    // The current schema is created first, so the recorded version is the only thing that differs.
    ASSERT_TRUE(d->Exec(std::string(store::MainSchema().sql)));
    ASSERT_TRUE(d->Exec(fmt::format("PRAGMA user_version = {}", newer)));
  }
  WriteFile(dir.File("a.log"), kMarchLines);
  const std::string want = fmt::format("数据库版本较新（{}），请升级 kestrovan", newer);
  const std::vector<std::vector<std::string>> commands = {
      {"replay", "-db", db, dir.File("a.log")},
      {"tail", "-db", db, "-offset", dir.File("offsets.json"), dir.File("a.log")},
      {"listen", "-db", db, "-sock", dir.File("k.sock")},
      {"stats", "-db", db},
      {"serve", "-db", db, "-addr", "127.0.0.1:0"},
  };
  // Taken before any command runs and compared after all of them, to show that no command writes
  // to a refused file.
  const std::string bytes = ReadFile(db);
  for (const auto& args : commands) {
    auto r = RunKestrovan(args);
    // Exit code 1, not the 2 that the usage errors in these tests give.
    EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(want), std::string::npos) << args[0] << ": " << r.err;
  }
  EXPECT_TRUE(ReadFile(db) == bytes) << "the newer file was changed";
}

}  // namespace
}  // namespace kestrovan::cli
