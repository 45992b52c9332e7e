// CSV tables for the download endpoint: query rows turned into records (a
// fixed preferred column order, Unix times as local date-times, texts made
// safe for spreadsheet programs) and records written in the standard quoted
// form. Pure functions: no server, no I/O; the endpoint (export.cpp) adds the
// HTTP headers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrovan::api {

using Json = nlohmann::ordered_json;

// One CSV record: a list of text fields.
using CSVRecord = std::vector<std::string>;

// Turns query rows (an array of row objects, all with the same columns, as
// rowsToMaps makes them) into records: a header (a fixed list of preferred
// columns first, in that order, then the table's others in their query
// order), then one record per row.
// No rows give the single record {"(无数据)"}. Unix times in the columns
// ts, first_time and last_time become local date-times; numbers are written
// as they are; a text cell that a spreadsheet would read as a formula gets a
// leading apostrophe (see SpreadsheetSafe).
std::vector<CSVRecord> mapsToCSV(const Json& rows);

// One cell of a row as CSV text (the rules of mapsToCSV for one column).
std::string CSVCell(std::string_view column, const Json& value);

// Text from log data that begins with = + - @, a tab or a carriage return is
// run as a formula by spreadsheet programs; such text gets a leading
// apostrophe, other text is returned unchanged.
std::string SpreadsheetSafe(std::string_view text);

// A double in its shortest form that reads back to the same value, with an
// exponent (1.5e+06, 1e-05) when the decimal exponent is below -4 or at
// least 6.
std::string FormatDouble(double d);

// Appends one field: enclosed in double quotes (inner quotes doubled) when it
// holds a comma, a double quote, a carriage return or a line feed, begins
// with a white-space character, or is exactly the two characters \. ; as it
// is otherwise.
void AppendCSVField(std::string& out, std::string_view field);
// Appends a record: fields separated by commas, ended by one line feed.
void AppendCSVRecord(std::string& out, const CSVRecord& record);
// The whole download body: the UTF-8 byte-order mark, then every record.
std::string CSVBody(std::span<const CSVRecord> records);

// The download name: the word, a dash, the local date of `unix_sec` as eight
// digits, a dash, the local time as six digits, and ".csv".
std::string CSVFileName(std::string_view word, int64_t unix_sec);
// The Content-Disposition value for that name: "attachment;
// filename=\"<name>\"; filename*=UTF-8''<percent-encoded name>", so that
// browsers that ignore raw UTF-8 in the quoted form still save the real name.
std::string ContentDisposition(std::string_view file_name);

}  // namespace kestrovan::api
