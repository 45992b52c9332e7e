// kill -9 at random moments during replay, tail and listen.
//
// What a crash may cost, as these tests measure it:
//  - The main database always passes PRAGMA integrity_check, and every
//    snapshot is stored whole or not at all: a day's request count agrees
//    between metric_day, metric_minute, dim_status and dim_uri at every kill.
//  - replay: what is stored is exactly the file's first K lines, for some K;
//    the lines after the last flush are lost (a flush comes every 200,000
//    lines, at each day change and every 2 s). A replay has no positions:
//    running it again counts the stored lines twice.
//  - tail: nothing is lost and nothing counted twice. Each site's snapshot
//    is stored with the position of the last line of the file it holds, in
//    the same transaction; a restart reads again from the last position
//    where every line was stored (the offsets file's, or the database's if
//    further on) and does not ingest a line its site has stored already.
//  - listen: datagrams have no positions; the lines received after the last
//    stored snapshot are lost: those in the listener's in-memory queue,
//    those fed to the aggregator since its last snapshot (a site is flushed
//    every 5,000 lines and every 2 s), and snapshots taken but not yet
//    written, plus the datagrams still in the socket. The test watches the
//    stored count while it sends: a kill may lose only lines that were not
//    yet seen stored, and never what was seen stored.
// The restarted tail and listen continue today's stored totals.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "faults/fault_support.h"
#include "store/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

using testing::StartKestrovan;
using testing::TempDir;

constexpr int kKilledExit = 128 + SIGKILL;

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseZone();
    today_ = Today();
  }
  // A test whose lines are dated today cannot compare days across midnight.
  void TearDown() override {
    if (Today() != today_) GTEST_SKIP() << "the date changed during the test";
  }

  // Checks what a killed process left: a sound file and whole snapshots.
  void ExpectConsistent(const std::string& db, int date) {
    EXPECT_EQ(Integrity(db), "ok");
    const DayFigures f = Figures(db, date);
    EXPECT_TRUE(f.day == f.minutes && f.day == f.status && f.day == f.uris) << ToString(f);
  }

  TempDir dir_;
  int today_ = 0;
};

// ---- replay ----

// Requests per (date, hour, minute) of the first `lines` lines of a log in
// the text format with times like [30/Mar/2024:23:59:58 +0800].
std::map<std::tuple<int, int, int>, int64_t> MinutesOfPrefix(const std::string& path,
                                                             int64_t lines) {
  static const std::map<std::string, int> kMonths = {
      {"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4},  {"May", 5},  {"Jun", 6},
      {"Jul", 7}, {"Aug", 8}, {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12}};
  std::map<std::tuple<int, int, int>, int64_t> out;
  std::ifstream in(path);
  std::string line;
  for (int64_t n = 0; n < lines && std::getline(in, line); ++n) {
    const size_t b = line.find('[');
    if (b == std::string::npos || line.size() < b + 18) continue;
    const std::string_view t = std::string_view(line).substr(b + 1);  // dd/Mon/yyyy:HH:MM
    const int day = std::stoi(std::string(t.substr(0, 2)));
    const int month = kMonths.at(std::string(t.substr(3, 3)));
    const int year = std::stoi(std::string(t.substr(7, 4)));
    ++out[{year * 10000 + month * 100 + day, std::stoi(std::string(t.substr(12, 2))),
           std::stoi(std::string(t.substr(15, 2)))}];
  }
  return out;
}

TEST_F(CrashTest, ReplayKilledStoresAWholePrefix) {
  const std::string log = dir_.File("access.log");
  constexpr int64_t kLines = 400000;
  // Sixteen days: a flush at every day change, so kills land between many.
  auto gen = testing::RunProcess({KESTROVAN_LOGGEN, "-n", std::to_string(kLines), "-days", "16",
                                  "-start", "2024-03-20", "-seed", "3", "-o", log});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;

  auto rng = SeededRandom();
  // Kills that landed while the replay was storing: some lines stored, not
  // all. Without them the test would only have checked empty or complete
  // databases, so rounds go on (up to a limit) until enough of them came.
  int mid_run = 0;
  for (int round = 0; round < 12 && mid_run < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string db = dir_.File(fmt::format("replay-{}.db", round));
    auto p = StartKestrovan({"replay", "-db", db, log}, {kZoneEnv});
    ASSERT_TRUE(p);
    if (round < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(Between(rng, 50, 1000)));
    } else {
      // A busy machine may not have stored anything by then: later rounds
      // wait until the first lines are stored (or the replay has ended),
      // then kill at a random moment soon after.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < give_up &&
             QueryInt(db, "SELECT COALESCE(SUM(request), 0) FROM metric_minute") <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(Between(rng, 0, 300)));
    }
    p->Signal(SIGKILL);
    const auto r = p->Wait();
    EXPECT_TRUE(r.exit_code == kKilledExit || r.exit_code == 0) << r.exit_code << r.err;
    // A kill that comes before the database was created (a slow start, as
    // under sanitizers) stores nothing, which is a prefix too.
    if (!std::filesystem::exists(db)) continue;

    EXPECT_EQ(Integrity(db), "ok");
    // So does one that comes while the schema is being made.
    if (QueryInt(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'metric_minute'") == 0)
      continue;
    const int64_t stored = QueryInt(db, "SELECT COALESCE(SUM(request), 0) FROM metric_minute");
    ASSERT_GE(stored, 0);
    ASSERT_LE(stored, kLines);
    std::map<std::tuple<int, int, int>, int64_t> minutes;
    if (stored > 0) {
      auto d = store::Database::Open(db);
      ASSERT_TRUE(d);
      auto st = d->Prepare("SELECT date, hour, minute, request FROM metric_minute");
      ASSERT_TRUE(st);
      while (st->Step().value_or(false))
        minutes[{static_cast<int>(st->Int(0)), static_cast<int>(st->Int(1)),
                 static_cast<int>(st->Int(2))}] = st->Int(3);
    }
    EXPECT_TRUE(minutes == MinutesOfPrefix(log, stored))
        << "stored minutes are not the first " << stored << " lines";
    std::set<int> dates;
    for (const auto& [key, n] : minutes) dates.insert(std::get<0>(key));
    for (int date : dates) {
      const DayFigures f = Figures(db, date);
      EXPECT_TRUE(f.day == f.minutes && f.day == f.status && f.day == f.uris)
          << date << ": " << ToString(f);
    }
    if (stored > 0 && stored < kLines) ++mid_run;
    std::printf("replay killed: the first %lld of %lld lines stored\n",
                static_cast<long long>(stored), static_cast<long long>(kLines));
  }
  EXPECT_GE(mid_run, 1) << "no kill landed while the replay was storing";
}

// ---- tail ----

// Appends lines of the current time to a log in batches until stopped.
class LogWriter {
 public:
  LogWriter(std::string path, int64_t first) : path_(std::move(path)), next_(first) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::string batch;
        const std::time_t now = std::time(nullptr);
        for (int k = 0; k < 50; ++k) batch += Line(now, next_ + k);
        if (!Append(path_, batch)) return;
        next_ += 50;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~LogWriter() { Stop(); }
  // Stops and returns the number of lines written so far (all batches whole).
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return next_;
  }

 private:
  const std::string path_;
  int64_t next_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The furthest position stored in the database for `log` (any site's row),
// or 0.
int64_t StoredPosition(const std::string& db, const std::string& log) {
  auto d = store::Database::Open(db);
  if (!d) return 0;
  auto v = d->QueryValue("SELECT MAX(offset) FROM tail_position WHERE path = ?", log);
  return v && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : 0;
}

// Per date, the request totals every table keeps.
std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> TableTotals(const std::string& db) {
  static const std::pair<const char*, const char*> kTotals[] = {
      {"metric_day", "request"}, {"metric_minute", "request"}, {"dim_uri", "request"},
      {"dim_ip", "request"},     {"dim_referer", "request"},   {"dim_status", "count"},
      {"dim_method", "count"},   {"dim_spider", "total"},      {"dim_ua", "count"},
      {"dim_browser", "count"},  {"dim_os", "count"},          {"session", "request"},
      {"missing_path", "count"}};
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> out;
  auto d = store::Database::Open(db);
  if (!d) return out;
  for (const auto& [table, column] : kTotals) {
    auto q = d->Prepare(
        fmt::format("SELECT date, SUM({}) FROM {} GROUP BY date ORDER BY date", column, table));
    if (!q) continue;
    auto& rows = out[table];
    for (auto more = q->Step(); more && *more; more = q->Step())
      rows.emplace_back(q->Int(0), q->Int(1));
  }
  return out;
}

TEST_F(CrashTest, TailKilledCountsEveryLineOnce) {
  const std::string db = dir_.File("main.db");
  const std::string log = dir_.File("access.log");
  const std::vector<std::string> args = {"tail", "-db", db, "-detail=false", log};
  auto rng = SeededRandom();

  int64_t written = 0;  // lines in the log
  int landed = 0;       // kills after this run had stored positions of its own
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Lines written while tail is not running.
    const int64_t between = Between(rng, 0, 300);
    std::string batch;
    for (int64_t i = 0; i < between; ++i) batch += Line(std::time(nullptr), written + i);
    ASSERT_TRUE(Append(log, batch));
    written += between;

    const int64_t position_before = StoredPosition(db, log);
    auto p = StartKestrovan(args, {kZoneEnv});
    ASSERT_TRUE(p);
    LogWriter writer(log, written);
    std::this_thread::sleep_for(std::chrono::milliseconds(Between(rng, 100, 3000)));
    p->Signal(SIGKILL);
    const auto r = p->Wait();
    written = writer.Stop();
    EXPECT_EQ(r.exit_code, kKilledExit) << r.err;

    ExpectConsistent(db, today_);
    // At no kill is a line counted twice.
    const int64_t stored = Figures(db, today_).day;
    ASSERT_LE(stored, written);
    const int64_t position = StoredPosition(db, log);
    if (position > position_before) ++landed;
    std::printf("tail killed: %lld lines written, %lld stored, stored position %lld -> %lld\n",
                static_cast<long long>(written), static_cast<long long>(stored),
                static_cast<long long>(position_before), static_cast<long long>(position));
  }
  EXPECT_GE(landed, 1) << "no kill came after positions of its run were stored";

  // A last run reads to the end: every line stored once, in every table.
  auto p = StartKestrovan(args, {kZoneEnv});
  ASSERT_TRUE(p);
  WaitForDay(db, today_, written);
  p->Signal(SIGTERM);
  const auto r = p->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ExpectConsistent(db, today_);
  EXPECT_EQ(Figures(db, today_).day, written);
  const std::string replayed = dir_.File("replay.db");
  const auto rr = testing::RunKestrovan({"replay", "-db", replayed, log}, {kZoneEnv});
  ASSERT_EQ(rr.exit_code, 0) << rr.err;
  const auto want = TableTotals(replayed);
  ASSERT_EQ(want.at("metric_day").size(), 1u);
  EXPECT_EQ(want.at("metric_day")[0].second, written);
  EXPECT_EQ(TableTotals(db), want);
}

// ---- listen ----

// Sends one line per datagram until stopped or the receiver is gone.
class DatagramSender {
 public:
  explicit DatagramSender(const std::string& sock, int64_t first) : next_(first) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval timeout{0, 200000};  // a blocked send looks at the stop flag now and then
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    thread_ = std::thread([this, addr] {
      while (!stop_.load()) {
        const std::string line = Line(std::time(nullptr), next_);
        const ssize_t n = ::sendto(fd_, line.data(), line.size() - 1, 0,
                                   reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (n >= 0) {
          ++next_;
          ++sent_;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;  // the receiver is gone
        }
      }
    });
  }
  ~DatagramSender() {
    Stop();
    ::close(fd_);
  }
  // Stops; returns the lines accepted by the socket.
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }
  int64_t next() const { return next_.load(); }

 private:
  int fd_ = -1;
  std::atomic<int64_t> next_;
  std::atomic<int64_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(CrashTest, ListenKilledLosesAtMostWhatWasSentAfterItsLastFlush) {
  const std::string db = dir_.File("main.db");
  const std::string sock = dir_.File("kv.sock");
  const std::vector<std::string> args = {"listen", "-db", db, "-sock", sock, "-detail=false"};
  auto rng = SeededRandom();

  int64_t next = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int64_t stored_before = Figures(db, today_).day;
    auto p = StartKestrovan(args, {kZoneEnv});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForOutput("已就绪")) << p->Wait().err;
    DatagramSender sender(sock, next);
    // Watch the stored count until the kill, which comes at a random moment
    // after at least one flush of this round was seen.
    const auto kill_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Between(rng, 100, 3000));
    const auto give_up = kill_at + std::chrono::seconds(30);
    int64_t seen = stored_before;  // the last stored count seen before the kill
    while (std::chrono::steady_clock::now() < kill_at ||
           (seen == stored_before && std::chrono::steady_clock::now() < give_up)) {
      seen = std::max(seen, Figures(db, today_).day);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    p->Signal(SIGKILL);
    const auto r = p->Wait();
    const int64_t sent = sender.Stop();
    next = sender.next();
    EXPECT_EQ(r.exit_code, kKilledExit) << r.err;

    ExpectConsistent(db, today_);
    const int64_t stored = Figures(db, today_).day - stored_before;
    // Nothing counted twice, and the loss is at most what was sent but not
    // yet seen stored when the test last looked before the kill.
    ASSERT_GT(seen, stored_before) << "no flush seen in this round";
    ASSERT_LE(stored, sent);
    EXPECT_LE(sent - stored, sent - (seen - stored_before));
    std::printf(
        "listen killed: %lld lines sent, %lld seen stored before the kill, %lld stored, "
        "%lld lost\n",
        static_cast<long long>(sent), static_cast<long long>(seen - stored_before),
        static_cast<long long>(stored), static_cast<long long>(sent - stored));
  }

  // A clean run afterwards continues today's totals and loses nothing.
  const int64_t stored_before = Figures(db, today_).day;
  auto p = StartKestrovan(args, {kZoneEnv});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("已就绪")) << p->Wait().err;
  DatagramSender sender(sock, next);
  while (sender.next() < next + 3000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int64_t sent = sender.Stop();
  p->Signal(SIGTERM);
  const auto r = p->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ExpectConsistent(db, today_);
  EXPECT_EQ(Figures(db, today_).day, stored_before + sent);
}

}  // namespace
}  // namespace kestrovan::faults
