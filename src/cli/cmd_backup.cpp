// backup: a consistent copy of the main database, and of the detail files of
// a chosen span of days, into a directory, while the ingest commands and the
// server go on writing and reading (store/backup.h).
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/retention.h"
#include "base/calendar.h"
#include "base/fs.h"
#include "cli/commands.h"
#include "store/backup.h"
#include "store/store.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, BackupSettings& s) {
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.String(&s.out, "o", s.out, "备份目录（不存在时创建）");
  fs.String(&s.detail_dir, "detail-dir", s.detail_dir, "明细库目录（默认与主库同目录）");
  fs.Bool(&s.detail, "detail", s.detail, "同时备份明细库（全部日期，或 -from/-to 之间）");
  fs.Int64(&s.from, "from", s.from, "明细库起始日期 YYYYMMDD（含）");
  fs.Int64(&s.to, "to", s.to, "明细库截止日期 YYYYMMDD（含）");
}

namespace {

bool validDate(int64_t d) {
  if (d < 10000101 || d > 99991231) return false;
  const int m = static_cast<int>(d / 100 % 100);
  const int day = static_cast<int>(d % 100);
  return m >= 1 && m <= 12 && day >= 1 && day <= cal::DaysInMonth(d / 10000, m);
}

}  // namespace

std::optional<int> ParseBackup(std::span<const std::string> args, BackupSettings& s) {
  FlagSet fs("backup");
  DeclareFlags(fs, s);
  if (auto status = ParseOrReport(fs, args)) return status;
  s.args = fs.Args();
  const char* usage = nullptr;
  if (s.db.empty()) {
    usage = "需要 -db\n";
  } else if (s.out.empty()) {
    usage = "需要 -o\n";
  } else if ((fs.IsSet("from") && !validDate(s.from)) || (fs.IsSet("to") && !validDate(s.to))) {
    usage = "-from 与 -to 应为 YYYYMMDD 格式的日期\n";
  } else if (fs.IsSet("from") && fs.IsSet("to") && s.from > s.to) {
    usage = "-from 不能晚于 -to\n";
  }
  if (usage != nullptr) {
    std::fputs(usage, stderr);
    return 2;
  }
  // A span asks for detail files.
  if (fs.IsSet("from") || fs.IsSet("to")) s.detail = true;
  return std::nullopt;
}

// ---- The command ----

namespace {

// The days of the detail files in `dir` within [from, to] (0: open end),
// oldest first. A missing directory has none.
Result<std::vector<int>> detailDays(const std::string& dir, int64_t from, int64_t to) {
  std::vector<int> days;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return days;
    return Fail(ErrnoError("读取目录 " + dir, errno));
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const int date = agent::DetailFileDate(name);
    // The database file itself; its -wal and -shm are part of what the copy reads.
    if (date == 0 || !name.ends_with(".db")) continue;
    if ((from != 0 && date < from) || (to != 0 && date > to)) continue;
    days.push_back(date);
  }
  ::closedir(d);
  std::sort(days.begin(), days.end());
  return days;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int runBackup(const BackupSettings& s) {
  const std::string detail_dir = s.detail_dir.empty() ? fs::DirOf(s.db) : s.detail_dir;
  if (auto made = fs::MakeDirs(s.out, 0750); !made) {
    fmt::print(stderr, "备份失败: {}\n", made.error().message);
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> files;  // source, destination
  files.emplace_back(s.db, fs::Join(s.out, baseName(s.db)));
  if (s.detail) {
    auto days = detailDays(detail_dir, s.from, s.to);
    if (!days) {
      fmt::print(stderr, "备份失败: {}\n", days.error().message);
      return 1;
    }
    for (int day : *days) {
      const std::string src = store::Store::DetailPath(detail_dir, day);
      files.emplace_back(src, fs::Join(s.out, baseName(src)));
    }
  }
  int64_t total = 0;
  for (const auto& [src, dest] : files) {
    auto copy = store::BackupDatabase(src, dest);
    if (!copy) {
      fmt::print(stderr, "备份 {} 失败: {}\n", src, copy.error().message);
      return 1;
    }
    total += copy->bytes;
    fmt::print("已备份 {} → {}（{} 字节）\n", src, dest, copy->bytes);
  }
  fmt::print("备份完成：{} 个文件，共 {} 字节，位于 {}\n", files.size(), total, s.out);
  return 0;
}

}  // namespace

int cmdBackup(std::span<const std::string> args) {
  BackupSettings s;
  if (auto status = ParseBackup(args, s)) return *status;
  return runBackup(s);
}

}  // namespace kestrovan::cli
