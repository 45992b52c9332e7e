// replay: read whole log files once.
#include <cstdio>

#include "cli/commands.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, ReplaySettings& s) {
  fs.String(&s.site, "site", s.site, "站点名");
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.Bool(&s.detail, "detail", s.detail, "同时写明细库");
  fs.String(&s.detail_dir, "detail-dir", s.detail_dir, "明细库目录（默认与主库同目录）");
  fs.Float(&s.slow, "slow", s.slow, "慢请求阈值（秒）");
  fs.String(&s.mode, "mode", s.mode, "解析模式 auto|json|combined");
  fs.Int64(&s.mem_mb, "mem", s.mem_mb, "内存硬上限（MB，0=不限制）");
  fs.Bool(&s.route, "route", s.route, "按域名分流到不同站点（多站点采集时开启）");
  fs.Bool(&s.json, "json", s.json, "以 JSON 输出汇总（便于对账脚本比对）");
}

std::optional<int> ParseReplay(std::span<const std::string> args, ReplaySettings& s) {
  FlagSet fs("replay");
  DeclareFlags(fs, s);
  if (auto status = ParseOrReport(fs, args)) return status;
  s.files = fs.Args();
  if (s.db.empty() || s.files.empty()) {
    std::fputs("需要 -db 与至少一个日志文件\n", stderr);
    return 2;
  }
  return std::nullopt;
}

// ---- The command ----

namespace {

int runReplay(const ReplaySettings& s) {
  std::fputs("replay: 尚未实现\n", stderr);
  return 1;
}

}  // namespace

int cmdReplay(std::span<const std::string> args) {
  ReplaySettings s;
  if (auto status = ParseReplay(args, s)) return *status;
  return runReplay(s);
}

}  // namespace kestrovan::cli
