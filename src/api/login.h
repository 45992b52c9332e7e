// Login: one administrator password (PBKDF2-HMAC-SHA-256, 120000 iterations,
// stored as "pbkdf2$<salt hex>$<key hex>" in the setting table), login tokens
// (32 random bytes as 64 hex characters, valid kTokenLifetime) carried by the
// "kv_token" cookie, the "X-Kestrovan-Token" header or once by a `token`
// query parameter (a login link), and the throttle that slows password
// guessing down.
//
// Tokens are stored in api_session and in the token map as the SHA-256 hex
// digest of the token, never as the token itself: a copy of the database
// yields no working token.
//
// Ownership: one Login per server, made by New after the Db; it keeps
// references to the Db and the clock, which must outlive it.
//
// Threads: every method may be called from any thread. mu_ guards tokens_
// and tombstones_ and is held for single map operations only, never across
// a database call; throttle_mu_ guards failures_ and running_; the
// derivation slots bound the PBKDF2 work running at once.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/clock.h"
#include "api/db.h"
#include "base/error.h"

namespace kestrovan::api {

// Settings of a Login.
struct LoginOptions {
  // How a throttled attempt waits; empty = std::this_thread::sleep_for. Tests
  // record the delays instead of waiting them.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Called with the outcome of every password check (metrics); may be empty.
  std::function<void(bool ok)> on_attempt;
};

// RFC 8018 PBKDF2 with HMAC-SHA-256; `len` bytes of output ("" when the
// library fails).
std::string Pbkdf2(std::string_view password, std::string_view salt, int iterations, size_t len);
// The SHA-256 hex digest under which a token is stored.
std::string TokenDigest(std::string_view token);

// The first "kv_token" cookie, else the "X-Kestrovan-Token" header, else "".
std::string TokenOf(const httplib::Request& r);
// The login cookie for `token` (valid as long as the token), and the cookie
// that deletes it.
void SetLoginCookie(httplib::Response& w, std::string_view token);
void ClearLoginCookie(httplib::Response& w);

class Login {
 public:
  static constexpr int kPBKDF2Iterations = 120000;
  static constexpr int64_t kTokenLifetime = 2592000;  // 30 days, in seconds

  // Creates the api_session table and purges the expired sessions (a failed
  // purge only leaves them lying).
  static Result<std::unique_ptr<Login>> New(Db& db, const Clock& clock, LoginOptions opts = {});
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // ---- The login check ----

  // Whether the request is logged in: a password is stored and the request
  // carries a valid token. Fails when the stored password cannot be read: a
  // database failure is not a logout.
  Result<bool> Check(const httplib::Request& r);
  // Whether a password is stored; fails when it cannot be read.
  Result<bool> Initialised();

  // ---- Tokens ----

  bool TokenValid(std::string_view token);
  // Issues and records a new token; fails only when the random source does.
  // A token that cannot be recorded still works in this process (the
  // failure is said on standard error).
  Result<std::string> NewToken();
  // Ends one token (logout). Validations racing with it cannot bring it back.
  void EndToken(std::string_view token);

  // ---- Passwords ----

  // Whether `password` matches the stored password text `stored`.
  bool CheckPassword(std::string_view stored, std::string_view password);
  // The stored-password text for a new password (fresh 16-byte salt).
  Result<std::string> HashPassword(std::string_view password);
  // Hashes and stores a new password (the password change, and the place a
  // command that sets the password from the console starts from).
  Status SetPassword(std::string_view password);

  // ---- Throttle ----

  // One password check by `client`, from its throttle wait to its outcome.
  // At most one check per client runs at a time: guesses sent side by side
  // would otherwise share one throttle wait, and the slowdown would shrink
  // by their number. A second one is refused at once (Admitted false) rather
  // than queued, so it holds no worker either.
  class Attempt {
   public:
    ~Attempt();
    Attempt(Attempt&& o) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    bool Admitted() const { return admitted_; }
    // Records the outcome: a failure adds to the client's next wait, a
    // success clears it.
    void Done(bool ok);

   private:
    friend class Login;
    Attempt(Login* login, std::string client, bool admitted)
        : login_(login), client_(std::move(client)), admitted_(admitted) {}
    Login* login_;
    std::string client_;
    bool admitted_;
  };
  // Starts an attempt; when admitted, first waits the client's throttle
  // delay.
  Attempt BeginAttempt(const std::string& client);
  // Records one outcome for `client` as a finished attempt does.
  void RecordOutcome(const std::string& client, bool ok);

 private:
  Login(Db& db, const Clock& clock, LoginOptions opts)
      : db_(db), clock_(clock), opts_(std::move(opts)) {}
  void waitTurn(const std::string& client);
  void endAttempt(const std::string& client);
  // Runs one PBKDF2 derivation under the concurrency bound.
  std::string deriveKey(std::string_view password, std::string_view salt, size_t len);

  Db& db_;
  const Clock& clock_;
  const LoginOptions opts_;

  std::mutex mu_;  // guards tokens_ and tombstones_
  // Valid tokens known to this process: SHA-256 hex digest -> expiry second.
  std::unordered_map<std::string, int64_t> tokens_;
  // Digests of tokens being or recently logged out -> (pending count, time of
  // the last logout): a validation that read the token's row from the table
  // before the logout deleted it must not put it back into tokens_.
  struct Tombstone {
    int pending = 0;    // logouts of this token still running
    bool real = false;  // the token existed (in the map or the table)
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<std::string, Tombstone> tombstones_;

  // Bound on concurrent PBKDF2 derivations (each costs tens of ms of CPU).
  std::counting_semaphore<2> derive_slots_{2};
  std::mutex throttle_mu_;  // guards failures_ and running_
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::unordered_map<std::string, Failures> failures_;
  std::set<std::string> running_;  // clients with an attempt in progress
};

}  // namespace kestrovan::api
