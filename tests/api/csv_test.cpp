// The CSV writer on its own: quoting, spreadsheet-safe texts, number and time
// cells, header order, body and download name.
#include "api/csv.h"

#include <gtest/gtest.h>

#include "api/log_data.h"

namespace kestrovan::api {
namespace {

using testing::ScopedTZ;

// A field is quoted when it holds a comma, quote, CR or LF, or begins with a space, tab, U+3000 or
// U+00A0. Inner quotes are doubled. Trailing and inner blanks are not quoted. Exactly "\." is
// quoted but "\.x" is not.
TEST(CSVField, QuotesWhatStandardReadersNeedQuoted) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"crlf\r\n", "\"crlf\r\n\""},
      {" leading blank", "\" leading blank\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\u3000ideographic space", "\"\u3000ideographic space\""},
      {"\u00a0no-break space", "\"\u00a0no-break space\""},
      {"trailing blank ", "trailing blank "},
      {"inner blank", "inner blank"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"中文,逗号", "\"中文,逗号\""},
      {"中文", "中文"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCSVField(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Records end with "\n", and empty fields leave adjacent or trailing commas. The body begins with
// the UTF-8 byte order mark EF BB BF, even with no records.
TEST(CSVField, RecordsAndBody) {
  std::string out;
  AppendCSVRecord(out, {"a", "", "b,c", ""});
  EXPECT_EQ(out, "a,,\"b,c\",\n");
  const std::vector<CSVRecord> recs = {{"x", "y"}, {"1", "2"}};
  EXPECT_EQ(CSVBody(recs), "\xEF\xBB\xBFx,y\n1,2\n");
  EXPECT_EQ(CSVBody({}), "\xEF\xBB\xBF");
}

// Text starting with =, +, -, @, tab or CR gets a leading apostrophe; only the first character
// counts, so "a=b" is untouched. JSON numbers, including negative ones, int64 minimum and uint64
// maximum, print as plain digits without an apostrophe. Null becomes empty.
TEST(CSVCell, FormulaTextGetsAnApostropheNumbersStayAsTheyAre) {
  const struct {
    Json value;
    std::string out;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+1+2", "'+1+2"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "'\rcmd"},
      {"/index.html", "/index.html"},
      {"a=b", "a=b"},
      {"", ""},
      {-5, "-5"},
      {int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {-0.5, "-0.5"},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CSVCell("uri", c.value), c.out) << c.value.dump();
}

// Gives the shortest digits that read back as the same double, e.g. 0.1 + 0.2 keeps 17 digits.
// Exponent form is used from 1e6 up (123456 stays plain, 1500000 does not) and below 1e-4.
TEST(CSVCell, Doubles) {
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"},           {0.5, "0.5"},         {1.25, "1.25"},
      {123456, "123456"}, {1500000, "1.5e+06"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},   {0.1 + 0.2, "0.30000000000000004"},
      {-3.5, "-3.5"},     {1e21, "1e+21"},      {100, "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.out) << c.in;
  EXPECT_EQ(CSVCell("take_sum", Json(1500000.0)), "1.5e+06");
}

// In ts, first_time and last_time, numbers above 1000000 become local date-times and fractions are
// dropped. 0 and exactly 1000000 stay numbers, and strings are left as they are. Example: 1000001
// s is 11 days plus 13:46:41 UTC, which is 21:46:41 on 1970-01-12 at UTC+8.
TEST(CSVCell, TimeColumnsBecomeLocalDateTimes) {
  ScopedTZ tz("Asia/Shanghai");
  // 2025-03-07 06:05:09 UTC is 14:05:09 in Shanghai (UTC+8).
  const int64_t t = 1741327509;
  for (std::string_view col : {"ts", "first_time", "last_time"}) {
    EXPECT_EQ(CSVCell(col, Json(t)), "2025-03-07 14:05:09") << col;
    EXPECT_EQ(CSVCell(col, Json(t + 0.75)), "2025-03-07 14:05:09") << col;
    EXPECT_EQ(CSVCell(col, Json(0)), "0") << col;
    EXPECT_EQ(CSVCell(col, Json(1000000)), "1000000") << col;
    EXPECT_EQ(CSVCell(col, Json(1000001)), "1970-01-12 21:46:41") << col;
    EXPECT_EQ(CSVCell(col, Json("1741327509")), "1741327509") << col;
  }
  // Other columns keep their numbers.
  EXPECT_EQ(CSVCell("date", Json(t)), "1741327509");
  EXPECT_EQ(CSVCell("count", Json(t)), "1741327509");
}

// An empty array still yields one record holding a single placeholder field.
TEST(MapsToCSV, NoRowsIsOneField) {
  EXPECT_EQ(mapsToCSV(Json::array()), (std::vector<CSVRecord>{{"(无数据)"}}));
}

TEST(MapsToCSV, PreferredColumnsFirstThenTheRestInQueryOrder) {
  // The columns of the URL list, in their query order.
  Json row = Json::object();
  for (const char* c :
       {"uri", "request", "page_request", "spider_request", "sent_bytes", "recv_bytes", "unique_ip",
        "status_ok", "status_err", "take_sum", "take_max"}) {
    row[c] = 1;
  }
  row["uri"] = "/a";
  auto recs = mapsToCSV(Json::array({row}));
  ASSERT_EQ(recs.size(), 2u);
  // The listed columns come first in this fixed order, which differs from the order in which the
  // row was filled.
  EXPECT_EQ(recs[0],
            (CSVRecord{"uri", "request", "page_request", "sent_bytes", "recv_bytes", "take_sum",
                       "take_max", "unique_ip", "status_ok", "status_err", "spider_request"}));

  // None of the crawler list's columns is preferred: they keep their order.
  Json sp = Json::object();
  sp["蜘蛛"] = "Googlebot";
  sp["请求数"] = 3;
  sp["假蜘蛛"] = 0;
  recs = mapsToCSV(Json::array({sp}));
  EXPECT_EQ(recs[0], (CSVRecord{"蜘蛛", "请求数", "假蜘蛛"}));
  EXPECT_EQ(recs[1], (CSVRecord{"Googlebot", "3", "0"}));
}

// The header comes from the first row. Later rows are matched to it by name, whatever their own
// key order. Null gives an empty field and "=b" gets the apostrophe.
TEST(MapsToCSV, EveryRowFollowsTheHeaderOfTheFirst) {
  Json rows = Json::array();
  rows.push_back(Json{{"name", "a"}, {"id", 1}, {"date", nullptr}});
  rows.push_back(Json{{"date", 20250307}, {"name", "=b"}, {"id", 2}});
  auto recs = mapsToCSV(rows);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (CSVRecord{"date", "id", "name"}));
  EXPECT_EQ(recs[1], (CSVRecord{"", "1", "a"}));
  EXPECT_EQ(recs[2], (CSVRecord{"20250307", "2", "'=b"}));
}

// The name is the word, the local date YYYYMMDD and time HHMMSS in the process zone, and ".csv".
// The header carries a quoted filename with inner quotes backslash-escaped, plus a percent-encoded
// UTF-8 filename* form in which a quote becomes %22.
TEST(DownloadName, WordDateTimeAndBothForms) {
  ScopedTZ tz("Asia/Shanghai");
  const std::string name = CSVFileName("访问明细", 1741327509);
  EXPECT_EQ(name, "访问明细-20250307-140509.csv");
  EXPECT_EQ(ContentDisposition(name),
            "attachment; filename=\"访问明细-20250307-140509.csv\"; "
            "filename*=UTF-8''%E8%AE%BF%E9%97%AE%E6%98%8E%E7%BB%86-20250307-140509.csv");
  EXPECT_EQ(ContentDisposition("a\"b.csv"),
            "attachment; filename=\"a\\\"b.csv\"; filename*=UTF-8''a%22b.csv");
}

}  // namespace
}  // namespace kestrovan::api
