#include "chstore/endpoint.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"

namespace kestrovan::chstore {
namespace {

// The map is captured by value, so the returned function outlives its argument; a name not in the
// map gives nullopt, as an unset variable would.
EnvFn envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Endpoint, ParsesTheParts) {
  struct Case {
    std::string url;
    Node node;
    std::string user, database, table, cluster, local;
    std::vector<Node> shards;
    int timeout;
  } cases[] = {
      {"clickhouse://127.0.0.1:8123/kv",
       {"127.0.0.1", 8123},
       "",
       "kv",
       "requests",
       "",
       "requests",
       {},
       30},
      {"clickhouse://web@ch.example:9000/logs/",
       {"ch.example", 9000},
       "web",
       "logs",
       "requests",
       "",
       "requests",
       {},
       30},
      {"clickhouse://h:1/d?table=req_all&cluster=kv&shards=a:1,b:2&timeout=5",
       {"h", 1},
       "",
       "d",
       "req_all",
       "kv",
       "req_all_local",
       {{"a", 1}, {"b", 2}},
       5},
      {"clickhouse://us%65r@h:1/d", {"h", 1}, "user", "d", "requests", "", "requests", {}, 30},
  };
  // The first cases show the defaults: table "requests", timeout 30, no cluster, and LocalTable
  // equal to the table. With a cluster, LocalTable appends "_local", so req_all becomes
  // req_all_local. A percent-escape in the user is decoded, and a slash after the database is
  // accepted.
  for (const Case& c : cases) {
    auto ep = ParseEndpoint(c.url, envOf({}));
    ASSERT_TRUE(ep) << c.url << ": " << ep.error().message;
    EXPECT_EQ(ep->node, c.node) << c.url;
    EXPECT_EQ(ep->user, c.user) << c.url;
    EXPECT_EQ(ep->database, c.database) << c.url;
    EXPECT_EQ(ep->table, c.table) << c.url;
    EXPECT_EQ(ep->cluster, c.cluster) << c.url;
    EXPECT_EQ(ep->LocalTable(), c.local) << c.url;
    EXPECT_EQ(ep->shards, c.shards) << c.url;
    EXPECT_EQ(ep->timeout_sec, c.timeout) << c.url;
    EXPECT_EQ(ep->password, "") << c.url;
  }
}

TEST(Endpoint, RefusesWhatIsWrongOrUnsafe) {
  struct Case {
    std::string url, message_part;
  } cases[] = {
      {"http://h:1/d", "不是 ClickHouse 地址"},
      {"clickhouse://h:1", "缺少数据库"},
      {"clickhouse://h/d", "缺少主机或端口"},
      {"clickhouse://h:0/d", "端口无效"},
      {"clickhouse://h:70000/d", "端口无效"},
      {"clickhouse://h:x/d", "端口无效"},
      {"clickhouse://h%2F:1/d", "主机名无效"},
      {"clickhouse://h:1/d;DROP", "数据库名无效"},
      {"clickhouse://h:1/1d", "数据库名无效"},
      {"clickhouse://h:1/d?table=a`b", "table 名无效"},
      {"clickhouse://h:1/d?cluster=", "cluster 名无效"},
      {"clickhouse://h:1/d?shards=a:1", "只能和 cluster 一起使用"},
      {"clickhouse://h:1/d?timeout=0", "timeout 无效"},
      {"clickhouse://h:1/d?what=1", "不认识的 ClickHouse 参数"},
      // A password on the command line is refused, and never echoed.
      {"clickhouse://u:hunter2@h:1/d", "密码不能写在命令行上"},
      {"clickhouse://h:1/d?password=hunter2", "密码不能写在命令行上"},
  };
  for (const Case& c : cases) {
    auto ep = ParseEndpoint(c.url, envOf({}));
    ASSERT_FALSE(ep) << c.url;
    EXPECT_NE(ep.error().message.find(c.message_part), std::string::npos)
        << c.url << ": " << ep.error().message;
    // Even when the password itself is the reason for the refusal, the message must not repeat it.
    EXPECT_EQ(ep.error().message.find("hunter2"), std::string::npos) << ep.error().message;
  }
}

TEST(Endpoint, PasswordFromTheEnvironmentOrAFile) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("pw"), "  from-file \nsecond line\n");
  testing::WriteFile(dir.File("pw2"), "other-file\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string url_suffix, want;
  } cases[] = {
      {{}, "", ""},
      {{{"KESTROVAN_CLICKHOUSE_PASSWORD", "from-env"}}, "", "from-env"},
      {{{"KESTROVAN_CLICKHOUSE_PASSWORD_FILE", dir.File("pw")}}, "", "from-file"},
      {{}, "?password_file=" + dir.File("pw2"), "other-file"},
      // The variable wins over a file; the URL's file over the variable's.
      {{{"KESTROVAN_CLICKHOUSE_PASSWORD", "from-env"},
        {"KESTROVAN_CLICKHOUSE_PASSWORD_FILE", dir.File("pw")}},
       "",
       "from-env"},
      {{{"KESTROVAN_CLICKHOUSE_PASSWORD_FILE", dir.File("pw")}},
       "?password_file=" + dir.File("pw2"),
       "other-file"},
  };
  // Per the cases, the password variable beats any file, and password_file in the URL beats the
  // file named by the variable. A file's content is trimmed and only its first line is used, so "
  // from-file \nsecond line" gives "from-file".
  for (const Case& c : cases) {
    auto ep = ParseEndpoint("clickhouse://h:1/d" + c.url_suffix, envOf(c.env));
    ASSERT_TRUE(ep) << ep.error().message;
    EXPECT_EQ(ep->password, c.want);
    // Describe must not contain the password. For an empty password the search uses a control byte
    // instead, because find of an empty string always matches at position 0.
    EXPECT_EQ(ep->Describe().find(c.want.empty() ? "\x01" : c.want), std::string::npos);
  }
  auto missing = ParseEndpoint("clickhouse://h:1/d",
                               envOf({{"KESTROVAN_CLICKHOUSE_PASSWORD_FILE", dir.File("none")}}));
  ASSERT_FALSE(missing);
  // A password file that is named but missing is an error, not an empty password.
  EXPECT_NE(missing.error().message.find("密码文件"), std::string::npos);
}

}  // namespace
}  // namespace kestrovan::chstore
