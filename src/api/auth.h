// Login: one administrator password (PBKDF2-HMAC-SHA-256, 120000 iterations,
// stored as "pbkdf2$<salt hex>$<key hex>" in the setting table), login tokens
// (32 random bytes as 64 hex characters, valid 30 days) carried by the
// "kv_token" cookie, the "X-Kestrovan-Token" header or once by a `token`
// query parameter (a login link).
//
// Tokens are stored in api_session and in the server's token map as the
// SHA-256 hex digest of the token, never as the token itself: a copy of the
// database yields no working token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/server.h"

namespace kestrovan::api {

constexpr int kPBKDF2Iterations = 120000;
constexpr int64_t kTokenLifetime = 2592000;  // 30 days, in seconds

// RFC 8018 PBKDF2 with HMAC-SHA-256; `len` bytes of output.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations, size_t len);
// The stored-password text for a new password (fresh 16-byte salt).
Result<std::string> hashPassword(Server& s, std::string_view password);
// The SHA-256 hex digest under which a token is stored.
std::string tokenDigest(std::string_view token);

// The first "kv_token" cookie, else the "X-Kestrovan-Token" header, else "".
std::string tokenOf(const Request& r);
// Writes the login cookie for `token`.
void setCookie(Response& w, const Request& r, std::string_view token);

// The login-link wrapper: a valid `token` query parameter becomes the login
// cookie and a 302 to the same path without it. True when it answered.
bool withTokenLogin(Server& s, const Request& r, Response& w);

// The request target's raw query text with every `token` parameter left out
// (for the request log).
std::string queryWithoutToken(std::string_view target);

// Cross-site request forgery guard of the JSON POST endpoints: a non-empty
// body must be declared as application/json (400 otherwise) and an Origin header, when
// present, must name the host the request was sent to (403 otherwise). True
// when the request may go on; otherwise the reply is written.
bool postAllowed(Server& s, const Request& r, Response& w);

}  // namespace kestrovan::api
