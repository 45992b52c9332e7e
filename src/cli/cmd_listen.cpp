// listen: receive log lines on a unix datagram socket until stopped.
#include <cstdio>

#include "cli/commands.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, ListenSettings& s) {
  fs.String(&s.site, "site", s.site, "站点名");
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.String(&s.sock, "sock", s.sock, "Unix socket 路径");
  fs.Bool(&s.detail, "detail", s.detail, "同时写明细库");
  fs.Float(&s.slow, "slow", s.slow, "慢请求阈值（秒）");
  fs.Bool(&s.route, "route", s.route, "按域名分流到不同站点");
  fs.Int64(&s.mem_mb, "mem", s.mem_mb, "内存硬上限（MB）");
}

std::optional<int> ParseListen(std::span<const std::string> args, ListenSettings& s) {
  FlagSet fs("listen");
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

int runListen(const ListenSettings& s) {
  std::fputs("listen: 尚未实现\n", stderr);
  return 1;
}

}  // namespace

int cmdListen(std::span<const std::string> args) {
  ListenSettings s;
  if (auto status = ParseListen(args, s)) return *status;
  return runListen(s);
}

}  // namespace kestrovan::cli
