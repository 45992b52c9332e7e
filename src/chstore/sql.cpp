// Literals, LIKE patterns and TabSeparated fields for ClickHouse.
#include "chstore/sql.h"

#include <fmt/format.h>

#include "store/sqlite.h"

namespace kestrovan::chstore {

// Backslash and quote get a backslash, and control bytes become \xHH, so the literal can end only
// at the closing quote. For example, O'Neil becomes 'O\'Neil' and a tab becomes \x09. Bytes 0x80
// and above pass unchanged, so UTF-8 text is kept as is.
std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02X}", u);
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string Name(std::string_view name) { return fmt::format("`{}`", name); }

std::string QualifiedName(std::string_view db, std::string_view table) {
  return Name(db) + "." + Name(table);
}

std::string LikeRegex(std::string_view pattern) {
  // The regex is anchored at both ends because LIKE matches the whole text. For example, "A_b%.x"
  // gives ^a.b.*\.x$: upper-case ASCII is lowered to match the lowered column, while digits,
  // lower-case letters and non-ASCII bytes stay. Every other printable character is
  // backslash-escaped, so it matches only itself.
  std::string re = "^";
  for (const char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '%') {
      re += ".*";
    } else if (c == '_') {
      re += '.';
    } else if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      re += c;
    } else if (c >= 'A' && c <= 'Z') {
      // Adding 32 maps 'A'..'Z' onto 'a'..'z' in ASCII.
      re += static_cast<char>(c + 32);
    } else if (u < 0x20 || u == 0x7f) {
      re += fmt::format("\\x{:02x}", u);
    } else {
      re += '\\';
      re += c;
    }
  }
  re += '$';
  return re;
}

// The pattern is lowered first so the prefix form can compare against lower(column). For example,
// "%Err%" gives positionCaseInsensitive(col, 'err') > 0, and "GET /a%" gives substring(lower(col),
// 1, 6) = 'get /a'. A lone "%" reaches the prefix form with an empty prefix.
std::string LikeCondition(std::string_view column, std::string_view pattern) {
  // The common forms skip the regular expression: %text% and text%.
  const auto plain = [](std::string_view s) {
    return s.find_first_of("%_") == std::string_view::npos;
  };
  std::string lowered;
  for (const char c : pattern) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const std::string_view p = lowered;
  if (p.size() >= 2 && p.front() == '%' && p.back() == '%' && plain(p.substr(1, p.size() - 2))) {
    const std::string_view needle = p.substr(1, p.size() - 2);
    // "%%" matches every row, so the condition is a constant true.
    if (needle.empty()) return "1";
    return fmt::format("positionCaseInsensitive({}, {}) > 0", column, Quote(needle));
  }
  if (!p.empty() && p.back() == '%' && plain(p.substr(0, p.size() - 1))) {
    const std::string_view prefix = p.substr(0, p.size() - 1);
    // prefix.size() counts bytes, and ClickHouse's substring works on bytes, so a multi-byte
    // prefix still lines up.
    return fmt::format("substring(lower({}), 1, {}) = {}", column, prefix.size(), Quote(prefix));
  }
  // The original pattern is passed on; LikeRegex lowers it itself.
  return fmt::format("match(lower({}), {})", column, Quote(LikeRegex(pattern)));
}

// Each call opens a throwaway in-memory database. Any failure along the way reads as "no integer",
// which matches no row.
std::optional<int64_t> SQLiteIntegerValue(std::string_view text) {
  // INTEGER affinity as SQLite applies it when storing: the one source of
  // truth for what the SQLite detail store's comparison means.
  auto db = store::Database::Open(":memory:");
  if (!db) return std::nullopt;
  if (!db->Exec("CREATE TABLE a(v INTEGER)")) return std::nullopt;
  auto ins = db->Prepare("INSERT INTO a VALUES(?)");
  if (!ins || !ins->Exec(std::string(text))) return std::nullopt;
  auto st = db->Prepare("SELECT typeof(v), v FROM a");
  if (!st) return std::nullopt;
  auto row = st->Step();
  // typeof gives "integer" only when affinity converted the text; "text" and "real" both give
  // nullopt.
  if (!row || !*row || st->Text(0) != "integer") return std::nullopt;
  return st->Int(1);
}

void AppendTSVField(std::string& out, std::string_view field) {
  // Escapes exactly the bytes that would break a TabSeparated row, so a field never holds a raw
  // line feed; describeBody depends on that to count rows.
  for (const char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
}

std::string UnescapeTSV(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A lone backslash at the end of the field is kept as is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char c = field[++i];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'a':
        out += '\a';
        break;
      case 'v':
        out += '\v';
        break;
      case 'e':
        out += '\x1b';
        break;
      default:
        // An unknown escape such as backslash followed by x yields just the x.
        out += c;  // \\ \' and anything else: the character itself
    }
  }
  return out;
}

}  // namespace kestrovan::chstore
