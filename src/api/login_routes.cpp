// The four login endpoints: session state, login, logout and the password
// (set the first time, changed later).
#include "api/handlers.h"
#include "api/reply.h"
#include "base/calendar.h"

namespace kestrovan::api {
namespace {

constexpr const char* kTooFast = "尝试过于频繁，请稍后再试";

// The body's `password` (and `old`) fields, or a 400 reply.
bool readFields(const Request& r, Response& w, std::string* password, std::string* old) {
  auto body = readBodyObject(r);
  if (!body || bodyText(*body, "password", password) == FieldState::kBadType ||
      (old && bodyText(*body, "old", old) == FieldState::kBadType)) {
    writeErr(w, 400, "请求格式错误");
    return false;
  }
  return true;
}

// Checks `password` against `stored` as one throttled attempt of the
// client; false with the reply written when refused or wrong.
bool passwordAccepted(Context& c, const Request& r, Response& w, std::string_view stored,
                      std::string_view password, const char* wrong) {
  Login::Attempt attempt = c.login.BeginAttempt(r.remote_addr);
  if (!attempt.Admitted()) {
    writeErr(w, 429, kTooFast);
    return false;
  }
  const bool ok = c.login.CheckPassword(stored, password);
  attempt.Done(ok);
  if (!ok) writeErr(w, 403, wrong);
  return ok;
}

// Issues a token, writes the cookie and the {"ok", "token"} reply.
void replyLoggedIn(Context& c, Response& w) {
  auto token = c.login.NewToken();
  if (!token) {
    writeErr(w, 500, "生成令牌失败");
    return;
  }
  SetLoginCookie(w, *token);
  Json v = Json::object();
  v["ok"] = true;
  v["token"] = *token;
  writeJSON(w, v);
}

}  // namespace

void hSession(Context& c, const Request& r, Response& w) {
  Json v = Json::object();
  v["need_init"] = c.db.GetSetting("password").empty();
  v["logged_in"] = c.login.Check(r).value_or(false);
  v["version"] = std::string(c.version);
  const int64_t now = c.clock.Now();
  v["server_now"] = cal::LocalDateTime(now);
  // Days, hours and minutes are the server's local time; the page formats
  // Unix seconds with this offset so a browser in another zone shows the
  // same clock as the stored figures.
  v["utc_offset"] = cal::UTCOffset(now);
  v["tz"] = cal::ZoneName(now);
  writeJSON(w, v);
}

void hLogin(Context& c, const Request& r, Response& w) {
  std::string password;
  if (!readFields(r, w, &password, nullptr)) return;
  if (!passwordAccepted(c, r, w, c.db.GetSetting("password"), password, "密码不正确")) return;
  replyLoggedIn(c, w);
}

void hLogout(Context& c, const Request& r, Response& w) {
  c.login.EndToken(TokenOf(r));
  ClearLoginCookie(w);
  Json v = Json::object();
  v["ok"] = true;
  writeJSON(w, v);
}

void hSetPassword(Context& c, const Request& r, Response& w) {
  std::string password, old;
  if (!readFields(r, w, &password, &old)) return;
  if (password.size() < 6) {
    writeErr(w, 400, "密码至少 6 位");
    return;
  }
  auto stored = c.db.ReadSetting("password");
  if (!stored) {
    writeErr(w, 500, stored.error().message);
    return;
  }
  // A first password (none stored yet) is taken as it comes; a change must
  // name the current one.
  if (!stored->empty() && !passwordAccepted(c, r, w, *stored, old, "旧密码不正确")) return;
  auto hashed = c.login.HashPassword(password);
  if (!hashed) {
    writeErr(w, 500, "生成密码失败");
    return;
  }
  if (auto saved = c.db.SetSetting("password", *hashed); !saved) {
    writeErr(w, 500, "保存失败: " + saved.error().message);
    return;
  }
  replyLoggedIn(c, w);
}

}  // namespace kestrovan::api
