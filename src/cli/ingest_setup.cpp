/*
 * Turns the ingest commands' shared flags into a running agent. DeclareIngestFlags binds the flags
 * to an IngestSettings, and ParseIngestArgs parses and checks them. AgentConfig builds the agent's
 * configuration, NewAgent builds the agent, and InstallSpiderVerifier may then attach the DNS
 * verifier. The settings struct is the state they share. Parsing must come before AgentConfig,
 * because ParseIngestArgs turns detail on when a detail store is named. Notices from the agent and
 * from the ClickHouse writer both go through PrintNotice.
 */
#include "cli/ingest_setup.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "agent/retention.h"
#include "base/calendar.h"
#include "base/fs.h"
#include "chstore/endpoint.h"
#include "chstore/writer.h"
#include "spider/dns_verifier.h"
#include "spider/long_tail.h"

namespace kestrovan::cli {

// Each flag's default is the field's current value, so a command sets its own defaults in the
// struct before calling this; the -route help text is supplied by the caller.
void DeclareIngestFlags(FlagSet& fs, IngestSettings& s, std::string_view route_help) {
  fs.String(&s.site, "site", s.site, "站点名");
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.Bool(&s.detail, "detail", s.detail, "同时写明细库");
  fs.Float(&s.slow, "slow", s.slow, "慢请求阈值（秒）");
  fs.Bool(&s.route, "route", s.route, route_help);
  fs.Int(&s.keep_days, "keep-days", s.keep_days, "明细库保留天数（0 为不删除）");
  fs.Bool(&s.verify_spider, "verify-spider", s.verify_spider, "反查 DNS 核实蜘蛛，识别假蜘蛛");
  fs.String(&s.dns, "dns", s.dns, "核实蜘蛛用的 DNS 服务器 ip[:端口]（默认系统设置）");
  fs.String(&s.detail_store, "detail-store", s.detail_store,
            "明细存储：空为按天的 SQLite 文件，或 clickhouse://主机:端口/数据库（密码用环境变量 "
            "KESTROVAN_CLICKHOUSE_PASSWORD）");
  fs.String(&s.detail_spool, "detail-spool", s.detail_spool,
            "ClickHouse 明细暂存目录（默认主库旁的 <主库>.chspool）");
  fs.Int64(&s.detail_spool_mb, "detail-spool-mb", s.detail_spool_mb,
           "ClickHouse 明细暂存上限（MB）");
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
  // ParseOrReport has already printed the message and the summary, so its exit status (0 for help,
  // 2 for an error) is passed straight up.
  if (auto status = ParseOrReport(fs, args)) return status;
  rest = fs.Args();
  // -db is always required; file arguments are required only when files_required is set.
  if (s.db.empty() || (files_required && rest.empty())) {
    std::fputs(files_required ? "需要 -db 与至少一个日志文件\n" : "需要 -db\n", stderr);
    return 2;
  }
  if (s.keep_days < 0) {
    std::fputs("-keep-days 不能为负数\n", stderr);
    return 2;
  }
  // The endpoint is parsed here only to reject a bad URL early; clickHouseDetail parses the same
  // text again each time the store is opened.
  if (!s.detail_store.empty()) {
    if (auto ep = chstore::ParseEndpoint(s.detail_store); !ep) {
      fmt::print(stderr, "-detail-store: {}\n", ep.error().message);
      return 2;
    }
    // The spool limit is checked only when a ClickHouse store is named, since only that store is
    // given a spool.
    if (s.detail_spool_mb <= 0) {
      std::fputs("-detail-spool-mb 必须大于 0\n", stderr);
      return 2;
    }
    s.detail = true;  // naming a detail store asks for the rows
  }
  // The -dns check runs last, so a missing -db or a bad store is reported before it; an empty -dns
  // passes.
  return checkDNSFlag(s.dns);
}

void PrintNotice(std::string_view line) { fmt::print(stderr, "{}\n", line); }

namespace {

// The ClickHouse detail store of -detail-store, with its spool and the
// retention of -keep-days.
agent::DetailStoreFactory clickHouseDetail(const IngestSettings& s) {
  chstore::WriterOptions o;
  o.main_db_path = s.db;
  o.spool.dir = s.detail_spool;
  // Megabytes to bytes: shifting left by 20 multiplies by 1048576, so 512 becomes 536870912.
  o.spool.max_bytes = s.detail_spool_mb << 20;
  const int keep = s.keep_days;
  // The cutoff is worked out on every call from the current local date, so a long-running command
  // keeps moving its retention window; keep is copied because the lambda must not refer to s.
  o.cutoff = [keep] { return agent::RetentionCutoff(cal::LocalDate(std::time(nullptr)), keep); };
  o.say = [](const std::string& line) { PrintNotice(line); };
  // The factory holds its own copies of the URL and the options and ignores the main store passed
  // to it; each call opens a fresh writer from a fresh copy of the options.
  return [url = s.detail_store, o](store::Store&) -> Result<std::unique_ptr<store::DetailStore>> {
    chstore::WriterOptions opts = o;
    KV_ASSIGN(ep, chstore::ParseEndpoint(url));
    opts.endpoint = std::move(ep);
    KV_ASSIGN(w, chstore::Writer::Open(std::move(opts)));
    return std::unique_ptr<store::DetailStore>(std::move(w));
  };
}

}  // namespace

agent::Config AgentConfig(const IngestSettings& s) {
  agent::Config cfg;
  cfg.site_name = s.site;
  cfg.store_path = s.db;
  cfg.detail_dir = fs::DirOf(s.db);
  cfg.detail = s.detail;
  // Only a named -detail-store installs the ClickHouse factory; otherwise the detail rows go to
  // the per-day files in detail_dir.
  if (!s.detail_store.empty()) cfg.detail_store = clickHouseDetail(s);
  cfg.slow_time = s.slow;
  cfg.parse_mode = "auto";
  cfg.route_by_host = s.route;
  cfg.say = PrintNotice;
  return cfg;
}

void InstallSpiderVerifier(agent::Agent& agent, const IngestSettings& s) {
  if (!s.verify_spider) return;
  auto resolver = spider::NewDNSResolver(s.dns);
  // So -verify-spider with a resolver that cannot be made runs without verification rather than
  // failing.
  if (!resolver) return;  // checked with the flags
  agent.SetSpiderVerifier(std::make_shared<spider::DNSVerifier>(std::move(*resolver)));
}

std::unique_ptr<agent::Agent> NewAgent(agent::Config cfg) {
  // The crawler list's patterns compile in the background while the agent
  // opens its databases; the first user agent that needs them waits.
  (void)spider::LongTail::Builtin();
  auto a = agent::Agent::New(std::move(cfg));
  // The error is printed here, so callers only need to test for null.
  if (!a) {
    fmt::print(stderr, "初始化失败: {}\n", a.error().message);
    return nullptr;
  }
  return std::move(*a);
}

}  // namespace kestrovan::cli
