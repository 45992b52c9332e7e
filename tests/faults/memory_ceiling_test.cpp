// The memory ceiling (-mem) under a log whose state outgrows it.
//
// Over the ceiling the agent stores what is pending, closes the previous day
// it keeps open for late lines, forgets its dictionary caches (they refill
// from the database on demand, with the same ids) and hands freed memory back
// to the system; it never drops counts. The log here spans 12 days, every
// line with its own long path and its own address: the dictionaries grow
// with every day while the aggregators hold one day (two for a while after
// midnight), so without a ceiling the process ends far above the ceiling set
// here.
//
// What a ceiling may change: when a stored figure is written, not what it is.
// Extra flushes split the same increments over more transactions (sums are
// the same), and the values a snapshot carries whole (day totals, unique
// counts, peaks) are taken from the same in-memory state, only more often.
// So every table must be equal to a run without a ceiling, but for the
// write times (metric_day.updated_at, site.created_at/updated_at), the
// process's own monitoring rows (agent_run), which record when and how much
// memory, not traffic, and the numbering of dictionary strings: ids follow
// the order in which strings are first written, and more frequent writes
// change that order (compared through their texts, rows are equal).
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "faults/fault_support.h"
#include "store/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

using testing::ChildProcess;
using testing::StartKestrovan;
using testing::TempDir;

// The peak resident memory of a running process (VmHWM), in KiB; 0 once it
// has gone.
int64_t peakKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  int64_t value = 0;
  while (in >> key) {
    if (key == "VmHWM:" && in >> value) return value;
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

struct ReplayRun {
  int exit_code = -1;
  int64_t peak_kib = 0;
  std::string err;
};

// Replays `log` into `db` with the given -mem, watching the process's peak
// memory until it ends.
ReplayRun replay(const std::string& log, const std::string& db, int mem_mb) {
  ReplayRun run;
  auto p = StartKestrovan({"replay", "-db", db, "-mem", std::to_string(mem_mb), log}, {kZoneEnv});
  if (!p) return run;
  for (int64_t kib; (kib = peakKiB(p->pid())) > 0;) {
    run.peak_kib = std::max(run.peak_kib, kib);
    // A pause of 5 ms that ends early when the process does (its status
    // then has no memory figures left).
    (void)p->WaitForOutput("\x01", std::chrono::milliseconds(5));
  }
  const auto r = p->Wait();
  run.exit_code = r.exit_code;
  run.err = r.err;
  return run;
}

// The columns of `table` that hold figures, as expressions over the table
// `t` of the schema named by "{0}": write times left out, a dictionary id
// replaced by its text (ids are numbered in the order strings are first
// stored, which follows the order of the writes), a dictionary's own id left
// out for the same reason.
std::vector<std::string> figureColumns(store::Database& db, const std::string& table) {
  static const std::pair<std::string_view, std::string_view> kDicts[] = {
      {"uri_id", "dict_uri"},
      {"ip_id", "dict_ip"},
      {"ua_id", "dict_ua"},
      {"referer_id", "dict_referer"},
      {"method_id", "dict_method"}};
  std::vector<std::string> cols;
  auto q = db.Prepare("SELECT name FROM pragma_table_info(?)");
  if (!q || !q->Bind(table)) return cols;
  for (auto more = q->Step(); more && *more; more = q->Step()) {
    std::string c(q->Text(0));
    if (c == "updated_at" || c == "created_at") continue;
    if (table.starts_with("dict_") && c == "id") continue;
    std::string expr = "t." + c;
    for (const auto& [suffix, dict] : kDicts) {
      if (c.ends_with(suffix))
        expr = fmt::format("(SELECT val FROM {{0}}.{} WHERE id = t.{})", dict, c);
    }
    cols.push_back(expr);
  }
  return cols;
}

int64_t count(store::Database& db, const std::string& sql) {
  auto v = db.QueryValue(sql);
  return v && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : -1;
}

TEST(MemoryCeiling, ResidentMemoryStaysNearTheCeilingAndTheFiguresAreTheSame) {
  TempDir dir;
  const std::string log = dir.File("access.log");
  {
    constexpr int kDays = 12, kPerDay = 10000;
    std::tm first{};
    first.tm_year = 2026 - 1900;
    first.tm_mon = 2;
    first.tm_mday = 1;
    const std::time_t start = ::timegm(&first) - 8 * 3600;  // local midnight at +0800
    const std::string pad(500, 'p');
    std::string text;
    for (int64_t i = 0; i < kDays * kPerDay; ++i) {
      const std::time_t t = start + i / kPerDay * 86400 + i % kPerDay * 8;
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      tm.tm_hour += 8;
      ::timegm(&tm);  // normalises the shifted fields
      char when[40];
      std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0800", &tm);
      text += fmt::format(
          "10.{}.{}.{} - - [{}] \"GET /item/{}/{} HTTP/1.1\" {} 512 \"-\" \"Mozilla/5.0 (X11; "
          "Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\"\n",
          i >> 16 & 255, i >> 8 & 255, i & 255, when, i, pad, i % 10 == 0 ? 404 : 200);
    }
    testing::WriteFile(log, text);
  }

  const std::string free_db = dir.File("free/main.db");
  const std::string capped_db = dir.File("capped/main.db");
  std::filesystem::create_directories(dir.File("free"));
  std::filesystem::create_directories(dir.File("capped"));
  const ReplayRun uncapped = replay(log, free_db, 0);
  ASSERT_EQ(uncapped.exit_code, 0) << uncapped.err;
  constexpr int kCeilingMiB = 64;
  const ReplayRun capped = replay(log, capped_db, kCeilingMiB);
  ASSERT_EQ(capped.exit_code, 0) << capped.err;
  std::printf("peak resident memory: %lld MiB without a ceiling, %lld MiB with -mem %d\n",
              static_cast<long long>(uncapped.peak_kib / 1024),
              static_cast<long long>(capped.peak_kib / 1024), kCeilingMiB);
  // The log outgrows the ceiling twice over...
  EXPECT_GT(uncapped.peak_kib, 2 * kCeilingMiB * 1024);
  // ... and the ceiling holds, give or take what the lines between two looks
  // at the memory (one every 16,384 lines, here some 12 MiB of new
  // dictionary strings) add, and the previous day, which the agent keeps
  // open for late lines after midnight when under the ceiling at the day
  // change, until the next look finds the process over it (here some 15 MiB
  // of one day's tables).
  EXPECT_LT(capped.peak_kib, kCeilingMiB * 1024 * 2);

  auto db = store::Database::Open(capped_db);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(fmt::format("ATTACH DATABASE '{}' AS free", free_db)));
  std::vector<std::string> tables;
  {
    auto q = db->Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name <> 'agent_run' ORDER BY name");
    ASSERT_TRUE(q);
    for (auto more = q->Step(); more && *more; more = q->Step()) tables.emplace_back(q->Text(0));
  }
  ASSERT_GT(tables.size(), 15u);
  for (const std::string& t : tables) {
    const auto cols = figureColumns(*db, t);
    ASSERT_FALSE(cols.empty()) << t;
    const std::string list = fmt::format("{}", fmt::join(cols, ", "));
    const std::string capped_rows = fmt::format(fmt::runtime(list), "main");
    const std::string uncapped_rows = fmt::format(fmt::runtime(list), "free");
    const int64_t rows = count(*db, fmt::format("SELECT COUNT(*) FROM main.{}", t));
    EXPECT_EQ(rows, count(*db, fmt::format("SELECT COUNT(*) FROM free.{}", t))) << t;
    EXPECT_EQ(count(*db, fmt::format("SELECT COUNT(*) FROM (SELECT {} FROM main.{} t EXCEPT "
                                     "SELECT {} FROM free.{} t)",
                                     capped_rows, t, uncapped_rows, t)),
              0)
        << t;
    std::printf("%-16s %lld rows, same\n", t.c_str(), static_cast<long long>(rows));
  }
  EXPECT_GT(count(*db, "SELECT SUM(request) FROM metric_day"), 0);
}

}  // namespace
}  // namespace kestrovan::faults
