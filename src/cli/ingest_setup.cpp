#include "cli/ingest_setup.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/fs.h"

namespace kestrovan::cli {

void DeclareIngestFlags(FlagSet& fs, IngestSettings& s, std::string_view route_help) {
  fs.String(&s.site, "site", s.site, "站点名");
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.Bool(&s.detail, "detail", s.detail, "同时写明细库");
  fs.Float(&s.slow, "slow", s.slow, "慢请求阈值（秒）");
  fs.Bool(&s.route, "route", s.route, route_help);
  fs.Int(&s.keep_days, "keep-days", s.keep_days, "明细库保留天数（0 为不删除）");
}

void PrintNotice(std::string_view line) { fmt::print(stderr, "{}\n", line); }

agent::Config AgentConfig(const IngestSettings& s) {
  agent::Config cfg;
  cfg.site_name = s.site;
  cfg.store_path = s.db;
  cfg.detail_dir = fs::DirOf(s.db);
  cfg.detail = s.detail;
  cfg.slow_time = s.slow;
  cfg.parse_mode = "auto";
  cfg.route_by_host = s.route;
  cfg.say = PrintNotice;
  return cfg;
}

std::unique_ptr<agent::Agent> NewAgent(agent::Config cfg) {
  auto a = agent::Agent::New(std::move(cfg));
  if (!a) {
    fmt::print(stderr, "初始化失败: {}\n", a.error().message);
    return nullptr;
  }
  return std::move(*a);
}

}  // namespace kestrovan::cli
