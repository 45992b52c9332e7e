// Parsing the -detail-store URL and finding the password.
#include "chstore/endpoint.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/text.h"

namespace kestrovan::chstore {
namespace {

constexpr std::string_view kScheme = "clickhouse://";
// Appended to parse errors so the message shows the expected URL form.
constexpr std::string_view kUsage =
    "（格式：clickhouse://[用户@]主机:端口/数据库[?table=表&cluster=集群&shards=主机:端口,...]）";

std::optional<std::string> systemEnv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable gives nullopt, so it stays distinct from one that is set but empty.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<Node> parseNode(std::string_view s) {
  // Splits at the last colon, so "db1:8123" gives host "db1" and port 8123. No colon, or an empty
  // host (":8123"), fails.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(fmt::format("ClickHouse 地址缺少主机或端口: {}{}", s, kUsage));
  }
  Node n;
  n.host = std::string(s.substr(0, colon));
  const auto port = text::ParseInt64(s.substr(colon + 1));
  // The port must be 1 to 65535; "db1:0" and "db1:x" fail.
  if (!port || *port <= 0 || *port > 65535) {
    return Fail(fmt::format("ClickHouse 端口无效: {}{}", s, kUsage));
  }
  for (const char c : n.host) {
    // A host is a name or an address; anything else could change the
    // request line the client sends.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return Fail(fmt::format("ClickHouse 主机名无效: {}", n.host));
  }
  n.port = static_cast<int>(*port);
  return n;
}

// %XX in a URL part (the user, a file path); a malformed escape stays as it is.
std::string percentDecode(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two bytes after '%': "%41" gives 'A', while "%zz" and a trailing "%4" stay as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Result<std::string> readPasswordFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(fmt::format("无法读取 ClickHouse 密码文件: {}", path));
  std::string line;
  // Only the first line is read, with ASCII white space trimmed from both ends; an empty file
  // gives an empty password.
  std::getline(in, line);
  return std::string(text::TrimSpace(line));
}

}  // namespace

bool IsIdentifier(std::string_view s) {
  // Allows 1 to 64 bytes, starting with a letter or underscore and followed by letters, digits or
  // underscores: "_a1" passes, "1a" fails.
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool IsClickHouseURL(std::string_view value) { return value.starts_with(kScheme); }

// With a cluster the local table is table + "_local"; without one it is the table itself.
std::string Endpoint::LocalTable() const { return cluster.empty() ? table : table + "_local"; }

std::string Endpoint::Describe() const {
  return fmt::format("{}:{}/{}.{}", node.host, node.port, database, table);
}

Result<Endpoint> ParseEndpoint(std::string_view url, const EnvFn& env_fn) {
  // An empty env_fn falls back to the process environment.
  const EnvFn env = env_fn ? env_fn : EnvFn(systemEnv);
  if (!IsClickHouseURL(url)) return Fail(fmt::format("不是 ClickHouse 地址{}", kUsage));
  std::string_view rest = url.substr(kScheme.size());
  std::string_view query;
  // The query is split off first, so a '/' inside it cannot change where the database part starts.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos)
    return Fail(fmt::format("ClickHouse 地址缺少数据库{}", kUsage));
  std::string_view authority = rest.substr(0, slash);
  Endpoint ep;
  ep.database = std::string(rest.substr(slash + 1));
  // One trailing slash is dropped: ".../logs/" gives database "logs".
  if (!ep.database.empty() && ep.database.back() == '/') ep.database.pop_back();
  if (!IsIdentifier(ep.database)) {
    return Fail(
        fmt::format("ClickHouse 数据库名无效: {}（只能用字母、数字和下划线）", ep.database));
  }
  // The user is everything before the last '@'. Any colon in it means a password was written,
  // which is refused.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (userinfo.find(':') != std::string_view::npos) {
      // Said without the password itself.
      return Fail(
          "ClickHouse 密码不能写在命令行上（其他用户可在进程列表中看到）：请用环境变量 "
          "KESTROVAN_CLICKHOUSE_PASSWORD 或 KESTROVAN_CLICKHOUSE_PASSWORD_FILE");
    }
    ep.user = percentDecode(userinfo);
  }
  KV_ASSIGN(node, parseNode(authority));
  ep.node = std::move(node);
  // Default table name, unless a table= parameter replaces it.
  ep.table = "requests";
  std::string password_file;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Pairs are split on '&', and empty pairs as in "a=1&&b=2" are skipped. A key with no '=' gets
    // an empty value, which table and cluster then refuse.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string value =
        eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    // A repeated table or cluster key overwrites the earlier value, while shards lists add up.
    if (key == "table" || key == "cluster") {
      if (!IsIdentifier(value)) return Fail(fmt::format("ClickHouse {} 名无效: {}", key, value));
      (key == "table" ? ep.table : ep.cluster) = value;
    } else if (key == "shards") {
      std::string_view list = value;
      // "h1:9000,h2:9000" gives two nodes. A trailing comma ends the list, but an empty element in
      // the middle fails in parseNode.
      while (!list.empty()) {
        const size_t comma = list.find(',');
        KV_ASSIGN(shard, parseNode(list.substr(0, comma)));
        ep.shards.push_back(std::move(shard));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if (key == "timeout") {
      const auto t = text::ParseInt64(value);
      // Timeouts from 1 to 3600 seconds are accepted.
      if (!t || *t <= 0 || *t > 3600)
        return Fail(fmt::format("ClickHouse timeout 无效: {}", value));
      ep.timeout_sec = static_cast<int>(*t);
    } else if (key == "password_file") {
      password_file = value;
    } else if (key == "password") {
      return Fail(
          "ClickHouse 密码不能写在命令行上（其他用户可在进程列表中看到）：请用环境变量 "
          "KESTROVAN_CLICKHOUSE_PASSWORD 或 KESTROVAN_CLICKHOUSE_PASSWORD_FILE");
    } else {
      return Fail(fmt::format("不认识的 ClickHouse 参数: {}{}", key, kUsage));
    }
  }
  if (!ep.shards.empty() && ep.cluster.empty()) {
    return Fail("ClickHouse 参数 shards 只能和 cluster 一起使用");
  }
  // The check uses LocalTable because "_local" adds six bytes: a 60-byte table name with a cluster
  // gives 66 and fails.
  if (ep.LocalTable().size() > 64) return Fail(fmt::format("ClickHouse 表名过长: {}", ep.table));

  // A non-empty KESTROVAN_CLICKHOUSE_PASSWORD wins. Otherwise the URL's password_file is used, and
  // failing that KESTROVAN_CLICKHOUSE_PASSWORD_FILE. With none of these the password stays empty.
  if (auto p = env("KESTROVAN_CLICKHOUSE_PASSWORD"); p && !p->empty()) {
    ep.password = *p;
  } else {
    if (password_file.empty()) {
      if (auto f = env("KESTROVAN_CLICKHOUSE_PASSWORD_FILE"); f) password_file = *f;
    }
    if (!password_file.empty()) {
      // A named password file that cannot be opened fails the whole parse.
      KV_ASSIGN(pw, readPasswordFile(password_file));
      ep.password = std::move(pw);
    }
  }
  return ep;
}

}  // namespace kestrovan::chstore
