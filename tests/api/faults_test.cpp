// Faults on the web side: `serve` killed in the middle of a write, detail
// files damaged while they are searched, and the main database locked by
// another writer for longer than the server waits.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "api/detail.h"
#include "api_fixture.h"
#include "support/db_query.h"

namespace kestrovan::testing {
namespace {

using namespace std::chrono_literals;

// A port no one listens on at the moment of asking.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string IntegrityCheck(const std::string& db) {
  auto d = store::Database::Open(db);
  if (!d) return d.error().message;
  auto v = d->QueryValue("PRAGMA integrity_check");
  if (!v) return v.error().message;
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return "no text";
}

// `kestrovan serve` as a process on a port of its own.
class ServeProcess {
 public:
  explicit ServeProcess(const std::string& db) : port_(FreePort()) {
    proc_ = StartKestrovan({"serve", "-db", db, "-addr", "127.0.0.1:" + std::to_string(port_)});
  }
  // Waits until the server answers (its start lines come just before it
  // listens, so the first connects may still be refused).
  bool Ready() {
    if (!proc_ || !proc_->WaitForOutput("明细目录")) return false;
    httplib::Client c("127.0.0.1", port_);
    for (int i = 0; i < 400; i++) {
      if (auto res = c.Get("/api/health"); res && res->status == 200) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  httplib::Result Post(const std::string& path, const std::string& body,
                       const std::string& token = "") {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Cookie", "kv_token=" + token);
    return c.Post(path, h, body, "application/json");
  }
  void Kill() {
    proc_->Signal(SIGKILL);
    (void)proc_->Wait();
  }

 private:
  int port_;
  std::unique_ptr<ChildProcess> proc_;
};

std::string Body(std::initializer_list<std::pair<const std::string, std::string>> fields) {
  Json v = Json::object();
  for (const auto& [k, val] : fields) v[k] = val;
  return v.dump();
}

class KilledServeTest : public ApiTest {};

// Kills serve at moments spread over a password change, an alias save and a
// login. Afterwards the database is whole and exactly one of the two
// passwords logs in; the alias is the old or the new one.
TEST_F(KilledServeTest, KilledDuringWritesLeavesOneValidPassword) {
  ASSERT_NO_FATAL_FAILURE(Replay(DefaultLog()));
  std::string current = "first-pass";
  std::string alias = "";
  {
    ServeProcess s(db_);
    ASSERT_TRUE(s.Ready());
    auto r = s.Post("/api/password", Body({{"password", current}}));
    ASSERT_TRUE(r && r->status == 200);
    s.Kill();
  }
  std::mt19937 rng(20260307);
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string next = "pass-" + std::to_string(round);
    const std::string next_alias = "alias-" + std::to_string(round);
    ServeProcess s(db_);
    ASSERT_TRUE(s.Ready());
    auto in = s.Post("/api/login", Body({{"password", current}}));
    ASSERT_TRUE(in && in->status == 200);
    const std::string token = Json::parse(in->body)["token"];
    // Three writes at once, the kill somewhere inside them (a password
    // change takes two key derivations, tens of milliseconds).
    std::thread change([&] {
      (void)s.Post("/api/password", Body({{"old", current}, {"password", next}}));
    });
    std::thread save([&] {
      Json b = {{"id", 1}, {"alias", next_alias}};
      (void)s.Post("/api/alias", b.dump(), token);
    });
    std::thread login([&] { (void)s.Post("/api/login", Body({{"password", current}})); });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 600));
    s.Kill();
    change.join();
    save.join();
    login.join();

    EXPECT_EQ(IntegrityCheck(db_), "ok");
    const std::string got_alias =
        QueryInt(db_, "SELECT COUNT(*) FROM site WHERE id=1 AND alias='" + next_alias + "'") == 1
            ? next_alias
            : alias;
    EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM site WHERE id=1 AND COALESCE(alias,'') IN ('" +
                                alias + "','" + next_alias + "')"),
              1);
    alias = got_alias;

    ServeProcess again(db_);
    ASSERT_TRUE(again.Ready());
    auto old_ok = again.Post("/api/login", Body({{"password", current}}));
    auto new_ok = again.Post("/api/login", Body({{"password", next}}));
    ASSERT_TRUE(old_ok && new_ok);
    const bool o = old_ok->status == 200, n = new_ok->status == 200;
    EXPECT_NE(o, n) << "old " << old_ok->status << ", new " << new_ok->status;
    if (n) current = next;
    again.Kill();
  }
}

// ---- Damaged detail files ----

class DetailDamageTest : public ApiReplayed {
 protected:
  std::string Detail() { return api::detailPath(dir_.path(), kDay); }
  std::string LogsPath() { return "/api/logs?site_id=1&date=" + cal::DateText(kDay); }

  // Searches the day's log from two threads while `damage` runs, then
  // checks every reply was a well-formed answer and the server still
  // answers other requests.
  void SearchWhile(const std::function<void()>& damage) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, answered{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; i++) {
      readers.emplace_back([&] {
        while (!stop.load()) {
          Reply r = Get(LogsPath());
          answered++;
          if (!(r.status == 200 || (r.status == 500 && r.json.contains("error")))) bad++;
        }
      });
    }
    while (answered.load() < 4) std::this_thread::sleep_for(5ms);
    damage();
    const int seen = answered.load();
    while (answered.load() < seen + 6) std::this_thread::sleep_for(5ms);
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Get("/api/overview").status, 200);
    EXPECT_EQ(Get("/api/site/1/summary").status, 200);
    EXPECT_EQ(GetAnon("/api/health").status, 200);
  }
};

TEST_F(DetailDamageTest, DeletedFileIsADayWithoutDetail) {
  ASSERT_EQ(Get(LogsPath()).json["total"], 6);
  SearchWhile([&] { std::filesystem::remove(Detail()); });
  Reply r = Get(LogsPath());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["total"], 0);
  EXPECT_TRUE(r.json.contains("note"));
}

// A file without the day's table: emptied, or just created by the ingest
// side, which adds the table a moment later. Nothing stored yet is no
// failure: the log page is empty, today's export an empty table.
TEST_F(DetailDamageTest, FileWithoutItsTableIsADayWithoutDetail) {
  const std::string day = cal::DateText(kDay);
  const std::function<void()> makes[] = {
      [&] { std::filesystem::resize_file(Detail(), 0); },
      [&] {
        std::filesystem::remove(Detail());
        auto d = store::Database::Open(Detail());
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->Exec("PRAGMA journal_mode=WAL; CREATE TABLE other(x)"));
      },
  };
  for (size_t i = 0; i < std::size(makes); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(makes[i]());
    Reply r = Get(LogsPath());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["total"], 0);
    EXPECT_TRUE(r.json.contains("note"));
    Reply e = Get("/api/export?kind=logs&site_id=1&date=" + day);
    EXPECT_EQ(e.status, 200) << e.body;
    EXPECT_EQ(e.body, "\xEF\xBB\xBF(无数据)\n");
    Reply t = Get("/api/realtime");
    EXPECT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.json["active_request"], 0) << t.body;
  }
}

TEST_F(DetailDamageTest, TruncatedFileIsAnError) {
  const std::string whole = ReadFile(Detail());
  for (uintmax_t size : {uintmax_t{100}, uintmax_t{4096}}) {
    SCOPED_TRACE(size);
    WriteFile(Detail(), whole);  // a whole file again
    ASSERT_EQ(Get(LogsPath()).status, 200);
    SearchWhile([&] { std::filesystem::resize_file(Detail(), size); });
    Reply r = Get(LogsPath());
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.json.value("error", ""), "");
    Reply e = Get("/api/export?kind=logs&site_id=1&date=" + cal::DateText(kDay));
    EXPECT_EQ(e.status, 500) << e.body;
  }
}

TEST_F(DetailDamageTest, CorruptedFileIsAnError) {
  SearchWhile([&] {
    // Garbage over the header and the first pages.
    std::fstream f(Detail(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(3 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  });
  Reply r = Get(LogsPath());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.json.value("error", ""), "");
  EXPECT_EQ(r.body.find(dir_.path()), std::string::npos) << "the error names the file's path";
}

// ---- The main database locked by another writer ----

class LockedDatabaseTest : public ApiReplayed {
 protected:
  // A write gives up on the other process's lock soon: the test waits for
  // the failure, not for the production busy timeout.
  LockedDatabaseTest() {
    tune_ = [](api::Options& o) { o.busy_timeout_ms = 300; };
  }
};

TEST_F(LockedDatabaseTest, WritesAnswer500WithTheDatabaseTextAndRecoverAtOnce) {
  const std::string alias = Json{{"id", 1}, {"alias", "a"}}.dump();
  {
    // An ingest-like writer holds the write lock (a write in progress).
    auto other = store::Database::Open(db_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(
        other->Exec("PRAGMA busy_timeout=0; BEGIN IMMEDIATE; "
                    "UPDATE site SET updated_at=updated_at+1"));
    Reply r = Post("/api/alias", alias);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.json.value("error", "").find("database is locked"), std::string::npos) << r.body;
    r = Post("/api/password", Json{{"old", kPassword}, {"password", "other-pass"}}.dump());
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.json.value("error", "").find("database is locked"), std::string::npos) << r.body;
    // Readers are not held up by a writer.
    EXPECT_EQ(Get("/api/overview").status, 200);
    ASSERT_TRUE(other->Exec("ROLLBACK"));
  }
  EXPECT_EQ(Post("/api/alias", alias).status, 200);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM site WHERE alias='a'"), 1);
  // The password was not changed by the refused request.
  EXPECT_EQ(PostAnon("/api/login", Json{{"password", kPassword}}.dump()).status, 200);
}

}  // namespace
}  // namespace kestrovan::testing
