// backup: a copy taken while `listen` writes is a whole, checked database
// holding every line stored before the copy began; the usage rules; and
// detail files of a chosen span only.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

std::string todayLine(std::string_view path) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  return fmt::format("10.1.2.3 - - [{}] \"GET {} HTTP/1.1\" 200 10 \"-\" \"curl/8.0\"", when, path);
}

// One datagram per line to a unix socket, as nginx sends them.
class Sender {
 public:
  explicit Sender(const std::string& sock) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    addr_.sun_family = AF_UNIX;
    std::snprintf(addr_.sun_path, sizeof addr_.sun_path, "%s", sock.c_str());
  }
  ~Sender() { ::close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool Send(const std::string& line) {
    return ::sendto(fd_, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&addr_),
                    sizeof addr_) == static_cast<ssize_t>(line.size());
  }

 private:
  int fd_;
  sockaddr_un addr_{};
};

std::string textOf(const std::string& db, const std::string& sql) {
  auto d = store::Database::Open(db, {.read_only = true});
  if (!d) return d.error().message;
  auto v = d->QueryValue(sql);
  if (!v) return v.error().message;
  const auto* s = std::get_if<std::string>(&*v);
  return s != nullptr ? *s : "(no text)";
}

// Polls until `sql` gives at least `want`, or about 30 s pass.
int64_t waitAtLeast(const std::string& db, const std::string& sql, int64_t want) {
  int64_t got = -1;
  for (int i = 0; i < 600 && got < want; ++i) {
    got = QueryInt(db, sql);
    if (got < want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

int today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

TEST(BackupCommand, TakenUnderAWritingListenHoldsEveryLineStoredBefore) {
  TempDir dir;
  const std::string db = dir.File("data/kestrovan.db");
  const std::string sock = dir.File("k.sock");
  auto listen = StartKestrovan(
      {"listen", "-db", db, "-sock", sock, "-site", "s", "-route=false", "-keep-days", "0"});
  ASSERT_TRUE(listen);
  ASSERT_TRUE(listen->WaitForOutput("已就绪"));

  // Lines stored before the backup begins: every one must be in the copy.
  constexpr int kBefore = 400;
  Sender sender(sock);
  for (int i = 0; i < kBefore; ++i)
    ASSERT_TRUE(sender.Send(todayLine(fmt::format("/before/{}", i))));
  const std::string detail = dir.File(fmt::format("data/detail-{}.db", today()));
  ASSERT_EQ(waitAtLeast(db, "SELECT COALESCE(SUM(request),0) FROM metric_day", kBefore), kBefore);
  ASSERT_EQ(waitAtLeast(detail, "SELECT COUNT(*) FROM detail_access", kBefore), kBefore);

  // Lines go on arriving, and being stored, while the copy is taken.
  std::atomic<bool> done{false};
  std::atomic<int> during{0};
  std::thread writer([&] {
    Sender more(sock);
    for (int i = 0; i < 200000 && !done; ++i) {
      if (more.Send(todayLine(fmt::format("/during/{}", i)))) ++during;
      if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The listener has stored some of them: it is writing as the copy starts.
  ASSERT_GT(waitAtLeast(db, "SELECT COALESCE(SUM(request),0) FROM metric_day", kBefore + 1),
            kBefore);
  auto r = RunKestrovan({"backup", "-db", db, "-o", dir.File("backup"), "-detail"});
  done = true;
  writer.join();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("备份完成：2 个文件"), std::string::npos) << r.out;
  listen->Signal(SIGTERM);
  EXPECT_EQ(listen->Wait().exit_code, 0);

  const std::string copy = dir.File("backup/kestrovan.db");
  const std::string copy_detail = dir.File(fmt::format("backup/detail-{}.db", today()));
  EXPECT_EQ(textOf(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(textOf(copy_detail, "PRAGMA integrity_check"), "ok");
  // Each line stored before: its request, its address and its detail row.
  EXPECT_EQ(QueryInt(copy,
                     "SELECT COUNT(*) FROM dim_uri d JOIN dict_uri u ON u.id = d.uri_id "
                     "WHERE u.val LIKE '/before/%' AND d.request = 1"),
            kBefore);
  {
    auto d = store::Database::Open(copy_detail, {.read_only = true});
    ASSERT_TRUE(d);
    auto attach = d->Prepare("ATTACH DATABASE ? AS m");
    ASSERT_TRUE(attach);
    ASSERT_TRUE(attach->Exec(copy));
    auto n = d->QueryValue(
        "SELECT COUNT(*) FROM detail_access a JOIN m.dict_uri u ON u.id = a.uri_id "
        "WHERE u.val LIKE '/before/%'");
    ASSERT_TRUE(n);
    EXPECT_EQ(std::get<int64_t>(*n), kBefore);
  }
  // The copy is one committed moment: its minutes add up to its day.
  const int64_t day = QueryInt(copy, "SELECT SUM(request) FROM metric_day");
  EXPECT_GE(day, kBefore);
  EXPECT_EQ(QueryInt(copy, "SELECT SUM(request) FROM metric_minute"), day);
  EXPECT_LE(day, kBefore + during);
  // The copy stands alone: no log files beside it.
  EXPECT_NE(::access((copy + "-wal").c_str(), F_OK), 0);
}

TEST(BackupCommand, UsageRules) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"backup", "-o", "out"}, "需要 -db\n"},
      {{"backup", "-db", "a.db"}, "需要 -o\n"},
      {{"backup", "-db", "a.db", "-o", "out", "-from", "20240231"},
       "-from 与 -to 应为 YYYYMMDD 格式的日期\n"},
      {{"backup", "-db", "a.db", "-o", "out", "-to", "2024"},
       "-from 与 -to 应为 YYYYMMDD 格式的日期\n"},
      {{"backup", "-db", "a.db", "-o", "out", "-from", "20240302", "-to", "20240301"},
       "-from 不能晚于 -to\n"},
  };
  for (const Case& c : cases) {
    auto r = RunKestrovan(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.message) << c.args.back();
  }
}

// -from and -to pick the detail files of their days; other files of the
// directory, and the -wal beside a day's file, are not copied as files.
TEST(BackupCommand, DetailFilesOfTheChosenSpan) {
  TempDir dir;
  const std::string db = dir.File("kestrovan.db");
  for (const std::string& name :
       {std::string("kestrovan.db"), std::string("detail-20240101.db"),
        std::string("detail-20240102.db"), std::string("detail-20240103.db"),
        std::string("detail-20240104.db"), std::string("detail-20240105.db")}) {
    auto d = store::Database::Open(dir.File(name));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Exec("CREATE TABLE t(x); INSERT INTO t VALUES ('" + name + "')"));
  }
  testing::WriteFile(dir.File("detail-notes.db"), "not a detail file");
  auto r = RunKestrovan(
      {"backup", "-db", db, "-o", dir.File("out"), "-from", "20240102", "-to", "20240104"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name :
       {"kestrovan.db", "detail-20240102.db", "detail-20240103.db", "detail-20240104.db"}) {
    EXPECT_EQ(textOf(dir.File(std::string("out/") + name), "SELECT x FROM t"), name);
  }
  for (const char* name : {"detail-20240101.db", "detail-20240105.db", "detail-notes.db"}) {
    EXPECT_NE(::access(dir.File(std::string("out/") + name).c_str(), F_OK), 0) << name;
  }
  EXPECT_NE(r.out.find("备份完成：4 个文件"), std::string::npos) << r.out;

  // Without -detail (or a span) only the main database; a second backup
  // into the same directory replaces the earlier copy.
  {
    auto d = store::Database::Open(db);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Exec("UPDATE t SET x = 'again'"));
  }
  r = RunKestrovan({"backup", "-db", db, "-o", dir.File("out")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("备份完成：1 个文件"), std::string::npos) << r.out;
  EXPECT_EQ(textOf(dir.File("out/kestrovan.db"), "SELECT x FROM t"), "again");
}

// A source that is missing or not a database fails without leaving a file.
TEST(BackupCommand, BadSourcesLeaveNothing) {
  TempDir dir;
  testing::WriteFile(dir.File("junk.db"), std::string(8192, 'x'));
  for (const char* src : {"missing.db", "junk.db"}) {
    auto r = RunKestrovan({"backup", "-db", dir.File(src), "-o", dir.File("out")});
    EXPECT_EQ(r.exit_code, 1) << src;
    EXPECT_NE(r.err.find("失败"), std::string::npos) << r.err;
    EXPECT_NE(::access(dir.File(std::string("out/") + src).c_str(), F_OK), 0) << src;
    EXPECT_NE(::access(dir.File(std::string("out/") + src + ".tmp").c_str(), F_OK), 0) << src;
  }
}

}  // namespace
}  // namespace kestrovan::cli
