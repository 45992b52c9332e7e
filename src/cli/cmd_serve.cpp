// serve: the web interface and JSON API.
#include <cstdio>

#include "cli/commands.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, ServeSettings& s) {
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.String(&s.detail_dir, "detail-dir", s.detail_dir, "明细库目录（默认与主库同目录）");
  fs.String(&s.addr, "addr", s.addr, "监听地址（:8899 或 127.0.0.1:8899）");
}

std::optional<int> ParseServe(std::span<const std::string> args, ServeSettings& s) {
  FlagSet fs("serve");
  DeclareFlags(fs, s);
  if (auto status = ParseOrReport(fs, args)) return status;
  s.args = fs.Args();
  return std::nullopt;
}

// ---- The command ----

namespace {

int runServe(const ServeSettings& s) {
  std::fputs("serve: 尚未实现\n", stderr);
  return 1;
}

}  // namespace

int cmdServe(std::span<const std::string> args) {
  ServeSettings s;
  if (auto status = ParseServe(args, s)) return *status;
  return runServe(s);
}

}  // namespace kestrovan::cli
