// What turns request bytes into values on the web side, as fuzz entry points
// shared by the libFuzzer targets (fuzz/api_*_fuzz.cpp) and the test that
// replays their saved inputs (tests/api/fuzz_corpus_test.cpp). Each entry
// takes any bytes, must not crash, and checks properties of what it got;
// a broken property is reported through `fail` (the fuzz targets abort, the
// test records a failure).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/csv.h"
#include "api/http.h"
#include "api/login.h"
#include "api/reply.h"
#include "api/request_log.h"
#include "api/router.h"
#include "base/text.h"

namespace kestrovan::fuzz {

using Fail = std::function<void(const std::string&)>;

// Splits input at the first NUL into two parts (the second empty when none).
inline std::pair<std::string, std::string> SplitNul(std::string_view in) {
  const size_t z = in.find('\0');
  if (z == std::string_view::npos) return {std::string(in), ""};
  return {std::string(in.substr(0, z)), std::string(in.substr(z + 1))};
}

// Query parameters and the date and site-id readers: the input is a query
// string (and, after a NUL, a path).
inline void QueryParams(std::string_view in, const Fail& fail) {
  auto [query, path] = SplitNul(in);
  httplib::Request r;
  r.method = "GET";
  r.params = api::ParseQueryText(query);
  r.path = "/api/site/" + path + "/summary";
  const int today = 20260307;
  for (const char* key : {"date", "days", "limit", "site_id", "kw", "page", "size", "from", "to"}) {
    const std::string s = api::qStr(r, key, "def");
    if (s.empty()) fail("qStr gave an empty text");
    const int64_t v = api::qInt(r, key, -42);
    auto it = r.params.find(key);
    if (it == r.params.end() || it->second.empty()) {
      if (v != -42 || s != "def") fail("absent parameter did not give the default");
    } else if (s != it->second) {
      fail("qStr is not the first value");
    } else {
      const auto p = text::ParseInt64(s);
      if (v != -42 && (!p || *p != v)) fail("qInt read a number that is not the text");
      if (v == -42 && p && *p != -42) fail("qInt missed a number");
    }
    const int d = api::parseDate(s, today);
    std::string digits;
    for (char c : s) {
      if (c != '-') digits += c;
    }
    if (digits.size() != 8 && d != today) fail("parseDate read a text that is not 8 characters");
    (void)api::dateText(d);
  }
  const api::SiteIDParam id = api::pathSiteID(r);
  if (const auto p = text::ParseInt64(path); id.ok && (!p || *p != id.id)) {
    fail("pathSiteID read another number than the segment");
  }
  std::string_view seg;
  if (api::MatchPattern("/api/site/{id}/summary", r.path, &seg) && seg.find('/') != seg.npos) {
    fail("{id} matched more than one segment");
  }
}

// The JSON bodies of login, password change and alias.
inline void Bodies(std::string_view in, const Fail& fail) {
  httplib::Request r;
  r.body = std::string(in);
  auto obj = api::readBodyObject(r);
  if (!obj) return;
  if (!obj->is_object()) fail("readBodyObject gave a non-object");
  api::Json fields = api::Json::object();
  for (const char* key : {"password", "old", "alias", "id", "ID", "Password"}) {
    std::string text;
    const api::FieldState st = api::bodyText(*obj, key, &text);
    if (st == api::FieldState::kOk && text.size() > in.size())
      fail("a text field longer than the body");
    if (st == api::FieldState::kOk) fields[key] = text;
    int64_t n = 0;
    if (api::bodyInt(*obj, key, &n) == api::FieldState::kOk) fields[std::string(key) + "_n"] = n;
  }
  httplib::Response w;
  api::writeJSON(w, fields);  // replies that carry text from the body are valid JSON
  if (nlohmann::json::parse(w.body, nullptr, false).is_discarded())
    fail("writeJSON wrote invalid JSON");
}

// The login cookie / header readers and the request-log query filter: the
// input is a Cookie header (and, after a NUL, a request target).
inline void Tokens(std::string_view in, const Fail& fail) {
  auto [cookie, target] = SplitNul(in);
  httplib::Request r;
  r.headers.emplace("Cookie", cookie);
  r.headers.emplace("X-Kestrovan-Token", "header-token");
  const std::string t = api::TokenOf(r);
  if (t.size() > cookie.size() && t != "header-token") fail("a token longer than its cookie");
  if (t != "header-token" && cookie.find(t) == std::string::npos)
    fail("a token that is not in the cookie");
  const std::string q = api::QueryWithoutToken(target);
  if (q.size() > target.size()) fail("the filtered query grew");
  if (api::ParseQueryText(q).count("token")) fail("a token parameter survived the filter");
  (void)api::TokenDigest(t);
}

// Reads a CSV body back (RFC 4180 with the writer's rules): records of fields.
inline bool ReadCSV(std::string_view s, std::vector<std::vector<std::string>>* out) {
  size_t i = 0;
  std::vector<std::string> rec;
  std::string field;
  while (i < s.size()) {
    if (s[i] == '"') {
      i++;
      for (;;) {
        if (i >= s.size()) return false;
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        field += s[i++];
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n') {
        if (s[i] == '"' || s[i] == '\r') return false;
        field += s[i++];
      }
    }
    if (i >= s.size()) return false;  // every record ends with a line feed
    rec.push_back(std::move(field));
    field.clear();
    if (s[i] == '\n') {
      out->push_back(std::move(rec));
      rec.clear();
    } else if (s[i] != ',') {
      return false;
    }
    i++;
  }
  return rec.empty();
}

// The CSV writer: the input is split at NULs into cells of a one-row table
// (texts, with a few columns that are numbers or times); the body must read
// back to the same cells.
inline void CSV(std::string_view in, const Fail& fail) {
  std::vector<std::string> cells;
  size_t pos = 0;
  while (pos <= in.size() && cells.size() < 64) {
    size_t z = in.find('\0', pos);
    if (z == std::string_view::npos) z = in.size();
    cells.emplace_back(in.substr(pos, z - pos));
    pos = z + 1;
  }
  api::Json row = api::Json::object();
  for (size_t i = 0; i < cells.size(); i++) row["c" + std::to_string(i)] = cells[i];
  row["ts"] = static_cast<int64_t>(in.size()) * 977 + 1700000000;
  row["request"] = static_cast<int64_t>(in.size());
  row["take"] = static_cast<double>(in.size()) / 7.0;
  api::Json rows = api::Json::array();
  rows.push_back(row);
  const auto records = api::mapsToCSV(rows);
  const std::string body = api::CSVBody(records);
  if (!body.starts_with("\xEF\xBB\xBF")) fail("no byte-order mark");
  std::vector<std::vector<std::string>> back;
  if (!ReadCSV(std::string_view(body).substr(3), &back)) fail("the body is not well-formed CSV");
  if (back.size() != records.size()) fail("record count changed");
  for (size_t i = 0; i < back.size() && i < records.size(); i++) {
    if (back[i] != records[i]) fail("a record read back differently");
  }
  for (const std::string& c : cells) {
    const std::string safe = api::SpreadsheetSafe(c);
    if (safe != c && safe != "'" + c)
      fail("SpreadsheetSafe changed more than a leading apostrophe");
    if (!c.empty() && std::string_view("=+-@\t\r").find(safe[0]) != std::string_view::npos) {
      fail("text that starts a formula was left as it is");
    }
  }
}

}  // namespace kestrovan::fuzz
