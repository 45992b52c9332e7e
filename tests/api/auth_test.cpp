// Login: first password, login, logout, password change, token carriers,
// expiry, restart, login links, throttling, request-forgery guard.
#include <cstdlib>
#include <thread>

#include "api/login.h"
#include "api_fixture.h"
#include "store/sqlite.h"
#include "support/db_query.h"

namespace kestrovan::testing {
namespace {

// The fixture replays the default log and starts a server but never logs in, so each test begins
// with no password set. Every helper below goes through the Anon calls, so any token a test uses
// is one it passes explicitly.
class AuthTest : public ApiTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Replay(DefaultLog()));
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  // The old field is always sent, even when empty. While no password exists the server ignores it,
  // as the first-password test shows.
  Reply setPassword(const std::string& pw, const std::string& old = "") {
    return PostAnon("/api/password", Json{{"password", pw}, {"old", old}}.dump());
  }
  Reply login(const std::string& pw) {
    return PostAnon("/api/login", Json{{"password", pw}}.dump());
  }
  // Carries the token in the X-Kestrovan-Token header rather than a cookie. GetAnon adds no
  // kv_token cookie, and a cookie would take precedence over the header.
  Reply withToken(const std::string& path, const std::string& token) {
    return GetAnon(path, {{"X-Kestrovan-Token", token}});
  }
  // Opens its own connection to the database file. It returns "" both when the query fails and
  // when the value is not text, so a missing row and an empty value look alike here.
  std::string storedPassword() {
    auto d = store::Database::Open(db_);
    auto v = d->QueryValue("SELECT val FROM setting WHERE key='password'");
    return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
  }
};

// The page formats times with the server's offset, so the session must carry
// the zone the figures were counted in, not the browser's.
TEST_F(AuthTest, SessionReportsTheServersZone) {
  // Saves TZ so it can be restored at the end. The answers change between requests on the same
  // running server after setenv plus tzset, so the offset is taken from the process zone when each
  // request is handled. For Shanghai that is 8 * 3600 = 28800.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  Reply s = GetAnon("/api/session");
  EXPECT_EQ(s.json["utc_offset"], 8 * 3600);
  EXPECT_EQ(s.json["tz"], "CST");
  // A POSIX TZ string naming zone UTC with offset zero.
  setenv("TZ", "UTC0", 1);
  tzset();
  s = GetAnon("/api/session");
  EXPECT_EQ(s.json["utc_offset"], 0);
  // Restores the earlier value, or removes TZ if there was none, so later tests see the original
  // zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(AuthTest, FirstPasswordLogsTheCallerIn) {
  // The version is the one RunningServer puts into Options. server_now is the fixture's fixed
  // clock formatted in local time.
  Reply s = GetAnon("/api/session");
  EXPECT_EQ(s.json["need_init"], true);
  EXPECT_EQ(s.json["logged_in"], false);
  EXPECT_EQ(s.json["version"], "0.1.0-m3");
  EXPECT_EQ(s.json["server_now"], cal::LocalDateTime(clock_.load()));

  // With no password stored, any login is refused with 403.
  Reply l = login("anything");
  EXPECT_EQ(l.status, 403);
  EXPECT_EQ(l.json, Json({{"error", "密码不正确"}}));

  Reply p = setPassword(kPassword, "ignored while uninitialised");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.json["ok"], true);
  // The token is 64 lowercase hex characters. The cookie's Max-Age of 2592000 equals 30 × 86400
  // seconds.
  const std::string token = p.json["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p.Header("Set-Cookie"),
            "kv_token=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");

  // The stored form is "pbkdf2$", a 32-character salt, "$" and a 64-character key: 7 + 32 + 1 + 64
  // = 104. The next test slices it at exactly these offsets.
  const std::string stored = storedPassword();
  EXPECT_EQ(stored.size(), 104u);
  EXPECT_TRUE(stored.starts_with("pbkdf2$"));

  s = GetAnon("/api/session", {{"Cookie", "kv_token=" + token}});
  EXPECT_EQ(s.json["need_init"], false);
  EXPECT_EQ(s.json["logged_in"], true);
  EXPECT_EQ(withToken("/api/overview", token).status, 200);
}

// Length is counted in UTF-8 bytes, not characters. "密a" is 3 + 1 = 4 bytes and is refused; "密码"
// is 3 + 3 = 6 bytes and is accepted.
TEST_F(AuthTest, NewPasswordNeedsSixBytes) {
  struct Case {
    std::string pw;
    int status;
  };
  const Case cases[] = {
      {"abcde", 400},   // 5 ASCII bytes
      {"密a", 400},     // 4 bytes
      {"密码", 200},    // two Chinese characters: 6 bytes
      {"abcdef", 200},  // 6 ASCII bytes
  };
  // Holds the last accepted password so each change passes the right old one. After the loop
  // "abcdef" has replaced "密码", so only the former logs in.
  std::string current;
  for (const Case& c : cases) {
    Reply r = setPassword(c.pw, current);
    EXPECT_EQ(r.status, c.status) << c.pw;
    if (c.status == 400) {
      EXPECT_EQ(r.json, Json({{"error", "密码至少 6 位"}})) << c.pw;
    }
    if (r.status == 200) current = c.pw;
  }
  EXPECT_EQ(login("abcdef").status, 200);
  EXPECT_EQ(login("密码").status, 403);
}

TEST_F(AuthTest, StoredPasswordTextsThatMatchNothing) {
  ASSERT_EQ(setPassword(kPassword).status, 200);
  const std::string good = storedPassword();
  // The salt occupies positions 7–38, position 39 is the separator and the key starts at 40. The
  // bad texts lack a key, carry a "zz" salt, have an empty key, have an extra field, or are empty.
  const std::string salt = good.substr(7, 32);
  const std::string key = good.substr(40);
  const std::string bad[] = {"pbkdf2$" + salt, "pbkdf2$zz$" + key, "pbkdf2$" + salt + "$",
                             "pbkdf2$" + salt + "$" + key + "$x", ""};
  for (const std::string& stored : bad) {
    EXPECT_FALSE(server().login().CheckPassword(stored, kPassword)) << stored;
  }
  EXPECT_TRUE(server().login().CheckPassword(good, kPassword));
  // The text before the first "$" is not compared: a different prefix with the same salt and key
  // still matches.
  EXPECT_TRUE(server().login().CheckPassword("other$" + salt + "$" + key, kPassword));
}

// A stored password the server cannot read must not look like "no password
// yet": the change is refused with the database's text and the password
// stays as it was; protected routes fail the same way instead of letting
// anyone in; a login is simply refused.
TEST_F(AuthTest, PasswordThatCannotBeReadAnswers500) {
  Reply first = setPassword(kPassword);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = first.json["token"];
  const std::string before = storedPassword();
  // An ASSERT inside the lambda only returns from the lambda, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test. Renaming the table makes every read of the setting
  // fail.
  auto rename = [this](const char* from, const char* to) {
    auto d = store::Database::Open(db_);
    ASSERT_TRUE(d) << d.error().message;
    auto st = d->Exec(fmt::format("ALTER TABLE {} RENAME TO {}", from, to));
    ASSERT_TRUE(st) << st.error().message;
  };
  ASSERT_NO_FATAL_FAILURE(rename("setting", "setting_away"));

  // The right, a wrong and an empty old password all get 500 with the SQLite error text and no
  // cookie. An unreadable setting is therefore never treated as uninitialised.
  for (const char* old : {kPassword, "wrong-old", ""}) {
    Reply r = setPassword("another-password", old);
    EXPECT_EQ(r.status, 500) << old;
    EXPECT_EQ(r.json, Json({{"error", "no such table: setting"}})) << old << ": " << r.body;
    EXPECT_EQ(r.Header("Set-Cookie"), "") << old;
  }
  // An existing valid token also gets 500 instead of 200 or 401.
  Reply p = withToken("/api/overview", token);
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.json, Json({{"error", "no such table: setting"}})) << p.body;
  EXPECT_EQ(login(kPassword).status, 403);

  // Once the table is back, the stored text is unchanged, the old password works, the refused one
  // does not, and the earlier token is accepted again.
  ASSERT_NO_FATAL_FAILURE(rename("setting_away", "setting"));
  EXPECT_EQ(storedPassword(), before);
  EXPECT_EQ(login(kPassword).status, 200);
  EXPECT_EQ(login("another-password").status, 403);
  EXPECT_EQ(withToken("/api/overview", token).status, 200);
}

// Non-JSON bodies, a JSON array and a non-string password all get 400 with one fixed error text.
// The key is matched regardless of case. Extra keys, and text after the first object, are ignored.
TEST_F(AuthTest, LoginLogoutAndBodies) {
  ASSERT_EQ(setPassword(kPassword).status, 200);
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"not json", 400},
      {"[1,2]", 400},
      {R"({"password": 5})", 400},
      {R"({"password": "wrong"})", 403},
      {R"({"PassWord": ")" + std::string(kPassword) + "\"}", 200},
      {R"({"password": ")" + std::string(kPassword) + R"(", "other": 1} {"trailing": true})", 200},
  };
  for (const Case& c : cases) {
    Reply r = PostAnon("/api/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.json, Json({{"error", "请求格式错误"}}));
    }
  }
  Reply l = login(kPassword);
  ASSERT_EQ(l.status, 200);
  const std::string token = l.json["token"];
  EXPECT_EQ(withToken("/api/sites", token).status, 200);

  // Logout answers with a deletion cookie (Max-Age=0, no SameSite). After it, the same token gets
  // 401.
  Reply out = PostAnon("/api/logout", "", {{"Cookie", "kv_token=" + token}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json, Json({{"ok", true}}));
  EXPECT_EQ(out.Header("Set-Cookie"), "kv_token=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(withToken("/api/sites", token).status, 401);

  // Without any token: still ok, still the deletion cookie.
  out = PostAnon("/api/logout", "");
  EXPECT_EQ(out.json, Json({{"ok", true}}));
  EXPECT_EQ(out.Header("Set-Cookie"), "kv_token=; Path=/; Max-Age=0; HttpOnly");
}

TEST_F(AuthTest, PasswordChangeKeepsEarlierTokens) {
  Reply first = setPassword(kPassword);
  const std::string t1 = first.json["token"];
  // A wrong old password gets 403 and changes nothing. After a change, both the first token and
  // the new one stay valid, so a change ends no session.
  Reply wrong = setPassword("new-password", "not the old one");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json, Json({{"error", "旧密码不正确"}}));
  Reply changed = setPassword("new-password", kPassword);
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(withToken("/api/dates", t1).status, 200);
  EXPECT_EQ(withToken("/api/dates", changed.json["token"]).status, 200);
  EXPECT_EQ(login(kPassword).status, 403);
  EXPECT_EQ(login("new-password").status, 200);
}

// The table holds only TokenDigest of the token: the raw token matches no row and the digest
// matches one.
TEST_F(AuthTest, TokenExpiresAtTheSecondAndSurvivesARestart) {
  const int64_t issued = clock_.load();
  const std::string token = setPassword(kPassword).json["token"];
  // Stored as its digest only: the database holds no usable token.
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM api_session WHERE token='" + token + "'"), 0);
  const std::string digest = api::TokenDigest(token);
  const std::string rows = "SELECT COUNT(*) FROM api_session WHERE token='" + digest + "'";
  EXPECT_EQ(QueryInt(db_, rows), 1);

  // A new server process on the same database accepts it (from the table).
  clock_.store(issued + 1000);
  // StartServer destroys the running server before building a new one, so the new server can only
  // know the token from the table.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(withToken("/api/overview", token).status, 200);

  // Expiry is inclusive. At issued + kTokenLifetime the token still works; one second later it
  // gets 401 and its row is deleted.
  clock_.store(issued + api::Login::kTokenLifetime);
  EXPECT_EQ(withToken("/api/overview", token).status, 200);
  clock_.store(issued + api::Login::kTokenLifetime + 1);
  EXPECT_EQ(withToken("/api/overview", token).status, 401);
  EXPECT_EQ(QueryInt(db_, rows), 0);
}

TEST_F(AuthTest, ExpiredSessionsArePurgedAtStart) {
  const std::string token = setPassword(kPassword).json["token"];
  // Five seconds past the lifetime, the restart removes the row, leaving the table empty.
  clock_.store(clock_.load() + api::Login::kTokenLifetime + 5);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM api_session"), 0);
  EXPECT_EQ(withToken("/api/overview", token).status, 401);
}

// kv_token is found among other cookies. When present it is used even if invalid, and the header
// is ignored (401). A Cookie header without kv_token falls back to the header (200).
TEST_F(AuthTest, CookieWinsOverHeaderEvenWhenInvalid) {
  const std::string token = setPassword(kPassword).json["token"];
  EXPECT_EQ(
      GetAnon("/api/overview", {{"Cookie", "a=b; kv_token=bad; c=d"}, {"X-Kestrovan-Token", token}})
          .status,
      401);
  EXPECT_EQ(GetAnon("/api/overview", {{"Cookie", "a=b"}, {"X-Kestrovan-Token", token}}).status,
            200);
  EXPECT_EQ(GetAnon("/api/overview", {{"Cookie", "x=1; kv_token=" + token}}).status, 200);
}

// A token parameter gives a 302 redirect and sets the cookie. Every token parameter is dropped,
// including a second one. The rest are sorted by key, with equal keys kept in their order (a=2
// before a=1), and re-encoded so %20 becomes "+". A leading "//" collapses to "/", so the Location
// stays a path on this server.
TEST_F(AuthTest, LoginLinkRedirectsWithTheRestOfTheQuerySorted) {
  const std::string token = setPassword(kPassword).json["token"];
  struct Case {
    std::string target, location;
  };
  const Case cases[] = {
      {"/?token=" + token, "/"},
      {"/api/overview?days=7&token=" + token, "/api/overview?days=7"},
      {"/api/overview?z=1&token=" + token + "&b=x%20y&a=2&a=1&token=other",
       "/api/overview?a=2&a=1&b=x+y&z=1"},
      {"//evil.example/?token=" + token, "/evil.example/"},
  };
  for (const Case& c : cases) {
    Reply r = GetAnon(c.target);
    EXPECT_EQ(r.status, 302) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    EXPECT_EQ(r.Header("Set-Cookie"),
              "kv_token=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  }
  // An invalid token parameter is ignored: the request goes on.
  EXPECT_EQ(GetAnon("/api/overview?token=nope").status, 401);
  // /api/health needs no login, so the invalid token parameter does not change its 200.
  EXPECT_EQ(GetAnon("/api/health?token=nope").status, 200);
}

// The fixture's sleep hook records each wait instead of sleeping. Four failures record three
// waits, each double the one before: the first failure is not delayed. The right password is still
// delayed, then clears the count, so the failure after it records no wait.
TEST_F(AuthTest, RepeatedFailuresAreSlowedDownButNeverLockedOut) {
  ASSERT_EQ(setPassword(kPassword).status, 200);
  for (int i = 0; i < 4; i++) EXPECT_EQ(login("wrong").status, 403);
  {
    std::lock_guard lock(delays_mu_);
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(delays_, (std::vector<ms>{ms(250), ms(500), ms(1000)}));
    delays_.clear();
  }
  // The right password still gets in (after its wait), and clears the count.
  EXPECT_EQ(login(kPassword).status, 200);
  EXPECT_EQ(login("wrong").status, 403);
  std::lock_guard lock(delays_mu_);
  EXPECT_EQ(delays_.size(), 1u);  // the one before the right password
}

// A foreign Origin gets 403. A Content-Type other than JSON gets 400 even though the body is valid
// JSON. An Origin equal to the server's own address is accepted. Send moves any Content-Type
// header into the post type.
TEST_F(AuthTest, ForeignOriginsAndNonJSONBodiesAreRefused) {
  ASSERT_EQ(setPassword(kPassword).status, 200);
  const std::string body = Json{{"password", kPassword}}.dump();
  Reply r = PostAnon("/api/login", body, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  r = PostAnon("/api/login", body, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 400);
  r = PostAnon("/api/login", body,
               {{"Origin", "http://127.0.0.1:" + std::to_string(server_->port())}});
  EXPECT_EQ(r.status, 200);
}

// Validations that read the token from the table while it is logged out
// must not bring it back.
TEST_F(AuthTest, LogoutRacingValidationsLeavesTheTokenInvalid) {
  // This first token is kept to show at the end that logging out other tokens leaves it valid.
  const std::string token = setPassword(kPassword).json["token"];
  for (int round = 0; round < 3; round++) {
    const std::string t = login(kPassword).json["token"];
    // Each of three rounds restarts the server so the readers validate through the table. Four
    // threads keep validating while the logout runs, and afterwards the token must be invalid both
    // directly and over HTTP.
    ASSERT_NO_FATAL_FAILURE(StartServer());  // empty token map: validations read the table
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++) {
      readers.emplace_back([&] {
        while (!stop.load()) (void)server().login().TokenValid(t);
      });
    }
    EXPECT_EQ(PostAnon("/api/logout", "", {{"X-Kestrovan-Token", t}}).status, 200);
    stop.store(true);
    for (auto& th : readers) th.join();
    EXPECT_FALSE(server().login().TokenValid(t));
    EXPECT_EQ(withToken("/api/overview", t).status, 401);
  }
  EXPECT_EQ(withToken("/api/overview", token).status, 200);
}

}  // namespace
}  // namespace kestrovan::testing
