// SQL text for ClickHouse 18.16 and later, and the TabSeparated format.
//
// ClickHouse before 19.x takes no bound parameters over HTTP, so every value
// from outside enters a statement only through Quote (a string literal in
// which nothing can end the literal) or as a number printed here. Names
// (database, table, cluster) are checked identifiers (endpoint.h) and go in
// with Name.
//
// The search filters must find what SQLite's LIKE finds: `%` any text, `_`
// one character, ASCII letters matched without regard to case, every other
// character literally (SQLite has no escape character unless asked).
// ClickHouse's own LIKE differs (a backslash escapes; on 18.16 an escaped
// letter is even an error), so a pattern becomes a regular expression over
// the ASCII-lower-cased column: ClickHouse's lower() folds ASCII only, as
// SQLite's LIKE does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::chstore {

// 'text' with backslash, quote and control bytes escaped.
std::string Quote(std::string_view text);
// `name` between back quotes (the name is a checked identifier).
std::string Name(std::string_view name);
// "`db`.`table`".
std::string QualifiedName(std::string_view db, std::string_view table);

// A condition true where the text column `column` is LIKE `pattern` as
// SQLite's LIKE decides it. Plain "contains" and "begins with" patterns use
// positionCaseInsensitive / a prefix compare; others a regular expression.
std::string LikeCondition(std::string_view column, std::string_view pattern);
// The regular expression (RE2 syntax) for a LIKE pattern over ASCII-lower-
// cased text.
std::string LikeRegex(std::string_view pattern);

// The number SQLite compares an INTEGER column with when given `text`: the
// value INTEGER affinity turns the text into ("404", " 404 ", "404.0",
// "4.04e2"), or empty when the text stays text or is not a whole number
// ("abc", "404.5", "0x194"), which equals no row. Decided by SQLite itself.
std::optional<int64_t> SQLiteIntegerValue(std::string_view text);

// Appends `field` to a TabSeparated row, escaped as ClickHouse reads it.
void AppendTSVField(std::string& out, std::string_view field);
// Reverses ClickHouse's TabSeparated escaping of one field.
std::string UnescapeTSV(std::string_view field);

}  // namespace kestrovan::chstore
