/*
 * Dispatches one command line: the first argument picks a command function, which gets the
 * remaining arguments and whose exit status is returned unchanged. An empty line or an unknown
 * word prints the usage summary to standard error and ends with status 2.
 */
#include <cstdio>
#include <span>

#include "cli/cli.h"
#include "cli/commands.h"

namespace kestrovan::cli {
namespace {

void PrintUsage() {
  std::fprintf(stderr,
               "Kestrovan 采集器 %s\n"
               "\n"
               "  replay  -site 站点名 -db 主库 [-detail] [-detail-dir 目录] [-slow 1.0] [-mode "
               "auto|json|combined] <日志文件...>\n"
               "  listen  -site 站点名 -db 主库 -sock /tmp/kestrovan.sock\n"
               "  tail    -site 站点名 -db 主库 -offset offsets.json [-detail] <日志文件...>\n"
               "  serve   -db 主库 [-addr :8899] [-detail-dir 目录] [-sock /tmp/kestrovan.sock]   "
               "# 启动 Web 界面与 API\n"
               "  stats   -db 主库 [-date YYYYMMDD]\n"
               "  backup  -db 主库 -o 备份目录 [-detail] [-from YYYYMMDD] [-to YYYYMMDD]\n"
               "  version\n",
               kVersion);
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage();
    return 2;
  }
  const std::string& cmd = args[0];
  // The span views the caller's vector, so the vector must outlive the command call. For a
  // one-word line the span is empty.
  const std::span<const std::string> rest(args.begin() + 1, args.end());
  if (cmd == "replay") return cmdReplay(rest);
  if (cmd == "listen") return cmdListen(rest);
  if (cmd == "tail") return cmdTail(rest);
  if (cmd == "serve") return cmdServe(rest);
  if (cmd == "stats") return cmdStats(rest);
  if (cmd == "backup") return cmdBackup(rest);
  // The version goes to standard output with status 0, while the usage summary goes to standard
  // error with status 2.
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::printf("kestrovan %s\n", kVersion);
    return 0;
  }
  PrintUsage();
  return 2;
}

}  // namespace kestrovan::cli
