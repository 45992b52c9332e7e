/*
 * Runs the kestrovan binary as a child process and checks its command dispatch: an unknown or
 * missing command prints the usage text with exit code 2, the version spellings print the version
 * with exit code 0, and flag errors or help requests print one message line followed by that
 * command's option summary. Every error and help case leaves standard output empty and writes only
 * to standard error. The Parse functions are also called directly to check which settings fields
 * keep their defaults and which take flag values, and which arguments count as files.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace kestrovan::cli {
namespace {

using testing::RunKestrovan;

// The whole usage text is compared byte for byte, so any change to it in the program must be made
// here too.
const char kUsage[] =
    "Kestrovan 采集器 0.1.0-m3\n"
    "\n"
    "  replay  -site 站点名 -db 主库 [-detail] [-detail-dir 目录] [-slow 1.0] [-mode "
    "auto|json|combined] <日志文件...>\n"
    "  listen  -site 站点名 -db 主库 -sock /tmp/kestrovan.sock\n"
    "  tail    -site 站点名 -db 主库 -offset offsets.json [-detail] <日志文件...>\n"
    "  serve   -db 主库 [-addr :8899] [-detail-dir 目录] [-sock /tmp/kestrovan.sock]   "
    "# 启动 Web 界面与 API\n"
    "  stats   -db 主库 [-date YYYYMMDD]\n"
    "  backup  -db 主库 -o 备份目录 [-detail] [-from YYYYMMDD] [-to YYYYMMDD]\n"
    "  version\n";

TEST(Dispatch, UsageAndVersion) {
  // Matching is exact: a help word, a wrong-case name, an empty argument or a near miss such as
  // "versions" all give the usage text, never a command.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"help"}, {"-h"}, {"Replay"}, {""}, {"versions"}}) {
    auto r = RunKestrovan(args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
  // All three spellings of the version request print to standard output and exit 0, unlike help,
  // which goes to standard error.
  for (const char* v : {"version", "-v", "--version"}) {
    auto r = RunKestrovan({v});
    EXPECT_EQ(r.exit_code, 0) << v;
    EXPECT_EQ(r.out, "kestrovan 0.1.0-m3\n") << v;
    EXPECT_EQ(r.err, "") << v;
  }
}

TEST(Dispatch, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // Only the first line of standard error is compared, so the summary that follows may change
    // without affecting this field.
    std::string first_line;  // of standard error
    std::string summary_head;
  } cases[] = {
      {{"replay", "-x"}, 2, "flag provided but not defined: -x", "Usage of replay:"},
      {{"serve", "-sock", "/tmp/x.sock"},
       2,
       "flag provided but not defined: -sock",
       "Usage of serve:"},
      {{"stats", "-db"}, 2, "flag needs an argument: -db", "Usage of stats:"},
      {{"listen", "-slow", "abc"},
       2,
       "invalid value \"abc\" for flag -slow: parse error",
       "Usage of listen:"},
      {{"tail", "-detail=maybe"},
       2,
       "invalid boolean value \"maybe\" for -detail: parse error",
       "Usage of tail:"},
      {{"replay", "-h"}, 0, "Usage of replay:", "Usage of replay:"},
      {{"serve", "-help"}, 0, "Usage of serve:", "Usage of serve:"},
      {{"stats", "--help"}, 0, "Usage of stats:", "Usage of stats:"},
  };
  for (const auto& c : cases) {
    auto r = RunKestrovan(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.code) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << label;
    // The summary is found by its heading followed by an indented flag line, which shows at least
    // one option is listed.
    EXPECT_NE(r.err.find(c.summary_head + "\n  -"), std::string::npos) << label << r.err;
  }
}

// Options are listed in name order, and defaults differ per command: -detail is off for replay but
// on for listen and tail, and -keep-days shows 30 for listen and tail but no default for replay.
TEST(Dispatch, Summaries) {
  auto r = RunKestrovan({"replay", "-h"});
  EXPECT_EQ(r.err,
            "Usage of replay:\n"
            "  -db string\n    \t主库路径\n"
            "  -detail\n    \t同时写明细库\n"
            "  -detail-dir string\n    \t明细库目录（默认与主库同目录）\n"
            "  -detail-spool string\n    \tClickHouse 明细暂存目录（默认主库旁的 <主库>.chspool）\n"
            "  -detail-spool-mb int\n    \tClickHouse 明细暂存上限（MB） (default 1024)\n"
            "  -detail-store string\n    \t明细存储：空为按天的 SQLite 文件，或 "
            "clickhouse://主机:端口/数据库（密码用环境变量 "
            "KESTROVAN_CLICKHOUSE_PASSWORD）\n"
            "  -dns string\n    \t核实蜘蛛用的 DNS 服务器 ip[:端口]（默认系统设置）\n"
            "  -json\n    \t以 JSON 输出汇总（便于对账脚本比对）\n"
            "  -keep-days int\n    \t明细库保留天数（0 为不删除）\n"
            "  -mem int\n    \t内存硬上限（MB，0=不限制） (default 256)\n"
            "  -mode string\n    \t解析模式 auto|json|combined (default \"auto\")\n"
            "  -route\n    \t按域名分流到不同站点（多站点采集时开启）\n"
            "  -site string\n    \t站点名 (default \"default\")\n"
            "  -slow float\n    \t慢请求阈值（秒） (default 1)\n"
            "  -verify-spider\n    \t反查 DNS 核实蜘蛛，识别假蜘蛛\n");
  r = RunKestrovan({"listen", "-h"});
  EXPECT_EQ(r.err,
            "Usage of listen:\n"
            "  -allow string\n    \t允许发送的网段 CIDR（逗号分隔），其余丢弃并计数\n"
            "  -db string\n    \t主库路径\n"
            "  -detail\n    \t同时写明细库 (default true)\n"
            "  -detail-spool string\n    \tClickHouse 明细暂存目录（默认主库旁的 <主库>.chspool）\n"
            "  -detail-spool-mb int\n    \tClickHouse 明细暂存上限（MB） (default 1024)\n"
            "  -detail-store string\n    \t明细存储：空为按天的 SQLite 文件，或 "
            "clickhouse://主机:端口/数据库（密码用环境变量 "
            "KESTROVAN_CLICKHOUSE_PASSWORD）\n"
            "  -dns string\n    \t核实蜘蛛用的 DNS 服务器 ip[:端口]（默认系统设置）\n"
            "  -keep-days int\n    \t明细库保留天数（0 为不删除） (default 30)\n"
            "  -mem int\n    \t内存硬上限（MB） (default 256)\n"
            "  -route\n    \t按域名分流到不同站点 (default true)\n"
            "  -site string\n    \t站点名 (default \"default\")\n"
            "  -slow float\n    \t慢请求阈值（秒） (default 1)\n"
            "  -sock string\n    \tUnix socket 路径 (default \"/tmp/kestrovan.sock\")\n"
            "  -tcp string\n    \t接收 syslog 的 TCP 地址 HOST:PORT（给出 -tls-cert 而无 -tls 时为 "
            "TLS）\n"
            "  -tls string\n    \t接收 syslog 的 TLS 地址 HOST:PORT（与明文 -tcp 并用时）\n"
            "  -tls-ca string\n    \t要求客户端证书，由此 CA（PEM）签发\n"
            "  -tls-cert string\n    \tTLS 证书（PEM）\n"
            "  -tls-key string\n    \tTLS 私钥（PEM）\n"
            "  -udp string\n    \t接收 syslog 的 UDP 地址 HOST:PORT（逗号分隔可多个）\n"
            "  -verify-spider\n    \t反查 DNS 核实蜘蛛，识别假蜘蛛 (default true)\n");

  r = RunKestrovan({"tail", "-h"});
  EXPECT_EQ(r.err,
            "Usage of tail:\n"
            "  -db string\n    \t主库路径\n"
            "  -detail\n    \t同时写明细库 (default true)\n"
            "  -detail-spool string\n    \tClickHouse 明细暂存目录（默认主库旁的 <主库>.chspool）\n"
            "  -detail-spool-mb int\n    \tClickHouse 明细暂存上限（MB） (default 1024)\n"
            "  -detail-store string\n    \t明细存储：空为按天的 SQLite 文件，或 "
            "clickhouse://主机:端口/数据库（密码用环境变量 "
            "KESTROVAN_CLICKHOUSE_PASSWORD）\n"
            "  -dns string\n    \t核实蜘蛛用的 DNS 服务器 ip[:端口]（默认系统设置）\n"
            "  -keep-days int\n    \t明细库保留天数（0 为不删除） (default 30)\n"
            "  -offset string\n    \t位点文件路径\n"
            "  -route\n    \t按域名分流到不同站点 (default true)\n"
            "  -site string\n    \t站点名 (default \"default\")\n"
            "  -slow float\n    \t慢请求阈值（秒） (default 1)\n"
            "  -verify-spider\n    \t反查 DNS 核实蜘蛛，识别假蜘蛛 (default true)\n");
  // Serve's summary lists only its own flags, so the ClickHouse spool options shared by replay,
  // listen and tail do not appear.
  r = RunKestrovan({"serve", "-h"});
  EXPECT_EQ(r.err,
            "Usage of serve:\n"
            "  -addr string\n    \t监听地址（:8899 或 127.0.0.1:8899） (default \"0.0.0.0:8899\")\n"
            "  -db string\n    \t主库路径 (default \"/var/lib/kestrovan/kestrovan.db\")\n"
            "  -detail-dir string\n    \t明细库目录（默认与主库同目录）\n"
            "  -detail-store string\n    \t明细存储：空为按天的 SQLite 文件，或 "
            "clickhouse://主机:端口/数据库（密码用环境变量 "
            "KESTROVAN_CLICKHOUSE_PASSWORD）\n"

            "  -metrics string\n    \tPrometheus 指标地址（如 127.0.0.1:9101，默认不开）\n");
  r = RunKestrovan({"stats", "-h"});
  EXPECT_EQ(r.err,
            "Usage of stats:\n"
            "  -date int\n    \t日期 YYYYMMDD（默认最新）\n"
            "  -db string\n    \t主库路径\n");
}

TEST(Dispatch, MissingRequiredArguments) {
  // replay and tail need both -db and at least one file, while stats and listen need only -db.
  const std::string need_both = "需要 -db 与至少一个日志文件\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"replay"}, need_both},
      {{"replay", "-db", "x.db"}, need_both},
      {{"replay", "a.log"}, need_both},
      {{"replay", "a.log", "-db", "x.db"}, need_both},  // flags after a file are files
      {{"tail", "-db", "x.db"}, need_both},
      {{"tail", "a.log"}, need_both},
      {{"stats"}, "需要 -db\n"},
      {{"stats", "-date", "20240101"}, "需要 -db\n"},
      {{"listen", "-sock", "/tmp/x.sock"}, "需要 -db\n"},
  };
  for (const auto& c : cases) {
    auto r = RunKestrovan(c.args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

// The settings each parse step fills: defaults, and values from flags.
TEST(Commands, ParseSteps) {
  ReplaySettings rs;
  std::vector<std::string> args = {"-db", "x.db", "-mem", "0", "-detail", "a.log", "-json"};
  // A nullopt result means the parse succeeded; -mem 0 is accepted, and -json, which comes after
  // the first file, is kept as a file name, so rs.json stays false.
  ASSERT_EQ(ParseReplay(args, rs), std::nullopt);
  EXPECT_EQ(rs.site, "default");
  EXPECT_EQ(rs.db, "x.db");
  EXPECT_TRUE(rs.detail);
  EXPECT_EQ(rs.mem_mb, 0);
  EXPECT_EQ(rs.mode, "auto");
  EXPECT_EQ(rs.slow, 1.0);
  EXPECT_FALSE(rs.json);
  EXPECT_FALSE(rs.route);
  EXPECT_EQ(rs.files, (std::vector<std::string>{"a.log", "-json"}));

  ListenSettings ls;
  // The -name=value form works for both booleans and integers.
  args = {"-db", "m.db", "-detail=false", "-mem=512"};
  ASSERT_EQ(ParseListen(args, ls), std::nullopt);
  EXPECT_EQ(ls.sock, "/tmp/kestrovan.sock");
  EXPECT_FALSE(ls.detail);
  EXPECT_TRUE(ls.route);
  EXPECT_EQ(ls.mem_mb, 512);

  TailSettings ts;
  args = {"-db", "m.db", "-slow", "0.3", "a.log", "b.log"};
  ASSERT_EQ(ParseTail(args, ts), std::nullopt);
  EXPECT_EQ(ts.offset, "");
  EXPECT_TRUE(ts.detail);
  EXPECT_TRUE(ts.route);
  EXPECT_DOUBLE_EQ(ts.slow, 0.3);
  EXPECT_EQ(ts.files.size(), 2u);

  ServeSettings ss;
  // With no arguments at all, serve still gets a usable database path and listen address from its
  // defaults.
  ASSERT_EQ(ParseServe({}, ss), std::nullopt);
  EXPECT_EQ(ss.db, "/var/lib/kestrovan/kestrovan.db");
  EXPECT_EQ(ss.detail_dir, "");
  EXPECT_EQ(ss.addr, "0.0.0.0:8899");

  StatsSettings st;
  args = {"-db", "m.db", "-date", "20240102"};
  ASSERT_EQ(ParseStats(args, st), std::nullopt);
  EXPECT_EQ(st.date, 20240102);
}

}  // namespace
}  // namespace kestrovan::cli
