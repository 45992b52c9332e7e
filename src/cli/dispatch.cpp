#include <cstdio>

#include "cli/cli.h"

namespace kestrovan::cli {
namespace {

void PrintUsage() {
  std::fprintf(stderr,
               "Kestrovan 采集器 %s\n"
               "\n"
               "  replay  -site 站点名 -db 主库 [-detail] [-detail-dir 目录] [-slow 1.0] [-mode auto|json|combined] <日志文件...>\n"
               "  listen  -site 站点名 -db 主库 -sock /tmp/kestrovan.sock\n"
               "  tail    -site 站点名 -db 主库 -offset offsets.json [-detail] <日志文件...>\n"
               "  serve   -db 主库 [-addr :8899] [-detail-dir 目录] [-sock /tmp/kestrovan.sock]   # 启动 Web 界面与 API\n"
               "  stats   -db 主库 [-date YYYYMMDD]\n"
               "  version\n",
               kVersion);
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  const std::string cmd = args.empty() ? "" : args[0];
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::printf("kestrovan %s\n", kVersion);
    return 0;
  }
  PrintUsage();
  return 2;
}

}  // namespace kestrovan::cli
