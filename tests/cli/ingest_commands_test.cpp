// replay, listen and tail run as real processes on real files and sockets.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/sqlite.h"
#include "support/db_query.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::QueryInt;
using testing::RunKestrovan;
using testing::StartKestrovan;
using testing::TempDir;
using testing::WriteFile;

// Stamps the line with the current local time so every request lands in today's rows. With the
// default path and IP, every call gives a line of the same length, which the offset checks in the
// tail tests depend on.
std::string nowLine(std::string_view path = "/a", std::string_view ip = "1.2.3.4") {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  return fmt::format("{} - - [{}] \"GET {} HTTP/1.1\" 200 100 \"-\" \"curl/8.0\"", ip, when, path);
}

// Polls the database until `sql` gives `want` (the followers flush on their
// own timers) or a deadline passes; returns the last value seen.
int64_t waitForInt(const std::string& db, const std::string& sql, int64_t want) {
  // Starting at -1 makes the loop query at least once, and 300 polls 50 ms apart give a deadline
  // of about 15 seconds.
  int64_t got = -1;
  for (int i = 0; i < 300 && got != want; ++i) {
    got = QueryInt(db, sql);
    if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

// The file has four lines: two valid, one unparsable and one empty. The expected summary counts 4
// lines with 2 parsed and 1 failed, so the empty line counts as a line but neither parsed nor
// failed.
TEST(ReplayCommand, SummaryLinesAndJSON) {
  TempDir dir;
  const std::string log = dir.File("a.log");
  WriteFile(log, nowLine() + "\n" + nowLine("/b") + "\nnot a log line\n\n");
  const std::string db = dir.File("data/main.db");

  auto r = RunKestrovan({"replay", "-db", db, log});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("回放完成：4 行（解析成功 2，失败 1），耗时 "), std::string::npos) << r.out;
  // Progress goes to standard error, and the summary goes to standard output.
  EXPECT_NE(r.err.find("  已处理 4 行...\n"), std::string::npos) << r.err;

  r = RunKestrovan({"replay", "-json", "-site", "s<&>", "-mem", "0", "-db", db, log, log});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "elapsed_s", "failed", "files", "lines",
                                            "parsed", "rate_per_s", "site"}));
  EXPECT_EQ(j["lines"], 8);
  EXPECT_EQ(j["parsed"], 4);
  EXPECT_EQ(j["failed"], 2);
  EXPECT_EQ(j["files"], nlohmann::json::array({log, log}));
  EXPECT_NE(r.out.find("\"site\": \"s\\u003c\\u0026\\u003e\"\n}"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("{\n  \"bytes\": ", 0), 0u) << r.out;

  // Both sites' requests are stored, each replay on its own site row.
  EXPECT_EQ(QueryInt(db, "SELECT SUM(request) FROM metric_day"), 2 + 4);
}

// Parsing stops at the first file, so "-json" is taken as a second file name: opening it fails
// with status 1 before anything is printed to standard output.
TEST(ReplayCommand, FlagsAfterTheFirstFileAreFiles) {
  TempDir dir;
  const std::string log = dir.File("a.log");
  WriteFile(log, nowLine() + "\n");
  auto r = RunKestrovan({"replay", "-db", dir.File("x.db"), log, "-json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("回放失败: open -json: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// A regular file stands where the database's directory should be, so initialization fails and the
// error is the first thing on standard error.
TEST(ReplayCommand, UnopenableDatabase) {
  TempDir dir;
  WriteFile(dir.File("not-a-dir"), "x");
  WriteFile(dir.File("a.log"), nowLine() + "\n");
  auto r = RunKestrovan({"replay", "-db", dir.File("not-a-dir/main.db"), dir.File("a.log")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("初始化失败: ", 0), 0u) << r.err;
}

// Sends each line as its own datagram; returns how many were accepted.
int sendLines(const std::string& sock, int n, int sender) {
  // Each datagram is a whole log line. The path differs per sender and the IP per line
  // (10.0.<sender>.<i mod 200>), so a line counts as sent only if sendto took all its bytes.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  int sent = 0;
  for (int i = 0; i < n; ++i) {
    const std::string line =
        nowLine(fmt::format("/s{}", sender), fmt::format("10.0.{}.{}", sender, i % 200));
    if (sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
        static_cast<ssize_t>(line.size()))
      ++sent;
  }
  close(fd);
  return sent;
}

// Four senders of 500 lines each should get all 2000 datagrams accepted. The test then expects
// every one of them parsed and counted in the single day row, because one site and one day give
// one row.
TEST(ListenCommand, StoresEveryLineSentBeforeTheStop) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  const std::string sock = dir.File("kv.sock");
  auto p = StartKestrovan({"listen", "-db", db, "-sock", sock, "-detail=false"});
  ASSERT_TRUE(p);
  // Lines are sent only after the ready line appears, since datagrams sent before the socket is
  // bound are refused.
  ASSERT_TRUE(p->WaitForOutput("已就绪：nginx 可推送日志到 unix:" + sock)) << p->Wait().err;

  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) senders.emplace_back([&, s] { sent += sendLines(sock, 500, s); });
  for (auto& t : senders) t.join();
  p->Signal(SIGTERM);
  p->Signal(SIGINT);  // a second signal changes nothing
  auto r = p->Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sent, 2000);
  EXPECT_NE(r.out.find(fmt::format("退出：收到 {} 行（解析成功 {}，失败 0），站点数 1", sent.load(),
                                   sent.load())),
            std::string::npos)
      << r.out;
  EXPECT_EQ(QueryInt(db, "SELECT request FROM metric_day"), sent);
}

// The socket path is inside a directory that does not exist, so binding fails and the command
// exits with status 1.
TEST(ListenCommand, BindFailure) {
  TempDir dir;
  auto r =
      RunKestrovan({"listen", "-db", dir.File("main.db"), "-sock", dir.File("missing/kv.sock")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("监听失败: 监听 " + dir.File("missing/kv.sock") + " 失败（需要 unixgram 支持）: "),
      std::string::npos)
      << r.err;
}

// Appends without truncating, so the tail process sees the new bytes after its saved position.
void appendTo(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

// The first process runs in its own scope so that it is stopped, and its positions saved, before
// offsets.json is read. The log's saved offset is three lines: two written up front plus one
// appended, each line plus its newline.
TEST(TailCommand, FollowsResumesAndReportsMissingFiles) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  const std::string log = dir.File("access.log");
  const std::string missing = dir.File("missing.log");
  WriteFile(log, nowLine() + "\n" + nowLine() + "\n");
  const std::string total = "SELECT COALESCE(SUM(request), 0) FROM metric_day";

  {
    auto p = StartKestrovan({"tail", "-db", db, "-detail=false", log, missing});
    ASSERT_TRUE(p);
    // A file that does not exist yet is waited for, and read once it appears.
    ASSERT_TRUE(p->WaitForOutput("跟踪 " + missing + ": 文件不存在，等待它出现",
                                 std::chrono::seconds(30), true));
    // The two lines already in the log must be counted before more are appended, so each total
    // below reflects exactly one new line.
    EXPECT_EQ(waitForInt(db, total, 2), 2);
    appendTo(log, nowLine() + "\n");
    EXPECT_EQ(waitForInt(db, total, 3), 3);
    appendTo(missing, nowLine() + "\n");
    EXPECT_EQ(waitForInt(db, total, 4), 4);
    p->Signal(SIGTERM);
    auto r = p->Wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("跟踪 2 个日志文件（位点 {}）", dir.File("offsets.json"))),
              std::string::npos);
    EXPECT_NE(r.out.find("退出（位点已保存）"), std::string::npos);
  }
  auto offsets = nlohmann::json::parse(testing::ReadFile(dir.File("offsets.json")));
  EXPECT_EQ(offsets[log]["offset"], 3 * (nowLine().size() + 1));
  EXPECT_EQ(offsets[missing]["offset"], nowLine().size() + 1);

  // A restart resumes at the saved position: nothing is counted twice.
  appendTo(log, nowLine() + "\n");
  auto p = StartKestrovan({"tail", "-db", db, "-detail=false", log});
  ASSERT_TRUE(p);
  EXPECT_EQ(waitForInt(db, total, 5), 5);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().exit_code, 0);
  // Checked again after the stop, so a final flush that re-counted lines would show up here.
  EXPECT_EQ(QueryInt(db, total), 5);
}

// A path that cannot be followed (a directory) ends its follower; with no
// follower left the command ends by itself with status 1.
TEST(TailCommand, NothingLeftToFollowEndsWithStatus1) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  // A directory cannot be read as a log, so its follower ends. With no follower left, the command
  // exits 1 without being signalled.
  auto r = RunKestrovan({"tail", "-db", db, "-detail=false", dir.path()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("跟踪 " + dir.path() + " 失败: read "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("没有可跟踪的日志文件，退出"), std::string::npos) << r.err;
}

// Several files of one site add up in the day row, as in the minutes.
TEST(TailCommand, FilesOfOneSiteAddUp) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  const std::string a = dir.File("a.log"), b = dir.File("b.log");
  WriteFile(a, nowLine() + "\n" + nowLine() + "\n" + nowLine() + "\n");
  WriteFile(b, nowLine() + "\n" + nowLine() + "\n");
  // 3 lines from a and 2 from b add up to 5 in the minute rows. One more line in b gives 6, which
  // the day row must also show after the stop.
  auto p = StartKestrovan({"tail", "-db", db, "-detail=false", a, b});
  ASSERT_TRUE(p);
  EXPECT_EQ(waitForInt(db, "SELECT COALESCE(SUM(request), 0) FROM metric_minute", 5), 5);
  appendTo(b, nowLine() + "\n");
  EXPECT_EQ(waitForInt(db, "SELECT COALESCE(SUM(request), 0) FROM metric_minute", 6), 6);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait().exit_code, 0);
  EXPECT_EQ(QueryInt(db, "SELECT SUM(request) FROM metric_day"), 6);
}

// One file has one position however it is named: positions are kept under
// the absolute path, and an entry an earlier run saved under another form of
// the same path is taken over.
TEST(TailCommand, OneFileOnePositionHoweverItIsNamed) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  const std::string log = dir.File("access.log");
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  const std::string line = nowLine();
  WriteFile(log, line + "\n" + line + "\n");
  // The saved entry carries the file's real inode, as a position written by an earlier run would.
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Saved by an earlier run that was given "<dir>/./access.log".
  WriteFile(dir.File("offsets.json"),
            fmt::format("{{\n  \"{}\": {{\n    \"inode\": {},\n    \"offset\": {}\n  }}\n}}",
                        dir.File("./access.log"), st.st_ino, 2 * (line.size() + 1)));
  appendTo(log, nowLine() + "\n");
  const std::string total = "SELECT COALESCE(SUM(request), 0) FROM metric_day";
  // The first run, under "sub/../access.log", takes over the entry saved at two lines. With two
  // lines appended since, it counts 2 and saves four lines under the absolute path. The second
  // run, under the plain path, resumes there and counts only the fifth line, bringing the total to
  // 3.
  for (const std::string& name : {dir.File("sub/../access.log"), log}) {
    SCOPED_TRACE(name);
    appendTo(log, nowLine() + "\n");
    auto p = StartKestrovan({"tail", "-db", db, "-detail=false", name});
    ASSERT_TRUE(p);
    const int64_t want = name == log ? 3 : 2;
    EXPECT_EQ(waitForInt(db, total, want), want);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait().exit_code, 0);
    EXPECT_EQ(QueryInt(db, total), want);
    auto offsets = nlohmann::json::parse(testing::ReadFile(dir.File("offsets.json")));
    // A single entry means the key written in the "./" form was replaced, not kept alongside the
    // absolute one.
    EXPECT_EQ(offsets.size(), 1u) << offsets.dump();
    EXPECT_EQ(offsets[log]["offset"], (name == log ? 5 : 4) * (line.size() + 1)) << offsets.dump();
  }
}

}  // namespace
}  // namespace kestrovan::cli
