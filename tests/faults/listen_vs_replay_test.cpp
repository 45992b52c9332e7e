// The same log, once replayed from a file and once pushed to `listen` by
// several senders at once (so lines arrive out of order, and lines of two
// days interleave around midnight), must give the same counts in every table.
// Left out: unique counts (a day entered again starts its unique sets afresh,
// so around midnight they may come out lower through listen) and slow rows
// (capped per flush, and the two flush at different moments).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_support.h"
#include "store/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

using testing::RunKestrovan;
using testing::StartKestrovan;
using testing::TempDir;

// Every row of `sql`, one line per row, cells separated by spaces.
std::string Rows(const std::string& db, const std::string& sql) {
  auto d = store::Database::Open(db);
  if (!d) return "open: " + d.error().message;
  auto st = d->Prepare(sql);
  if (!st) return "prepare: " + st.error().message;
  std::string out;
  while (st->Step().value_or(false)) {
    for (int i = 0; i < st->ColumnCount(); ++i) out += fmt::format("{} ", st->Text(i));
    out += "\n";
  }
  return out;
}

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
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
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

TEST(ListenVsReplay, SameCountsFromConcurrentSendersAsFromTheFile) {
  TempDir dir;
  const std::string log = dir.File("access.json");
  // Two days, so that the senders' lines cross midnight out of order.
  auto gen = testing::RunProcess({KESTROVAN_LOGGEN, "-n", "40000", "-format", "json", "-days", "2",
                                  "-start", "2024-03-20", "-seed", "5", "-o", log});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  std::vector<std::string> lines;
  {
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  }
  ASSERT_EQ(lines.size(), 40000u);

  const std::string replayed = dir.File("replay.db");
  auto r = RunKestrovan({"replay", "-db", replayed, "-detail=false", log}, {kZoneEnv});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string listened = dir.File("listen.db");
  const std::string sock = dir.File("kv.sock");
  auto p = StartKestrovan({"listen", "-db", listened, "-sock", sock, "-detail=false"}, {kZoneEnv});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("已就绪")) << p->Wait().err;
  EXPECT_EQ(SendFromThreads(sock, lines, 4), 40000);
  p->Signal(SIGTERM);
  const auto done = p->Wait();
  ASSERT_EQ(done.exit_code, 0) << done.err;

  const char* const queries[] = {
      "SELECT date, request, page_request, pv, spider_request, fake_spider_request, slow_count,"
      " sent_bytes, recv_bytes FROM metric_day ORDER BY date",
      "SELECT date, hour, SUM(request), SUM(page_request), SUM(pv), SUM(sent_bytes)"
      " FROM metric_minute GROUP BY date, hour ORDER BY date, hour",
      "SELECT date, status, count FROM dim_status ORDER BY date, status",
      "SELECT date, COUNT(*), SUM(request), SUM(page_request), SUM(spider_request), SUM(sent_bytes)"
      " FROM dim_uri GROUP BY date ORDER BY date",
      "SELECT date, COUNT(*), SUM(request), SUM(page_request), SUM(spider)"
      " FROM dim_ip GROUP BY date ORDER BY date",
      "SELECT date, COUNT(*), SUM(request) FROM dim_referer GROUP BY date ORDER BY date",
      "SELECT date, spider_id, total, fake, h0, h12, h23 FROM dim_spider ORDER BY date, spider_id",
      "SELECT date, COUNT(*), SUM(count) FROM dim_ua GROUP BY date ORDER BY date",
      "SELECT date, COUNT(*), SUM(request) FROM session GROUP BY date ORDER BY date",
      "SELECT date, COUNT(*), SUM(count) FROM missing_path GROUP BY date ORDER BY date",
  };
  for (const char* q : queries) {
    const std::string want = Rows(replayed, q);
    EXPECT_NE(want, "") << q;
    EXPECT_EQ(Rows(listened, q), want) << q;
  }
}

}  // namespace
}  // namespace kestrovan::faults
