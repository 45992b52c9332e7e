#include "cli/ingest_setup.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/fs.h"
#include "spider/dns_verifier.h"
#include "spider/long_tail.h"

namespace kestrovan::cli {

void DeclareIngestFlags(FlagSet& fs, IngestSettings& s, std::string_view route_help) {
  fs.String(&s.site, "site", s.site, "站点名");
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.Bool(&s.detail, "detail", s.detail, "同时写明细库");
  fs.Float(&s.slow, "slow", s.slow, "慢请求阈值（秒）");
  fs.Bool(&s.route, "route", s.route, route_help);
  fs.Int(&s.keep_days, "keep-days", s.keep_days, "明细库保留天数（0 为不删除）");
  fs.Bool(&s.verify_spider, "verify-spider", s.verify_spider, "反查 DNS 核实蜘蛛，识别假蜘蛛");
  fs.String(&s.dns, "dns", s.dns, "核实蜘蛛用的 DNS 服务器 ip[:端口]（默认系统设置）");
}

namespace {

// Prints the usage error of a -dns value ("ip[:port]", IPv4) and returns 2,
// or nothing when it is empty or valid.
std::optional<int> checkDNSFlag(const std::string& dns) {
  if (dns.empty()) return std::nullopt;
  if (auto a = spider::ParseDNSServer(dns); !a) {
    fmt::print(stderr, "-dns: {}\n", a.error().message);
    return 2;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseIngestArgs(FlagSet& fs, std::span<const std::string> args,
                                   IngestSettings& s, std::vector<std::string>& rest,
                                   bool files_required) {
  if (auto status = ParseOrReport(fs, args)) return status;
  rest = fs.Args();
  if (s.db.empty() || (files_required && rest.empty())) {
    std::fputs(files_required ? "需要 -db 与至少一个日志文件\n" : "需要 -db\n", stderr);
    return 2;
  }
  if (s.keep_days < 0) {
    std::fputs("-keep-days 不能为负数\n", stderr);
    return 2;
  }
  return checkDNSFlag(s.dns);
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

void InstallSpiderVerifier(agent::Agent& agent, const IngestSettings& s) {
  if (!s.verify_spider) return;
  auto resolver = spider::NewDNSResolver(s.dns);
  if (!resolver) return;  // checked with the flags
  agent.SetSpiderVerifier(std::make_shared<spider::DNSVerifier>(std::move(*resolver)));
}

std::unique_ptr<agent::Agent> NewAgent(agent::Config cfg) {
  // The crawler list's patterns compile in the background while the agent
  // opens its databases; the first user agent that needs them waits.
  (void)spider::LongTail::Builtin();
  auto a = agent::Agent::New(std::move(cfg));
  if (!a) {
    fmt::print(stderr, "初始化失败: {}\n", a.error().message);
    return nullptr;
  }
  return std::move(*a);
}

}  // namespace kestrovan::cli
