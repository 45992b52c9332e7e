// A two-day log whose last lines of the first day come after the first lines
// of the second (as a server with several workers writes them), replayed
// from its file, and pushed to `listen` by four senders at once (so lines
// arrive out of order, and lines of the two days interleave around
// midnight), must store the same figures in every table of the main
// database and of every detail database as a replay of the same lines in
// time order: unique counts (per day, per minute, per URI and per client)
// and detail rows included.
//
// Left out, because they depend on the order lines arrive in or on when a
// flush cuts them, not on which lines were counted:
//   - of a session, its last page (the last line fed) and its entry page,
//     referer, device and browser (those of the first line fed);
//   - of a client (dim_ip), its last user agent, and its first time (the
//     time of the first line fed, not the earliest);
//   - of a missing path, its first and last times (likewise);
//   - of a minute, its per-second peaks (a flush that falls within a second
//     stores two partial peaks) and its unique clients and visitors, whose
//     sets restart when lines of an earlier minute reopen it;
//   - sums of durations (float additions in another order), compared rounded;
//   - the clock columns (updated_at) and agent_run rows (one per flush,
//     keyed by the second it ran): of those only each site's largest
//     counts are compared.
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
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

using testing::RunKestrovan;
using testing::StartKestrovan;
using testing::TempDir;

// Columns holding a dictionary id, and their dictionary.
const std::map<std::string, std::string> kIDColumns = {
    {"uri_id", "dict_uri"},       {"in_uri_id", "dict_uri"},      {"last_uri_id", "dict_uri"},
    {"ip_id", "dict_ip"},         {"referer_id", "dict_referer"}, {"ua_id", "dict_ua"},
    {"method_id", "dict_method"},
};

// Per table, the columns left out (see the top of this file).
const std::map<std::string, std::set<std::string>> kLeftOut = {
    {"site", {"created_at", "updated_at"}},
    {"metric_day", {"updated_at"}},
    {"session", {"last_uri_id", "in_uri_id", "referer_id", "device", "browser"}},
    {"dim_ip", {"ua_id", "first_time"}},
    {"missing_path", {"first_time", "last_time"}},
    {"detail_access", {"id"}},
};
// Float sums, compared rounded to 6 significant digits.
const std::set<std::string> kRounded = {"take_sum"};
// Minute columns that depend on arrival order: per-second peaks and the
// open minute's unique sets.
bool OrderDependentMinute(const std::string& c) {
  return c.starts_with("sec_") || c == "ip_count" || c == "uv_count";
}

// Every row of `sql`, one line per row, cells separated by spaces.
std::string Rows(store::Database& d, const std::string& sql) {
  auto st = d.Prepare(sql);
  if (!st) return "prepare: " + st.error().message + "\n";
  std::vector<std::string> rows;
  while (st->Step().value_or(false)) {
    std::string row;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      std::string cell(st->Text(i));
      if (kRounded.contains(std::string(st->ColumnName(i))))
        cell = fmt::format("{:.6g}", std::strtod(cell.c_str(), nullptr));
      row += cell + " ";
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const std::string& r : rows) out += r + "\n";
  return out;
}

std::vector<std::string> Strings(store::Database& d, const std::string& sql) {
  std::vector<std::string> out;
  auto st = d.Prepare(sql);
  while (st && st->Step().value_or(false)) out.emplace_back(st->Text(0));
  return out;
}

// Every table of the database at `path`, rows sorted, dictionary ids
// replaced by their texts (from the main database `main`, attached when
// `path` is a detail database), dictionaries as sets of texts.
std::map<std::string, std::string> DumpDB(const std::string& path, const std::string& main) {
  std::map<std::string, std::string> out;
  auto d = store::Database::Open(path);
  if (!d) return {{"(open)", d.error().message}};
  std::string dicts;
  if (path != main) {
    if (auto st = d->Exec(fmt::format("ATTACH DATABASE '{}' AS m", main)); !st)
      return {{"(attach)", st.error().message}};
    dicts = "m.";
  }
  for (const std::string& t :
       Strings(*d, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    if (t == "sqlite_sequence") continue;
    if (t == "agent_run") {
      out[t] = Rows(*d,
                    "SELECT site_id, MAX(parsed), MAX(errors), MAX(filtered) FROM agent_run"
                    " GROUP BY site_id");
      continue;
    }
    if (t.starts_with("dict_")) {
      out[t] = Rows(*d, fmt::format("SELECT val FROM {}", t));
      continue;
    }
    std::string cols;
    for (const std::string& c :
         Strings(*d, fmt::format("SELECT name FROM pragma_table_info('{}')", t))) {
      if (auto it = kLeftOut.find(t); it != kLeftOut.end() && it->second.contains(c)) continue;
      if (t == "metric_minute" && OrderDependentMinute(c)) continue;
      if (!cols.empty()) cols += ", ";
      if (auto it = kIDColumns.find(c); it != kIDColumns.end()) {
        cols +=
            fmt::format("COALESCE((SELECT val FROM {}{} WHERE id = \"{}\"), '#' || \"{}\") AS {}",
                        dicts, it->second, c, c, c);
      } else {
        cols += fmt::format("\"{}\"", c);
      }
    }
    out[t] = Rows(*d, fmt::format("SELECT {} FROM \"{}\"", cols, t));
  }
  return out;
}

// DumpDB of dir/main.db and of every detail database in `dir`, by file name.
std::map<std::string, std::string> DumpDir(const std::string& dir) {
  const std::string main = dir + "/main.db";
  std::map<std::string, std::string> out;
  for (auto& [t, rows] : DumpDB(main, main)) out["main.db " + t] = std::move(rows);
  std::vector<std::string> details;
  if (DIR* dd = ::opendir(dir.c_str()); dd != nullptr) {
    while (const dirent* e = ::readdir(dd)) {
      const std::string n = e->d_name;
      if (n.starts_with("detail-") && n.ends_with(".db")) details.push_back(n);
    }
    ::closedir(dd);
  }
  for (const std::string& n : details)
    for (auto& [t, rows] : DumpDB(dir + "/" + n, main)) out[n + " " + t] = std::move(rows);
  return out;
}

// Every table of `got` equals the same table of `want`; the first differing
// rows of each table that does not are reported.
void ExpectSameTables(const std::string& what, const std::map<std::string, std::string>& got,
                      const std::map<std::string, std::string>& want) {
  std::set<std::string> tables;
  for (const auto& [t, rows] : want) tables.insert(t);
  for (const auto& [t, rows] : got) tables.insert(t);
  for (const std::string& t : tables) {
    const std::string w = want.contains(t) ? want.at(t) : "(missing)";
    const std::string g = got.contains(t) ? got.at(t) : "(missing)";
    if (w == g) continue;
    std::vector<std::string> wr, gr, only_w, only_g;
    for (size_t a = 0, b; a < w.size(); a = b + 1)
      wr.push_back(w.substr(a, (b = w.find('\n', a)) - a));
    for (size_t a = 0, b; a < g.size(); a = b + 1)
      gr.push_back(g.substr(a, (b = g.find('\n', a)) - a));
    std::set_difference(wr.begin(), wr.end(), gr.begin(), gr.end(), std::back_inserter(only_w));
    std::set_difference(gr.begin(), gr.end(), wr.begin(), wr.end(), std::back_inserter(only_g));
    std::string diff;
    for (size_t i = 0; i < std::min<size_t>(only_w.size(), 5); ++i)
      diff += "  want: " + only_w[i] + "\n";
    for (size_t i = 0; i < std::min<size_t>(only_g.size(), 5); ++i)
      diff += "  got:  " + only_g[i] + "\n";
    ADD_FAILURE() << what << ", " << t << ": " << only_w.size() << " rows missing, "
                  << only_g.size() << " rows not expected\n"
                  << diff;
  }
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
