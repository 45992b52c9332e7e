// Reply writers and request readers shared by every handler.
//
// Replies: writeJSON for success (status stays 200), writeErr for
// {"error": message}. Both use "application/json; charset=utf-8" and end the
// body with a line feed; text that is not valid UTF-8 is written with each
// invalid byte replaced by U+FFFD, so a reply is always valid JSON.
//
// Query parameters: the first value of a parameter counts; bad numbers and
// dates fall back to the caller's default, they never cause an error reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"

namespace kestrovan::api {

using Json = nlohmann::ordered_json;

void writeJSON(Response& w, const Json& v);
void writeErr(Response& w, int status, std::string_view msg);

// The parameter's first value; `def` when absent or empty.
std::string qStr(const Request& r, std::string_view key, std::string_view def);
// The parameter as a base-10 signed 64-bit integer; `def` when absent, empty,
// not a number or out of range. No bounds are applied.
int64_t qInt(const Request& r, std::string_view key, int64_t def);

// Removes every "-"; eight remaining characters that read as a base-10
// integer are the date (month and day unchecked), anything else is `today`.
int parseDate(std::string_view text, int today);
// A date integer as "YYYY-MM-DD".
std::string dateText(int date);

// The first JSON value of a request body when it is an object; nullopt for a
// body that is not one. Keys are matched later without regard to case.
std::optional<Json> readBodyObject(const Request& r);
// A body field matched without regard to letter case (the last matching key
// wins). Text fields: absent or null give "", another type fails.
enum class FieldState { kAbsent, kOk, kBadType };
FieldState bodyText(const Json& obj, std::string_view key, std::string* out);
FieldState bodyInt(const Json& obj, std::string_view key, int64_t* out);

// Lowercase hexadecimal of bytes.
std::string hexLower(std::string_view bytes);

}  // namespace kestrovan::api
