// Password hashing, tokens, the login check, the login link and the four
// login endpoints (see auth.h).
#include "api/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api/handlers.h"
#include "api/reply.h"
#include "base/calendar.h"

namespace kestrovan::api {

namespace {

constexpr const char* kCookie = "kv_token";
constexpr const char* kHeader = "X-Kestrovan-Token";

// Login throttle: each failure from an address adds to the wait before that
// address's next attempt (kStep, doubled per failure, at most kMaxDelay);
// a success clears it, and it is forgotten after kForget without failures.
constexpr auto kStep = std::chrono::milliseconds(250);
constexpr auto kMaxDelay = std::chrono::milliseconds(4000);
constexpr auto kForget = std::chrono::minutes(15);
constexpr size_t kMaxTracked = 10000;
// How long a logged-out token's tombstone outlives its logout.
constexpr auto kTombstoneLife = std::chrono::minutes(10);

std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// application/x-www-form-urlencoded escaping of one key or value.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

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

// One password check at a time per client address (per server): guesses
// sent side by side would otherwise share one throttle wait, and the
// slowdown would shrink by their number. A second attempt while one runs is
// refused at once (429) rather than queued, so it holds no worker either.
class AttemptGuard {
 public:
  AttemptGuard(const Server& s, const std::string& client) : key_(&s, client) {
    std::lock_guard lock(mu());
    ok_ = running().insert(key_).second;
  }
  ~AttemptGuard() {
    if (!ok_) return;
    std::lock_guard lock(mu());
    running().erase(key_);
  }
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  using Key = std::pair<const Server*, std::string>;
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<Key>& running() {  // guarded by mu()
    static std::set<Key> r;
    return r;
  }
  Key key_;
  bool ok_ = false;
};

constexpr const char* kTooFast = "尝试过于频繁，请稍后再试";

// Issues a token, writes the cookie and the {"ok", "token"} reply.
void replyLoggedIn(Server& s, const Request& r, Response& w) {
  auto token = s.newToken();
  if (!token) {
    writeErr(w, 500, "生成令牌失败");
    return;
  }
  setCookie(w, r, *token);
  Json v = Json::object();
  v["ok"] = true;
  v["token"] = *token;
  writeJSON(w, v);
}

}  // namespace

// ---- Passwords ----

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations, size_t len) {
  std::string out(len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(len), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return {};
  }
  return out;
}

std::string Server::deriveKey(std::string_view password, std::string_view salt, size_t len) {
  derive_slots_.acquire();
  std::string key = pbkdf2(password, salt, kPBKDF2Iterations, len);
  derive_slots_.release();
  return key;
}

Result<std::string> hashPassword(Server& s, std::string_view password) {
  auto salt = randomBytes(16);
  if (!salt) return Fail("random source failed");
  const std::string key = s.deriveKey(password, *salt, 32);
  if (key.size() != 32) return Fail("key derivation failed");
  return "pbkdf2$" + hexLower(*salt) + "$" + hexLower(key);
}

bool Server::checkPassword(std::string_view stored, std::string_view password) {
  if (stored.empty()) return false;
  // At most three pieces: a "$" inside the third stays in it (and fails hex).
  const size_t a = stored.find('$');
  if (a == std::string_view::npos) return false;
  const size_t b = stored.find('$', a + 1);
  if (b == std::string_view::npos) return false;
  auto salt = unhex(stored.substr(a + 1, b - a - 1));
  auto want = unhex(stored.substr(b + 1));
  if (!salt || !want || want->empty()) return false;
  const std::string got = deriveKey(password, *salt, want->size());
  if (got.size() != want->size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); i++) {
    diff |= static_cast<unsigned char>(got[i] ^ (*want)[i]);
  }
  return diff == 0;
}

void Server::throttleBefore(const std::string& client) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(throttle_mu_);
    auto it = failures_.find(client);
    if (it != failures_.end() && it->second.count > 0) {
      if (std::chrono::steady_clock::now() - it->second.last > kForget) {
        failures_.erase(it);
      } else {
        const int shift = std::min(it->second.count - 1, 8);
        delay = std::min<std::chrono::milliseconds>(kStep * (1 << shift), kMaxDelay);
      }
    }
  }
  if (delay.count() == 0) return;
  if (opts_.sleep) {
    opts_.sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

void Server::throttleAfter(const std::string& client, bool ok) {
  std::lock_guard lock(throttle_mu_);
  const auto t = std::chrono::steady_clock::now();
  if (ok) {
    failures_.erase(client);
    return;
  }
  if (failures_.size() >= kMaxTracked) {
    std::erase_if(failures_, [&](const auto& e) { return t - e.second.last > kForget; });
  }
  if (failures_.size() >= kMaxTracked) return;  // flooded by many addresses: still bounded
  Failures& f = failures_[client];
  f.count++;
  f.last = t;
}

// ---- Tokens ----

std::string tokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<char*>(md), len));
}

Result<std::string> Server::newToken() {
  auto bytes = randomBytes(32);
  if (!bytes) return Fail("random source failed");
  std::string token = hexLower(*bytes);
  const std::string digest = tokenDigest(token);
  const int64_t t = now();
  const int64_t expires = t + kTokenLifetime;
  auto r = exec("INSERT OR REPLACE INTO api_session(token, created_at, expires_at) VALUES(?,?,?)",
                digest, t, expires);
  if (!r) std::fprintf(stderr, "写入会话失败: %s\n", r.error().message.c_str());
  std::lock_guard lock(mu_);
  tokens_[digest] = expires;
  return token;
}

bool Server::tokenValid(std::string_view token) {
  if (token.empty()) return false;
  const std::string digest = tokenDigest(token);
  const int64_t t = now();
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(digest);
    if (it != tokens_.end()) {
      if (t < it->second) return true;
      tokens_.erase(it);
    }
  }
  auto v = qValue("SELECT expires_at FROM api_session WHERE token=?", digest);
  if (!v || !std::holds_alternative<int64_t>(*v)) return false;
  const int64_t expires = std::get<int64_t>(*v);
  if (expires >= t) {
    // The row was read outside mu_: a logout may have deleted it since. Its
    // tombstone, set before its delete, keeps the token out of the map.
    std::lock_guard lock(mu_);
    if (tombstones_.contains(digest)) return false;
    tokens_[digest] = expires;
    return true;
  }
  (void)exec("DELETE FROM api_session WHERE token=?", digest);
  return false;
}

void Server::endToken(std::string_view token) {
  if (token.empty()) return;
  const std::string digest = tokenDigest(token);
  const auto t = std::chrono::steady_clock::now();
  bool known = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(tombstones_, [&](const auto& e) {
      return e.second.pending == 0 && t - e.second.at > kTombstoneLife;
    });
    known = tokens_.erase(digest) > 0;
    Tombstone& tb = tombstones_[digest];
    tb.pending++;
    tb.at = t;
    tb.real = tb.real || known;
  }
  auto changed = exec("DELETE FROM api_session WHERE token=?", digest);
  std::lock_guard lock(mu_);
  Tombstone& tb = tombstones_[digest];
  tb.pending--;
  // A token neither in the map nor in the table was never valid: no
  // validation can be holding its row, so nothing needs remembering. A failed
  // delete may have left the row: keep the tombstone.
  if (!changed || *changed > 0) tb.real = true;
  if (tb.pending == 0 && !tb.real) tombstones_.erase(digest);
}

bool Server::checkAuth(const Request& r) {
  if (getSetting("password").empty()) return false;
  return tokenValid(tokenOf(r));
}

// ---- Carriers ----

std::string tokenOf(const Request& r) {
  const size_t n = r.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; i++) {
    const std::string h = r.get_header_value("Cookie", i);
    size_t pos = 0;
    while (pos <= h.size()) {
      size_t end = h.find(';', pos);
      if (end == std::string::npos) end = h.size();
      const std::string part = trimSpace(std::string_view(h).substr(pos, end - pos));
      pos = end + 1;
      const size_t eq = part.find('=');
      if (eq == std::string::npos || part.substr(0, eq) != kCookie) continue;
      std::string v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return r.get_header_value(kHeader);
}

void setCookie(Response& w, const Request& r, std::string_view token) {
  (void)r;  // Secure would follow a TLS request; this server speaks plain HTTP only.
  w.set_header("Set-Cookie", std::string(kCookie) + "=" + std::string(token) +
                                 "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
}

bool withTokenLogin(Server& s, const Request& r, Response& w) {
  auto it = r.params.find("token");
  if (it == r.params.end() || it->second.empty() || !s.validToken(it->second)) return false;
  setCookie(w, r, it->second);
  // The raw path as sent, with a leading run of slashes cut to one and
  // backslashes escaped, so the redirect cannot leave this host.
  std::string path = r.target.substr(0, r.target.find('?'));
  size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') slashes++;
  if (slashes > 1) path.erase(0, slashes - 1);
  std::string location;
  for (char c : path) {
    if (c == '\\') {
      location += "%5C";
    } else {
      location += c;
    }
  }
  if (location.empty()) location = "/";
  // The remaining parameters, sorted by name (the map's order), values in
  // their order of arrival.
  std::string query;
  for (const auto& [k, v] : r.params) {
    if (k == "token") continue;
    if (!query.empty()) query += '&';
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  if (!query.empty()) location += "?" + query;
  w.set_redirect(location, 302);
  return true;
}

std::string queryWithoutToken(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  const std::string_view raw = target.substr(q + 1);
  std::string out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t end = raw.find('&', pos);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view pair = raw.substr(pos, end - pos);
    pos = end + 1;
    // The key as the library reads it for the handlers (pieces around '='
    // trimmed, empty ones skipped: "=token=x" is a token too), so no
    // spelling of a token parameter reaches the log.
    httplib::Params read;
    httplib::detail::parse_query_text(std::string(pair), read);
    if (read.contains("token")) continue;
    if (!out.empty()) out += '&';
    out += pair;
  }
  return out;
}

bool postAllowed(Server& s, const Request& r, Response& w) {
  (void)s;
  if (r.has_header("Origin")) {
    std::string origin = lowerASCII(r.get_header_value("Origin"));
    for (const char* scheme : {"http://", "https://"}) {
      if (origin.starts_with(scheme)) {
        origin.erase(0, std::char_traits<char>::length(scheme));
        break;
      }
    }
    const std::string host = lowerASCII(r.get_header_value("Host"));
    const std::string fwd = lowerASCII(r.get_header_value("X-Forwarded-Host"));
    if (origin.empty() || (origin != host && origin != fwd)) {
      writeErr(w, 403, "跨站请求被拒绝");
      return false;
    }
  }
  // A body must be declared as JSON: forms and text/plain are what a foreign
  // page can send without asking. An empty body (a bare logout) carries nothing.
  std::string type = lowerASCII(r.get_header_value("Content-Type"));
  type = trimSpace(type.substr(0, type.find(';')));
  if (!r.body.empty() && type != "application/json") {
    writeErr(w, 400, "请求格式错误");
    return false;
  }
  return true;
}

// ---- Endpoints ----

void hSession(Server& s, const Request& r, Response& w) {
  Json v = Json::object();
  v["need_init"] = s.getSetting("password").empty();
  v["logged_in"] = s.checkAuth(r);
  v["version"] = s.Version();
  const int64_t now = s.now();
  v["server_now"] = cal::LocalDateTime(now);
  // Days, hours and minutes are the server's local time; the page formats
  // Unix seconds with this offset so a browser in another zone shows the
  // same clock as the stored figures.
  v["utc_offset"] = cal::UTCOffset(now);
  v["tz"] = cal::ZoneName(now);
  writeJSON(w, v);
}

void hLogin(Server& s, const Request& r, Response& w) {
  std::string password;
  if (!readFields(r, w, &password, nullptr)) return;
  AttemptGuard attempt(s, r.remote_addr);
  if (!attempt.ok()) {
    writeErr(w, 429, kTooFast);
    return;
  }
  s.throttleBefore(r.remote_addr);
  const bool ok = s.checkPassword(s.getSetting("password"), password);
  s.throttleAfter(r.remote_addr, ok);
  if (!ok) {
    writeErr(w, 403, "密码不正确");
    return;
  }
  replyLoggedIn(s, r, w);
}

void hLogout(Server& s, const Request& r, Response& w) {
  s.endToken(tokenOf(r));
  w.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly");
  Json v = Json::object();
  v["ok"] = true;
  writeJSON(w, v);
}

void hSetPassword(Server& s, const Request& r, Response& w) {
  std::string password, old;
  if (!readFields(r, w, &password, &old)) return;
  if (password.size() < 6) {
    writeErr(w, 400, "密码至少 6 位");
    return;
  }
  auto stored = s.readSetting("password");
  if (!stored) {
    writeErr(w, 500, stored.error().message);
    return;
  }
  if (!stored->empty()) {
    AttemptGuard attempt(s, r.remote_addr);
    if (!attempt.ok()) {
      writeErr(w, 429, kTooFast);
      return;
    }
    s.throttleBefore(r.remote_addr);
    const bool ok = s.checkPassword(*stored, old);
    s.throttleAfter(r.remote_addr, ok);
    if (!ok) {
      writeErr(w, 403, "旧密码不正确");
      return;
    }
  }
  auto hashed = hashPassword(s, password);
  if (!hashed) {
    writeErr(w, 500, "生成密码失败");
    return;
  }
  if (auto saved = s.setSetting("password", *hashed); !saved) {
    writeErr(w, 500, "保存失败: " + saved.error().message);
    return;
  }
  replyLoggedIn(s, r, w);
}

}  // namespace kestrovan::api
