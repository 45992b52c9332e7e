// A two-day log whose last lines of the first day come after the first lines
// of the second (as a server with several workers writes them), replayed
// from its file, and pushed to `listen` by four senders at once (so lines
// arrive out of order, and lines of the two days interleave around
// midnight), must store the same figures in every table of the main
// database and of every detail database as a replay of the same lines in
// time order: unique counts (per day, per minute, per URI and per client)
// and detail rows included.
//
// What is left out of the comparison, and why: support/table_dump.h.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_support.h"
#include "store/sqlite.h"
#include "support/process.h"
#include "support/table_dump.h"
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

using testing::DumpDir;
using testing::ExpectSameTables;
using testing::RunKestrovan;
using testing::StartKestrovan;
using testing::TempDir;

// Sends the lines from `threads` sockets at once, line i from socket i mod
// threads; blocks while the receiver's queue is full. Returns lines sent.
int64_t SendFromThreads(const std::string& sock, const std::vector<std::string>& lines,
                        int threads) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  std::vector<int64_t> sent(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return;
      for (size_t i = t; i < lines.size(); i += threads) {
        ssize_t r;
        do {
          r = ::send(fd, lines[i].data(), lines[i].size(), 0);
        } while (r < 0 && (errno == EINTR || errno == EAGAIN));
        if (r < 0) break;
        ++sent[t];
      }
      ::close(fd);
    });
  }
  for (auto& th : pool) th.join();
  int64_t total = 0;
  for (int64_t n : sent) total += n;
  return total;
}

// The day (days since 1970 at +0800) of a JSON line's "msec".
int64_t DayOf(const std::string& line) {
  const size_t p = line.find("\"msec\":");
  if (p == std::string::npos) return -1;
  return (std::atoll(line.c_str() + p + 7) + 8 * 3600) / 86400;
}

TEST(ListenVsReplay, SameFiguresInEveryTableFromConcurrentSendersAsFromTheFile) {
  TempDir dir;
  const std::string generated = dir.File("generated.json");
  auto gen = testing::RunProcess({KESTROVAN_LOGGEN, "-n", "40000", "-format", "json", "-days", "2",
                                  "-start", "2024-03-20", "-seed", "5", "-o", generated});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  std::vector<std::string> in_order;
  {
    std::ifstream in(generated);
    for (std::string l; std::getline(in, l);) in_order.push_back(std::move(l));
  }
  ASSERT_EQ(in_order.size(), 40000u);

  // The last 300 lines of the first day come late: one after every third of
  // the second day's first 900 lines.
  const auto first_new = std::find_if(in_order.begin(), in_order.end(), [&](const std::string& l) {
    return DayOf(l) > DayOf(in_order.front());
  });
  ASSERT_GT(first_new - in_order.begin(), 300);
  ASSERT_GT(in_order.end() - first_new, 900);
  std::vector<std::string> lines(in_order.begin(), first_new - 300);
  for (int i = 0; i < 900; ++i) {
    lines.push_back(*(first_new + i));
    if (i % 3 == 2) lines.push_back(*(first_new - 300 + i / 3));
  }
  lines.insert(lines.end(), first_new + 900, in_order.end());
  ASSERT_EQ(lines.size(), in_order.size());
  const std::string log = dir.File("access.json");
  {
    std::ofstream out(log);
    for (const std::string& l : lines) out << l << '\n';
  }

  const std::string replayed = dir.File("replay");
  const std::string listened = dir.File("listen");
  ASSERT_EQ(::mkdir(replayed.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(listened.c_str(), 0755), 0);
  auto r = RunKestrovan({"replay", "-db", replayed + "/main.db", "-route", "-detail=true", log},
                        {kZoneEnv});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string sock = dir.File("kv.sock");
  auto p = StartKestrovan({"listen", "-db", listened + "/main.db", "-sock", sock, "-detail=true"},
                          {kZoneEnv});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("已就绪")) << p->Wait().err;
  EXPECT_EQ(SendFromThreads(sock, lines, 4), 40000);
  p->Signal(SIGTERM);
  const auto done = p->Wait();
  ASSERT_EQ(done.exit_code, 0) << done.err;

  // The reference: the log in time order, where no line comes late.
  const std::string in_time_order = dir.File("in-order");
  ASSERT_EQ(::mkdir(in_time_order.c_str(), 0755), 0);
  auto o = RunKestrovan(
      {"replay", "-db", in_time_order + "/main.db", "-route", "-detail=true", generated},
      {kZoneEnv});
  ASSERT_EQ(o.exit_code, 0) << o.err;

  const auto reference = DumpDir(in_time_order);
  // Both days' detail files, and the tables the comparison rests on, are there.
  for (const char* t :
       {"main.db metric_day", "main.db dim_uri", "main.db dim_ip", "main.db session",
        "detail-20240320.db detail_access", "detail-20240321.db detail_access"}) {
    ASSERT_TRUE(reference.contains(t)) << t;
    EXPECT_NE(reference.at(t), "") << t;
  }
  ExpectSameTables("replay of the log with late lines", DumpDir(replayed), reference);
  ExpectSameTables("listen, four senders", DumpDir(listened), reference);
}

}  // namespace
}  // namespace kestrovan::faults
