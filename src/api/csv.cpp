// CSV records from query rows, and their standard text form.
#include "api/csv.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/calendar.h"

namespace kestrovan::api {
namespace {

// These columns come first in the header, in this order, when the first row has them; every other
// column follows in the first row's own key order.
constexpr std::array<std::string_view, 52> kPreferred = {
    "ts",         "date",         "id",        "site_id",    "name",       "alias",
    "ip",         "uri",          "path",      "referer",    "method",     "status",
    "request",    "page_request", "pv",        "spider",     "fake",       "is_fake",
    "sent_bytes", "recv_bytes",   "take_ms",   "take",       "take_sum",   "take_max",
    "unique_ip",  "unique_uv",    "ip_count",  "uv_count",   "ua_count",   "uri_count",
    "first_time", "last_time",    "device",    "browser",    "os",         "spider_name",
    "is_page",    "is_spider",    "is_slow",   "count",      "slow_count", "pc",
    "mobile",     "gzip",         "status_ok", "status_err", "duration",   "entry_uri",
    "last_uri",   "session_key",  "ua",        "spider_id",
};

// Unix seconds at or below this are not times but counts or zero fields.
constexpr int64_t kTimeFloor = 1000000;

// Only these three names get date-time conversion in CSVCell; numbers in any other column are
// written as plain numbers.
bool isTimeColumn(std::string_view c) { return c == "ts" || c == "first_time" || c == "last_time"; }

// The first code point of UTF-8 text, or -1 when the text is empty or does
// not start with a valid sequence.
int32_t firstRune(std::string_view s) {
  if (s.empty()) return -1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  // n is the count of continuation bytes the lead byte announces, and cp starts with the lead
  // byte's payload bits; for example, lead byte 0xE3 gives n = 2 and cp = 3.
  int n = 0;
  int32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, cp = b0 & 0x07;
  } else {
    return -1;
  }
  // The text must hold the lead byte plus n continuation bytes, so its size has to exceed n; a
  // truncated sequence counts as no code point.
  if (s.size() <= static_cast<size_t>(n)) return -1;
  for (int i = 1; i <= n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: for E3 80 80, cp goes 3, then 0xC0, then 0x3000.
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// White space as Unicode defines it (the ASCII controls \t..\r, the space,
// NEL, NBSP and the space separators).
bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool needsQuotes(std::string_view f) {
  // An empty field is written bare, and a field that only starts with white space, such as a
  // leading NBSP, is quoted even though it holds no separator.
  if (f.empty()) return false;
  if (f == "\\.") return true;
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  // Only the first code point is tested, so " a" is quoted and "a " is not.
  return isSpaceRune(firstRune(f));
}

// The Unix second a time cell holds, when it holds one worth converting.
std::optional<int64_t> timeValue(const Json& v) {
  int64_t t = 0;
  if (v.is_number_integer()) {
    t = v.get<int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The negated comparison also rejects NaN, and values from 9.2e18 up are refused before the
    // cast because they lie outside int64_t's range; 1.7e9 becomes 1700000000.
    if (!(d > kTimeFloor) || d >= 9.2e18) return std::nullopt;
    t = static_cast<int64_t>(d);  // truncated toward zero
  } else {
    return std::nullopt;
  }
  // A small integer such as a count of 500 in a ts column falls back to the plain-number path in
  // CSVCell.
  if (t <= kTimeFloor) return std::nullopt;
  return t;
}

}  // namespace

std::string SpreadsheetSafe(std::string_view text) {
  if (!text.empty()) {
    // Only the first character is examined: "=1+1" becomes "'=1+1", "a=b" is unchanged, and text
    // such as "-5" is prefixed too.
    switch (text.front()) {
      case '=':
      case '+':
      case '-':
      case '@':
      case '\t':
      case '\r':
        return "'" + std::string(text);
      default:
        break;
    }
  }
  return std::string(text);
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sci[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double; its exponent then picks the form. 1500000.0 has exponent 6 and stays "1.5e+06", while
  // 0.001 has exponent -3 and is redone in fixed form as "0.001".
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  const size_t e = s.find('e');
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[400];
  r = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, r.ptr - fixed);
}

std::string CSVCell(std::string_view column, const Json& v) {
  if (isTimeColumn(column)) {
    // A value timeValue rejects falls through to the type switch below, so it is written as an
    // ordinary number or text.
    if (auto t = timeValue(v)) return cal::LocalDateTime(*t);
  }
  switch (v.type()) {
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return FormatDouble(v.get<double>());
    case Json::value_t::string:
      // Only text cells get the apostrophe; numbers are never prefixed, even negative ones.
      return SpreadsheetSafe(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    default:
      // NULL (a site without day rows in an outer join) and anything else:
      // an empty field.
      return std::string();
  }
}

std::vector<CSVRecord> mapsToCSV(const Json& rows) {
  std::vector<CSVRecord> out;
  // A non-array, an empty array, or a first element that is not an object all give the single
  // placeholder record, with no header.
  if (!rows.is_array() || rows.empty() || !rows.front().is_object()) {
    out.push_back({"(无数据)"});
    return out;
  }
  const Json& first = rows.front();
  CSVRecord header;
  header.reserve(first.size());
  for (std::string_view c : kPreferred) {
    // The header comes from the first row alone: keys that only later rows have are dropped.
    if (first.contains(c)) header.emplace_back(c);
  }
  for (const auto& [key, value] : first.items()) {
    bool preferred = false;
    for (std::string_view c : kPreferred) preferred = preferred || c == key;
    if (!preferred) header.push_back(key);
  }
  out.reserve(rows.size() + 1);
  out.push_back(header);
  // A column missing from a row is looked up as this null, which CSVCell turns into an empty
  // field.
  static const Json kNull;
  for (const Json& row : rows) {
    CSVRecord rec;
    rec.reserve(header.size());
    for (const std::string& c : header) {
      auto it = row.find(c);
      rec.push_back(CSVCell(c, it == row.end() ? kNull : *it));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

void AppendCSVField(std::string& out, std::string_view f) {
  if (!needsQuotes(f)) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    // Inner quotes are doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendCSVRecord(std::string& out, const CSVRecord& record) {
  for (size_t i = 0; i < record.size(); ++i) {
    // An empty record writes just the line feed.
    if (i > 0) out += ',';
    AppendCSVField(out, record[i]);
  }
  out += '\n';
}

std::string CSVBody(std::span<const CSVRecord> records) {
  std::string out = "\xEF\xBB\xBF";
  for (const CSVRecord& r : records) AppendCSVRecord(out, r);
  return out;
}

std::string CSVFileName(std::string_view word, int64_t unix_sec) {
  // "YYYY-MM-DD HH:MM:SS" -> "YYYYMMDD-HHMMSS"
  std::string stamp;
  // Digits are kept, the one space becomes a dash, and the date's dashes and the time's colons are
  // dropped.
  for (char c : cal::LocalDateTime(unix_sec)) {
    if (c == ' ') {
      stamp += '-';
    } else if (c != '-' && c != ':') {
      stamp += c;
    }
  }
  std::string name(word);
  name += '-';
  name += stamp;
  name += ".csv";
  return name;
}

std::string ContentDisposition(std::string_view file_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string v = "attachment; filename=\"";
  // The name is made of a fixed word and digits, but keep the quoted form
  // well-formed whatever it holds.
  for (char c : file_name) {
    // Inside the quoted form a quote or backslash is escaped with a backslash.
    if (c == '"' || c == '\\') v += '\\';
    v += c;
  }
  v += "\"; filename*=UTF-8''";
  for (char c : file_name) {
    const auto b = static_cast<unsigned char>(c);
    // RFC 5987 attr-char: letters, digits and !#$&+-.^_`|~
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
        std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      v += c;
    } else {
      // Every other byte, including each byte of a multi-byte UTF-8 character, becomes % and two
      // uppercase hex digits; a space becomes %20.
      v += '%';
      v += kHex[b >> 4];
      v += kHex[b & 15];
    }
  }
  return v;
}

}  // namespace kestrovan::api
