// tail: follow growing log files until stopped, remembering positions.
#include <cstdio>

#include "cli/commands.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, TailSettings& s) {
  fs.String(&s.site, "site", s.site, "站点名");
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.String(&s.offset, "offset", s.offset, "位点文件路径");
  fs.Bool(&s.detail, "detail", s.detail, "同时写明细库");
  fs.Float(&s.slow, "slow", s.slow, "慢请求阈值（秒）");
  fs.Bool(&s.route, "route", s.route, "按域名分流到不同站点");
}

std::optional<int> ParseTail(std::span<const std::string> args, TailSettings& s) {
  FlagSet fs("tail");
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

int runTail(const TailSettings& s) {
  std::fputs("tail: 尚未实现\n", stderr);
  return 1;
}

}  // namespace

int cmdTail(std::span<const std::string> args) {
  TailSettings s;
  if (auto status = ParseTail(args, s)) return *status;
  return runTail(s);
}

}  // namespace kestrovan::cli
