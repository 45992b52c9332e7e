// Ingest commands given bad input: log files that cannot be read, database
// paths that cannot be used, database files that are not sound. Each run ends
// with the system's message and status 1, and what an earlier replay stored
// stays exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::ReadFile;
using testing::RunKestrovan;
using testing::TempDir;
using testing::WriteFile;

std::string nowLine(std::string_view path) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  return fmt::format("1.2.3.4 - - [{}] \"GET {} HTTP/1.1\" 200 100 \"-\" \"curl/8.0\"", when, path);
}

// Every row of every table, sorted, plus the integrity check's verdict: two
// equal fingerprints mean nothing stored has changed. Left out: when a site
// was last seen (every start registers its site) and SQLite's id counters.
std::string Fingerprint(const std::string& db) {
  auto d = store::Database::Open(db, {.create = false});
  if (!d) return "open: " + d.error().message;
  std::string out;
  auto ok = d->QueryValue("PRAGMA integrity_check");
  out += "integrity: ";
  out += ok && std::holds_alternative<std::string>(*ok) ? std::get<std::string>(*ok) : "?";
  out += "\n";
  auto tables = d->Prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  if (!tables) return "tables: " + tables.error().message;
  std::vector<std::string> names;
  while (true) {
    auto more = tables->Step();
    if (!more || !*more) break;
    names.emplace_back(tables->Text(0));
  }
  for (const auto& name : names) {
    if (name == "sqlite_sequence") continue;
    const std::string columns = name == "site" ? "id, name, alias, created_at" : "*";
    auto q = d->Prepare("SELECT " + columns + " FROM \"" + name + "\"");
    if (!q) return "select: " + q.error().message;
    std::vector<std::string> rows;
    while (true) {
      auto more = q->Step();
      if (!more || !*more) break;
      std::string row;
      for (int i = 0; i < q->ColumnCount(); ++i) (row += q->Text(i)) += '|';
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
    out += name + ":\n";
    for (const auto& r : rows) out += "  " + r + "\n";
  }
  return out;
}

int64_t Requests(const std::string& db) {
  auto d = store::Database::Open(db, {.create = false});
  if (!d) return -1;
  auto v = d->QueryValue("SELECT SUM(request) FROM metric_day");
  return v && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : -1;
}

class IngestFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.File("good.log");
    db_ = dir_.File("data/main.db");
    WriteFile(log_, nowLine("/a") + "\n" + nowLine("/b") + "\n" + nowLine("/c") + "\n");
    auto r = RunKestrovan({"replay", "-db", db_, "-detail", log_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(Requests(db_), 3);
    before_ = Fingerprint(db_);
    ASSERT_NE(before_.find("integrity: ok\n"), std::string::npos) << before_;
  }

  // Runs a command that must fail with status 1 and `message` on standard
  // error; afterwards the stored figures are unchanged.
  void ExpectFailure(const std::vector<std::string>& args, const std::string& message) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = RunKestrovan(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(Fingerprint(db_), before_);
  }

  TempDir dir_;
  std::string log_, db_, before_;
};

TEST_F(IngestFailures, LogFilesThatCannotBeRead) {
  const std::string missing = dir_.File("missing.log");
  ExpectFailure({"replay", "-db", db_, missing},
                "回放失败: open " + missing + ": No such file or directory\n");
  ExpectFailure({"replay", "-db", db_, "-detail", dir_.path()},
                "回放失败: read " + dir_.path() + ": Is a directory\n");
  // A gzip name on a file that is not gzip.
  const std::string fake = dir_.File("fake.log.gz");
  WriteFile(fake, "not gzip at all\n");
  ExpectFailure({"replay", "-db", db_, fake}, "回放失败: gzip " + fake);
}

// A bad file after a good one: nothing of the good one is stored, so the run
// can simply be repeated with the name corrected.
TEST_F(IngestFailures, BadFileAfterAGoodOneStoresNothing) {
  const std::string good = dir_.File("more.log");
  WriteFile(good, nowLine("/d") + "\n" + nowLine("/e") + "\n");
  const std::string missing = dir_.File("missing.log");
  const std::string fake = dir_.File("fake.log.gz");
  WriteFile(fake, "not gzip at all\n");
  const std::string empty_gz = dir_.File("empty.log.gz");
  WriteFile(empty_gz, "");
  ExpectFailure({"replay", "-db", db_, good, missing},
                "回放失败: open " + missing + ": No such file or directory\n");
  ExpectFailure({"replay", "-db", db_, good, dir_.path()},
                "回放失败: read " + dir_.path() + ": Is a directory\n");
  ExpectFailure({"replay", "-db", db_, good, fake}, "回放失败: gzip " + fake);
  ExpectFailure({"replay", "-db", db_, good, empty_gz}, "回放失败: gzip " + empty_gz);
  // A new database is not even created.
  const std::string fresh = dir_.File("fresh/main.db");
  auto r = RunKestrovan({"replay", "-db", fresh, good, missing});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(IngestFailures, UnreadableLogFile) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root: file permissions do not stop reading";
  const std::string locked = dir_.File("locked.log");
  WriteFile(locked, nowLine("/x") + "\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  ExpectFailure({"replay", "-db", db_, locked},
                "回放失败: open " + locked + ": Permission denied\n");
}

TEST_F(IngestFailures, DatabasePathsThatCannotBeUsed) {
  // Under a regular file: no directory can be made there, not even by root.
  const std::string under = log_ + "/main.db";
  ExpectFailure({"replay", "-db", under, log_},
                "初始化失败: mkdir " + log_ + ": Not a directory\n");
  ExpectFailure({"tail", "-db", under, "-offset", dir_.File("o.json"), log_},
                "初始化失败: mkdir " + log_ + ": Not a directory\n");
  ExpectFailure({"listen", "-db", under, "-sock", dir_.File("kv.sock")},
                "初始化失败: mkdir " + log_ + ": Not a directory\n");
  // A directory where the database file should be.
  ExpectFailure({"replay", "-db", dir_.File("data"), log_}, "初始化失败: ");
}

// A file that is not a database, and a database whose first page (the
// schema) is damaged: the commands stop at the start and leave the file as
// it was; the sound database is untouched.
TEST_F(IngestFailures, CorruptDatabaseFiles) {
  const std::string garbage = dir_.File("garbage.db");
  WriteFile(garbage, std::string(8192, 'x'));

  // A copy of the sound database with its schema page overwritten after the
  // 100-byte file header.
  const std::string damaged = dir_.File("damaged.db");
  std::filesystem::copy_file(db_, damaged);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    const std::string junk(400, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  for (const auto& [bad, message] :
       {std::pair<std::string, std::string>{garbage, "file is not a database"},
        {damaged, "malformed"}}) {
    const std::string bytes = ReadFile(bad);
    ExpectFailure({"replay", "-db", bad, log_}, "初始化失败: ");
    ExpectFailure({"replay", "-db", bad, log_}, message);
    ExpectFailure({"tail", "-db", bad, "-offset", dir_.File("o.json"), log_}, "初始化失败: ");
    ExpectFailure({"listen", "-db", bad, "-sock", dir_.File("kv.sock")}, "初始化失败: ");
    EXPECT_EQ(ReadFile(bad) == bytes, true) << bad << " was changed";
  }
}

// A database whose schema reads but one table's page is damaged: the replay
// reads its lines, the write of the figures fails, and the replay says so.
TEST_F(IngestFailures, DamagedTablePage) {
  const std::string damaged = dir_.File("damaged.db");
  std::filesystem::copy_file(db_, damaged);
  int64_t page = 0;
  {
    auto d = store::Database::Open(damaged, {.create = false});
    ASSERT_TRUE(d.has_value());
    auto v = d->QueryValue("SELECT rootpage FROM sqlite_master WHERE name = 'metric_day'");
    ASSERT_TRUE(v && std::holds_alternative<int64_t>(*v));
    page = std::get<int64_t>(*v);
    auto size = d->QueryValue("PRAGMA page_size");
    ASSERT_TRUE(size && std::holds_alternative<int64_t>(*size));
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * std::get<int64_t>(*size));
    const std::string junk(static_cast<size_t>(std::get<int64_t>(*size)), '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_GT(page, 1);
  ExpectFailure({"replay", "-db", damaged, log_}, "回放失败: database disk image is malformed\n");
}

}  // namespace
}  // namespace kestrovan::cli
