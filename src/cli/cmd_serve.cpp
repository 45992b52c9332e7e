// serve: the web interface and JSON API.
#include <unistd.h>

#include <cstdio>

#include "api/server.h"
#include "base/fs.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/serve_metrics.h"
#include "daemon/notify.h"
#include "store/store.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, ServeSettings& s) {
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.String(&s.detail_dir, "detail-dir", s.detail_dir, "明细库目录（默认与主库同目录）");
  fs.String(&s.addr, "addr", s.addr, "监听地址（:8899 或 127.0.0.1:8899）");
  fs.String(&s.detail_store, "detail-store", s.detail_store,
            "明细存储：空为按天的 SQLite 文件，或 clickhouse://主机:端口/数据库（密码用环境变量 "
            "KESTROVAN_CLICKHOUSE_PASSWORD）");
  fs.String(&s.metrics, "metrics", s.metrics, "Prometheus 指标地址（如 127.0.0.1:9101，默认不开）");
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
  const std::string detail_dir = s.detail_dir.empty() ? fs::DirOf(s.db) : s.detail_dir;
  // An older database is upgraded, and a newer one refused, before any
  // request reads it. A missing one is left to the server, as ever (which
  // makes no directory for it).
  if (::access(s.db.c_str(), F_OK) == 0) {
    auto db = store::Store::OpenWithSchema(s.db, {});
    const Status upgraded = db ? db->Close() : Status(Fail(db.error()));
    if (!upgraded) {
      std::fprintf(stderr, "启动失败: %s\n", upgraded.error().message.c_str());
      return 1;
    }
  }
  api::Options o;
  o.db_path = s.db;
  o.detail_dir = detail_dir;
  o.addr = s.addr;
  o.version = kVersion;
  o.detail_store = s.detail_store;
  ServeMetrics metrics(s.db);
  if (!s.metrics.empty()) {
    metrics.Hook(o);
    if (auto started = metrics.Start(s.metrics); !started) {
      std::fprintf(stderr, "启动失败: %s\n", started.error().message.c_str());
      return 1;
    }
    std::printf("指标 http://%s:%d/metrics\n", s.metrics.substr(0, s.metrics.rfind(':')).c_str(),
                metrics.port());
  }
  auto server = api::Server::New(std::move(o));
  if (!server) {
    std::fprintf(stderr, "启动失败: %s\n", server.error().message.c_str());
    return 1;
  }
  std::string host;
  int port = 0;
  if (auto st = api::SplitAddr(s.addr, &host, &port); !st) {
    std::fprintf(stderr, "启动失败: %s\n", st.error().message.c_str());
    return 1;
  }
  // "Started" is said once the address is bound and listening, so a busy
  // port is a failure to start, never a start followed by an exit.
  bool started = false;
  auto st = (*server)->Listen(host, port, [&](int bound) {
    started = true;
    const std::string addr =
        port == 0 ? s.addr.substr(0, s.addr.rfind(':') + 1) + std::to_string(bound) : s.addr;
    std::printf("Kestrovan %s Web 界面已启动，监听 %s\n", kVersion, addr.c_str());
    if (const auto* ch = (*server)->db().ClickHouse()) {
      std::printf("主库 %s，明细存储 ClickHouse %s\n", s.db.c_str(),
                  ch->endpoint().Describe().c_str());
    } else {
      std::printf("主库 %s，明细目录 %s\n", s.db.c_str(), detail_dir.c_str());
    }
    std::fflush(stdout);
    daemon::NotifyReady("Web 界面监听 " + addr);
  });
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", started ? "服务退出" : "启动失败", st.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int cmdServe(std::span<const std::string> args) {
  ServeSettings s;
  if (auto status = ParseServe(args, s)) return *status;
  return runServe(s);
}

}  // namespace kestrovan::cli
