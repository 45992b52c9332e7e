// Passwords, tokens, the login check and the throttle (see login.h).
#include "api/login.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "api/reply.h"
#include "base/text.h"

namespace kestrovan::api {

namespace {

// The cookie name TokenOf looks for first and that SetLoginCookie and ClearLoginCookie write.
constexpr const char* kCookie = "kv_token";
// Consulted by TokenOf only when no Cookie header carries a kv_token pair.
constexpr const char* kHeader = "X-Kestrovan-Token";

// The token column holds TokenDigest of a token, never the token itself; both times are clock_
// seconds, and New purges rows whose expires_at has passed.
constexpr const char* kSessionTable =
    "CREATE TABLE IF NOT EXISTS api_session (\n"
    "  token TEXT PRIMARY KEY,\n"
    "  created_at INTEGER NOT NULL DEFAULT 0,\n"
    "  expires_at INTEGER NOT NULL DEFAULT 0\n"
    ")";

// Login throttle: each failure from an address adds to the wait before that
// address's next attempt (kStep, doubled per failure, at most kMaxDelay);
// a success clears it, and it is forgotten after kForget without failures.
constexpr auto kStep = std::chrono::milliseconds(250);
// With kStep the waits run 250, 500, 1000, 2000 ms for failures 1 to 4, then stay at 4000 ms.
constexpr auto kMaxDelay = std::chrono::milliseconds(4000);
// Checked lazily: waitTurn drops a stale entry on the next attempt, and RecordOutcome prunes stale
// entries only when failures_ is full.
constexpr auto kForget = std::chrono::minutes(15);
// Upper bound on the size of failures_.
constexpr size_t kMaxTracked = 10000;
// How long a logged-out token's tombstone outlives its logout.
constexpr auto kTombstoneLife = std::chrono::minutes(10);

// Decodes pairs of hex digits in either case ("0aFF" gives bytes 0x0a, 0xff); an odd length or any
// non-hex character gives nullopt, and "" gives an empty string.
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

// nullopt whenever RAND_bytes does not report success, so callers never use unfilled zero bytes.
std::optional<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// ---- Passwords ----

std::string Pbkdf2(std::string_view password, std::string_view salt, int iterations, size_t len) {
  std::string out(len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(len), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    // Callers detect this by length: HashPassword wants 32 bytes and CheckPassword wants the
    // stored key's length.
    return {};
  }
  return out;
}

// At most two derivations run at once; a third caller blocks in acquire until one finishes.
std::string Login::deriveKey(std::string_view password, std::string_view salt, size_t len) {
  derive_slots_.acquire();
  std::string key = Pbkdf2(password, salt, kPBKDF2Iterations, len);
  derive_slots_.release();
  return key;
}

// The result is "pbkdf2$", 32 hex characters of salt, "$", then 64 hex characters of key.
Result<std::string> Login::HashPassword(std::string_view password) {
  auto salt = randomBytes(16);
  if (!salt) return Fail("random source failed");
  const std::string key = deriveKey(password, *salt, 32);
  if (key.size() != 32) return Fail("key derivation failed");
  return "pbkdf2$" + hexLower(*salt) + "$" + hexLower(key);
}

Status Login::SetPassword(std::string_view password) {
  KV_ASSIGN(hashed, HashPassword(password));
  return db_.SetSetting("password", hashed);
}

// The text before the first '$' is not inspected, and the derived length follows the stored key,
// so a stored key of any nonzero length is compared at its own length.
bool Login::CheckPassword(std::string_view stored, std::string_view password) {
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
  // Every byte is XORed and ORed into diff instead of returning at the first mismatch, so the
  // loop's work does not depend on where the keys differ.
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); i++) {
    diff |= static_cast<unsigned char>(got[i] ^ (*want)[i]);
  }
  return diff == 0;
}

// ---- Construction and the login check ----

Result<std::unique_ptr<Login>> Login::New(Db& db, const Clock& clock, LoginOptions opts) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<Login> login(new Login(db, clock, std::move(opts)));
  auto c = db.Acquire();
  if (!c) return Fail(c.error());
  // Only a failed table creation fails New; a failed prepare or purge is ignored.
  if (auto st = (*c)->Exec(kSessionTable); !st) return Fail(st.error());
  if (auto del = (*c)->Prepare("DELETE FROM api_session WHERE expires_at < ?")) {
    (void)del->Exec(clock.Now());
  }
  return login;
}

// An empty password setting means no password has been set yet.
Result<bool> Login::Initialised() {
  KV_ASSIGN(password, db_.ReadSetting("password"));
  return !password.empty();
}

// A token counts only once a password exists; a failed read of the setting is returned as an
// error, not as false.
Result<bool> Login::Check(const httplib::Request& r) {
  KV_ASSIGN(initialised, Initialised());
  return initialised && TokenValid(TokenOf(r));
}

// ---- Throttle ----

Login::Attempt::Attempt(Attempt&& o) noexcept
    : login_(o.login_), client_(std::move(o.client_)), admitted_(o.admitted_) {
  // Only the moved-to Attempt may erase the client from running_ in its destructor; otherwise the
  // first destructor would free the slot while the check still runs.
  o.admitted_ = false;
}

Login::Attempt::~Attempt() {
  // A refused attempt never inserted the client, so erasing here would free the slot of the
  // attempt that is running.
  if (admitted_) login_->endAttempt(client_);
}

// Done records the outcome only; the running_ slot is freed by the destructor, so the client stays
// blocked until the Attempt goes out of scope.
void Login::Attempt::Done(bool ok) {
  if (!admitted_) return;
  login_->RecordOutcome(client_, ok);
  if (login_->opts_.on_attempt) login_->opts_.on_attempt(ok);
}

Login::Attempt Login::BeginAttempt(const std::string& client) {
  bool admitted = false;
  {
    std::lock_guard lock(throttle_mu_);
    // insert reports false when this client already has an attempt running, which makes this one
    // refused.
    admitted = running_.insert(client).second;
  }
  // Built before the wait so that the running_ entry already belongs to an Attempt while waitTurn
  // sleeps.
  Attempt a(this, client, admitted);
  if (admitted) waitTurn(client);
  return a;
}

void Login::endAttempt(const std::string& client) {
  std::lock_guard lock(throttle_mu_);
  running_.erase(client);
}

// The delay is read under throttle_mu_, but the sleep happens after the lock is released, so other
// clients are not held up.
void Login::waitTurn(const std::string& client) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(throttle_mu_);
    auto it = failures_.find(client);
    if (it != failures_.end() && it->second.count > 0) {
      if (std::chrono::steady_clock::now() - it->second.last > kForget) {
        failures_.erase(it);
      } else {
        // The shift is capped at 8 so 1 << shift stays small; with count 7, 250 ms × 64 is cut to
        // kMaxDelay.
        const int shift = std::min(it->second.count - 1, 8);
        delay = std::min<std::chrono::milliseconds>(kStep * (1 << shift), kMaxDelay);
      }
    }
  }
  // With no wait, opts_.sleep is never called, so a recording sleep sees only real delays.
  if (delay.count() == 0) return;
  if (opts_.sleep) {
    opts_.sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

void Login::RecordOutcome(const std::string& client, bool ok) {
  std::lock_guard lock(throttle_mu_);
  // The throttle uses steady_clock, not clock_, so it runs on real time.
  const auto t = std::chrono::steady_clock::now();
  if (ok) {
    failures_.erase(client);
    return;
  }
  // Stale entries are pruned only when the map is full, so a single attempt never pays for a full
  // scan.
  if (failures_.size() >= kMaxTracked) {
    std::erase_if(failures_, [&](const auto& e) { return t - e.second.last > kForget; });
  }
  if (failures_.size() >= kMaxTracked) return;  // flooded by many addresses: still bounded
  Failures& f = failures_[client];
  f.count++;
  f.last = t;
}

// ---- Tokens ----

std::string TokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<char*>(md), len));
}

// The caller gets the 64-hex-character token; only its digest is written to the table and to
// tokens_.
Result<std::string> Login::NewToken() {
  auto bytes = randomBytes(32);
  if (!bytes) return Fail("random source failed");
  std::string token = hexLower(*bytes);
  const std::string digest = TokenDigest(token);
  const int64_t t = clock_.Now();
  const int64_t expires = t + kTokenLifetime;
  auto r =
      db_.exec("INSERT OR REPLACE INTO api_session(token, created_at, expires_at) VALUES(?,?,?)",
               digest, t, expires);
  // A failed insert is only reported here; the token is still put into tokens_ and returned.
  if (!r) std::fprintf(stderr, "写入会话失败: %s\n", r.error().message.c_str());
  std::lock_guard lock(mu_);
  tokens_[digest] = expires;
  return token;
}

// The map answers first and its entry counts while now is before the expiry; an expired entry is
// erased, and the table then decides.
bool Login::TokenValid(std::string_view token) {
  if (token.empty()) return false;
  const std::string digest = TokenDigest(token);
  const int64_t t = clock_.Now();
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(digest);
    if (it != tokens_.end()) {
      if (t < it->second) return true;
      tokens_.erase(it);
    }
  }
  auto v = db_.qValue("SELECT expires_at FROM api_session WHERE token=?", digest);
  // A failed read, or a value that is not an integer, such as a missing row, counts as invalid.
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
  (void)db_.exec("DELETE FROM api_session WHERE token=?", digest);
  return false;
}

void Login::EndToken(std::string_view token) {
  if (token.empty()) return;
  const std::string digest = TokenDigest(token);
  const auto t = std::chrono::steady_clock::now();
  bool known = false;
  {
    std::lock_guard lock(mu_);
    // Entries with pending logouts are never pruned, so the entry this call creates survives until
    // the second lock below.
    std::erase_if(tombstones_, [&](const auto& e) {
      return e.second.pending == 0 && t - e.second.at > kTombstoneLife;
    });
    known = tokens_.erase(digest) > 0;
    Tombstone& tb = tombstones_[digest];
    tb.pending++;
    tb.at = t;
    // real also stays true if an earlier logout of this digest had found the token.
    tb.real = tb.real || known;
  }
  // The delete runs outside mu_, which the tombstone set above makes possible.
  auto changed = db_.exec("DELETE FROM api_session WHERE token=?", digest);
  std::lock_guard lock(mu_);
  Tombstone& tb = tombstones_[digest];
  tb.pending--;
  // A token neither in the map nor in the table was never valid: no
  // validation can be holding its row, so nothing needs remembering. A failed
  // delete may have left the row: keep the tombstone.
  if (!changed || *changed > 0) tb.real = true;
  // A real token's tombstone stays until a later EndToken prunes it after kTombstoneLife.
  if (tb.pending == 0 && !tb.real) tombstones_.erase(digest);
}

// ---- Carriers ----

std::string TokenOf(const httplib::Request& r) {
  // Scans every Cookie header, splitting on ';' and trimming spaces and tabs; the first kv_token
  // pair wins, even with an empty value, and then the header is not read. From `a=1;
  // kv_token="abc"` the result is abc.
  const size_t n = r.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; i++) {
    const std::string h = r.get_header_value("Cookie", i);
    size_t pos = 0;
    while (pos <= h.size()) {
      size_t end = h.find(';', pos);
      if (end == std::string::npos) end = h.size();
      const std::string_view part = text::Trim(std::string_view(h).substr(pos, end - pos), " \t");
      pos = end + 1;
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != kCookie) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return r.get_header_value(kHeader);
}

// Max-Age is kTokenLifetime seconds, so the cookie lasts exactly as long as the token.
void SetLoginCookie(httplib::Response& w, std::string_view token) {
  // Secure would follow a TLS request; this server speaks plain HTTP only.
  w.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax",
                                         kCookie, token, Login::kTokenLifetime));
}

void ClearLoginCookie(httplib::Response& w) {
  // Max-Age=0 tells the browser to drop the cookie at once.
  w.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly");
}

}  // namespace kestrovan::api
