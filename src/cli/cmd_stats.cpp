// stats: print one day's figures of the main database.
#include <cstdio>

#include "cli/commands.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, StatsSettings& s) {
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.Int64(&s.date, "date", s.date, "日期 YYYYMMDD（默认最新）");
}

std::optional<int> ParseStats(std::span<const std::string> args, StatsSettings& s) {
  FlagSet fs("stats");
  DeclareFlags(fs, s);
  if (auto status = ParseOrReport(fs, args)) return status;
  s.args = fs.Args();
  if (s.db.empty()) {
    std::fputs("需要 -db\n", stderr);
    return 2;
  }
  return std::nullopt;
}

// ---- The command ----

namespace {

int runStats(const StatsSettings& s) {
  std::fputs("stats: 尚未实现\n", stderr);
  return 1;
}

}  // namespace

int cmdStats(std::span<const std::string> args) {
  StatsSettings s;
  if (auto status = ParseStats(args, s)) return *status;
  return runStats(s);
}

}  // namespace kestrovan::cli
