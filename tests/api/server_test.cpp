// The frame: route table, static files, methods, headers, limits, request log.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "api/db.h"
#include "api/query.h"
#include "api/reply.h"
#include "api/request_log.h"
#include "api/router.h"
#include "api_fixture.h"

namespace kestrovan::testing {
namespace {

// A request for one route of the table with its {id} filled in.
std::string concretePath(std::string_view pattern) {
  std::string p(pattern);
  // Only the first "{id}" is replaced, with "1", which is enough for any pattern that has a single
  // id segment.
  if (auto i = p.find("{id}"); i != std::string::npos) p.replace(i, 4, "1");
  return p;
}

class ServerTest : public ApiTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Replay(DefaultLog()));
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // Each route marked login must refuse both a request with no token and one with a well-formed
  // but unknown 64-character token.
  void expectEveryProtectedRouteRefused() {
    int protected_routes = 0;
    for (const api::Route& r : api::Server::Routes()) {
      if (!r.login) continue;
      protected_routes++;
      const std::string path = concretePath(r.pattern);
      // The POST body is valid JSON with plausible fields, so a 401 shows the login check and not
      // a 400 for bad input.
      Reply got = r.method == "GET" ? GetAnon(path) : PostAnon(path, R"({"id":1,"alias":"x"})");
      EXPECT_EQ(got.status, 401) << r.method << " " << path;
      EXPECT_EQ(got.json, Json({{"error", "未登录"}})) << r.method << " " << path;
      // A wrong token is no better than none.
      httplib::Headers bad = {{"X-Kestrovan-Token", std::string(64, 'a')}};
      got = r.method == "GET" ? GetAnon(path, bad) : PostAnon(path, "{}", bad);
      EXPECT_EQ(got.status, 401) << r.method << " " << path;
    }
    // A lower bound on the protected routes makes the test fail if routes drop out of the table or
    // lose their login flag.
    EXPECT_GE(protected_routes, 21);
  }
};

TEST_F(ServerTest, EveryProtectedRouteAnswers401BeforeAndAfterThePasswordIsSet) {
  expectEveryProtectedRouteRefused();
  ASSERT_NO_FATAL_FAILURE(Login());
  // After Login the fixture has a session, but the anonymous helpers send no token, so the refusal
  // must still be the same.
  expectEveryProtectedRouteRefused();
}

TEST_F(ServerTest, OpenRoutesNeedNoLogin) {
  EXPECT_EQ(GetAnon("/api/health").status, 200);
  EXPECT_EQ(GetAnon("/api/session").status, 200);
  EXPECT_EQ(PostAnon("/api/logout", "{}").status, 200);
}

TEST_F(ServerTest, UnknownPathsAndMethods) {
  ASSERT_NO_FATAL_FAILURE(Login());
  struct Case {
    std::string method, path;
    int status;
  };
  // A path no route knows answers 404 to GET but 405 to POST; a known path with the wrong method
  // answers 405, including POST to a static file.
  const Case cases[] = {
      {"GET", "/api/nothing", 404},  // static handler, not a JSON error
      {"GET", "/api/login", 404},    // exists only as POST
      {"GET", "/no/such/file.js", 404},
      {"GET", "/api/site//summary", 404},  // {id} needs a non-empty segment
      {"GET", "/api/site/1/summary/x", 404},
      {"POST", "/api/overview", 405},
      {"POST", "/index.html", 405},
      {"POST", "/api/nothing", 405},
      {"PUT", "/api/login", 405},
      {"DELETE", "/api/overview", 405},
  };
  for (const Case& c : cases) {
    Reply r = Send(c.method, c.path, "{}", {}, true);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 404) {
      // A 404 comes from the static handler, so its body is not JSON and parses to null.
      EXPECT_TRUE(r.json.is_null()) << r.body;
    }
  }
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
  Reply get = GetAnon("/api/health");
  // HEAD keeps the status and the JSON content type of GET but sends an empty body; it still goes
  // through the login check and the static handler.
  Reply head = Send("HEAD", "/api/health", "", {}, false);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Send("HEAD", "/api/overview", "", {}, false).status, 401);
  EXPECT_EQ(Send("HEAD", "/", "", {}, false).status, 200);
  EXPECT_EQ(Send("HEAD", "/nothing", "", {}, false).status, 404);
  EXPECT_EQ(get.status, 200);
}

TEST_F(ServerTest, SecurityHeadersOnEveryReply) {
  for (const std::string path : {"/", "/api/health", "/api/overview", "/nothing"}) {
    Reply r = GetAnon(path);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer") << path;
    EXPECT_NE(r.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
        << path;
    // Exactly one policy header, so the page's own policy is not added twice.
    EXPECT_EQ(r.headers.count("Content-Security-Policy"), 1u) << path;
    if (path.starts_with("/api/")) {
      EXPECT_EQ(r.Header("Cache-Control"), "no-store") << path;
    }
  }
  Reply page = GetAnon("/");
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(ServerTest, BodiesOverOneMebibyteAreRefused) {
  // The password alone is 1<<20 plus 10 bytes, just past the limit, so the size check answers 413
  // before the login handler reads anything.
  std::string big = R"({"password":")" + std::string((1 << 20) + 10, 'a') + "\"}";
  EXPECT_EQ(PostAnon("/api/login", big).status, 413);
  // A small body reaches the login handler and gets its own 403, showing the 413 came from the
  // size.
  EXPECT_EQ(PostAnon("/api/login", R"({"password":"x"})").status, 403);
}

// 64 clients that connect and say nothing must not keep a 65th from an answer.
TEST_F(ServerTest, IdleConnectionsDoNotStarveOthers) {
  std::vector<int> idle;
  for (int i = 0; i < 64; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each socket connects and sends nothing, so it holds a server connection until the server's
    // read timeout.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  httplib::Client c("127.0.0.1", server_->port());
  c.set_read_timeout(3, 0);  // well under the idle connections' read timeout
  auto res = c.Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (int fd : idle) ::close(fd);
}

TEST(ReplyHelpers, ParseDateQIntAndDateList) {
  const int today = 20240310;
  EXPECT_EQ(api::parseDate("2024-03-07", today), 20240307);
  EXPECT_EQ(api::parseDate("20240307", today), 20240307);
  // Only the dashed form with padded month and day, or eight characters, is taken; "2024-3-7",
  // letters and empty fall back to today.
  EXPECT_EQ(api::parseDate("2024-3-7", today), today);
  EXPECT_EQ(api::parseDate("abcdefgh", today), today);
  EXPECT_EQ(api::parseDate("", today), today);
  // Digits are not checked as a calendar date: month 13 and day 45 give 20241345.
  EXPECT_EQ(api::parseDate("2024-13-45", today), 20241345);

  httplib::Request r;
  r.params = {{"a", "abc"}, {"b", ""},  {"c", "12345678901234567890"},
              {"d", "-5"},  {"e", "7"}, {"e", "8"}};
  EXPECT_EQ(api::qInt(r, "a", 9), 9);
  EXPECT_EQ(api::qInt(r, "b", 9), 9);
  // Twenty digits overflow int64, so the default comes back, like any unparsable value.
  EXPECT_EQ(api::qInt(r, "c", 9), 9);
  EXPECT_EQ(api::qInt(r, "d", 9), -5);
  // With "e" given twice, the first value, 7, wins.
  EXPECT_EQ(api::qInt(r, "e", 9), 7);
  EXPECT_EQ(api::qInt(r, "zz", 9), 9);
  // qStr treats an empty value like an absent key and returns the default.
  EXPECT_EQ(api::qStr(r, "b", "def"), "def");
  EXPECT_EQ(api::qStr(r, "a", "def"), "abc");

  EXPECT_EQ(api::dateList(0, today), std::vector<int>{today});
  // The list runs oldest to newest and ends at today; zero or negative days give today alone, and
  // 1000 is capped at 365.
  EXPECT_EQ(api::dateList(-3, today), std::vector<int>{today});
  EXPECT_EQ(api::dateList(1000, today).size(), 365u);
  EXPECT_EQ(api::dateList(1000, today).back(), today);
  // Day arithmetic follows the calendar: one day before 20240301 is the leap day, and before
  // 20240101 is 20231231.
  EXPECT_EQ(api::dateList(2, 20240301), (std::vector<int>{20240229, 20240301}));
  EXPECT_EQ(api::dateList(2, 20240101), (std::vector<int>{20231231, 20240101}));
}

TEST(ReplyHelpers, PathSiteID) {
  struct Case {
    std::string path;
    int64_t id;
    bool ok;
  };
  const Case cases[] = {
      {"/api/site/42/summary", 42, true},
      {"/api/site/-3/uris", -3, true},
      {"/api/site/abc/uris", 0, false},
      {"/api/site/99999999999999999999/uris", INT64_MAX, false},
      {"/api/site/-99999999999999999999/uris", INT64_MIN, false},
  };
  for (const Case& c : cases) {
    httplib::Request r;
    r.method = "GET";
    r.path = c.path;
    auto got = api::pathSiteID(r);
    EXPECT_EQ(got.id, c.id) << c.path;
    EXPECT_EQ(got.ok, c.ok) << c.path;
  }
}

TEST(ReplyHelpers, WriteJSONReplacesEachInvalidByte) {
  httplib::Response w;
  api::writeJSON(w, Json{{"k", std::string("a\xff\xfe"
                                           "b")},
                         {"n", 5},
                         {"x", 1.5}});
  // Each invalid byte becomes its own U+FFFD (EF BF BD), so two bad bytes give two marks; the body
  // ends with a newline.
  EXPECT_EQ(w.body,
            "{\"k\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\",\"n\":5,\"x\":1.5}\n");
  EXPECT_EQ(w.get_header_value("Content-Type"), "application/json; charset=utf-8");
  httplib::Response e;
  api::writeErr(e, 400, "请求格式错误");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.body, "{\"error\":\"请求格式错误\"}\n");
}

TEST(ReplyHelpers, DatabaseURIEscapesQueryAndFragment) {
  EXPECT_EQ(api::DatabaseURI("/var/lib/k.db"), "file:///var/lib/k.db");
  // A relative path gets "file:" alone, and '?', '#' and '%' become %3f, %23 and %25 so they stay
  // part of the file name.
  EXPECT_EQ(api::DatabaseURI("a?mode=ro#x%y.db"), "file:a%3fmode=ro%23x%25y.db");
  EXPECT_EQ(api::DatabaseURI("//host/x.db"), "file:////host/x.db");
}

TEST(ReplyHelpers, DurationText) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(api::DurationText(nanoseconds(35200)), "35.2µs");
  EXPECT_EQ(api::DurationText(nanoseconds(1204000)), "1.204ms");
  EXPECT_EQ(api::DurationText(nanoseconds(999)), "999ns");
  EXPECT_EQ(api::DurationText(nanoseconds(1500000000)), "1.5s");
  // The largest unit that fits is picked, trailing zeros dropped; 90000000000 ns is 90 s, written
  // as minutes and seconds, "1m30s".
  EXPECT_EQ(api::DurationText(nanoseconds(90000000000)), "1m30s");
}

}  // namespace
}  // namespace kestrovan::testing
