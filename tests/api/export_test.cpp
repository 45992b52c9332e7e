// GET /api/export over databases filled by a real `kestrovan replay -detail`,
// through a real server; the big download is read back by Python's csv
// module and compared row by row with the database.
#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/detail.h"
#include "api/detail_server.h"
#include "api/log_data.h"
#include "store/sqlite.h"

namespace kestrovan::api {
namespace {

using testing::DetailServer;
using testing::FixedDay;
using testing::kDayBase;
using testing::kDayNow;
using testing::kShanghai;
using testing::LogEntry;
using testing::ScopedTZ;
using testing::TempDir;

// Each download opens with these three bytes, the UTF-8 byte-order mark; headerLine and the big
// test both check for them before reading fields.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

using Table = std::vector<std::vector<std::string>>;

// The records of CSV downloads as Python's csv module reads them (one run
// for all, since starting the interpreter is the slow part).
std::vector<Table> readBackAll(const TempDir& dir, const std::vector<std::string>& bodies) {
  // The interpreter is found through env and the script is taken from the source tree; each body's
  // file path is added after it, and the script prints one JSON array with one table per file, in
  // argument order.
  std::vector<std::string> argv = {
      "/usr/bin/env", "python3", std::string(KESTROVAN_SOURCE_DIR) + "/tests/api/csv_readback.py"};
  for (size_t i = 0; i < bodies.size(); ++i) {
    argv.push_back(dir.File(fmt::format("download-{}.csv", i)));
    testing::WriteFile(argv.back(), bodies[i]);
  }
  // A single process reads every body, so a test should gather all its downloads and call this
  // once.
  auto r = testing::RunProcess(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  // On bad output the failure is recorded and empty tables are returned, one per body, so callers
  // that index by position stay in range.
  if (!j.is_array() || j.size() != bodies.size()) {
    ADD_FAILURE() << "not JSON: " << r.out.substr(0, 200);
    return std::vector<Table>(bodies.size());
  }
  return j.get<std::vector<Table>>();
}

// A single body is wrapped as a one-element call, and its only table is taken.
Table readBack(const TempDir& dir, const std::string& body) { return readBackAll(dir, {body})[0]; }

// The first line of a download after the byte-order mark.
std::string headerLine(const std::string& body) {
  // A marker text is returned in place of a substring, so a missing mark shows up as a readable
  // mismatch. For a body of mark + "a,b\n…", end is 6 and the result is substr(3, 3) = "a,b".
  if (!body.starts_with(kBOM)) return "(no byte-order mark)";
  const size_t end = body.find('\n');
  return body.substr(kBOM.size(), end - kBOM.size());
}

class ExportTest : public testing::DetailTest {
 protected:
  void SetUp() override {
    // The day's log is replayed into both databases before the server starts, so the server opens
    // files that are already filled; the clock starts at kDayNow.
    testing::ReplayDetail(dir_, "main.log", FixedDay(), db_, detail_, kShanghai, "main");
    StartServer(kDayNow);
  }

  // The query comes without the leading '?'; the fixture's logged-in cookie goes with it.
  testing::Reply download(const std::string& query) { return server_->Get("/api/export?" + query); }
};

TEST_F(ExportTest, HeaderOfEveryKind) {
  const struct {
    std::string kind, header;
  } cases[] = {
      {"logs",
       "ts,ip,uri,referer,method,status,spider,is_fake,sent_bytes,recv_bytes,take_ms,device,"
       "browser,is_page,is_spider,is_slow,ua"},
      {"ips",
       "ip,request,page_request,spider,is_fake,sent_bytes,recv_bytes,ua_count,uri_count,first_time,"
       "last_time"},
      {"uris",
       "uri,request,page_request,sent_bytes,recv_bytes,take_sum,take_max,unique_ip,status_ok,"
       "status_err,spider_request"},
      {"sites",
       "date,id,name,request,page_request,pv,sent_bytes,recv_bytes,unique_ip,unique_uv,slow_count,"
       "spider_request"},
      {"missing", "path,status,spider,first_time,last_time,count"},
      {"spiders", "蜘蛛,请求数,假蜘蛛"},
      {"referers", "referer,request,spider"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) {
    // Every kind is asked for the same site and day, and the bodies are kept so one read-back pass
    // checks them all.
    auto r = download("kind=" + c.kind + "&site_id=1&date=2025-03-07");
    ASSERT_EQ(r.status, 200) << c.kind << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8") << c.kind;
    EXPECT_EQ(headerLine(r.body), c.header) << c.kind;
    bodies.push_back(r.body);
  }
  // Every table has rows, and a CSV reader finds as many fields in each.
  auto tables = readBackAll(dir_, bodies);
  // Record 0 is the header, so a size above 1 means at least one data row, and every row must have
  // the header's field count.
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_GT(tables[i].size(), 1u) << cases[i].kind;
    for (const auto& rec : tables[i]) EXPECT_EQ(rec.size(), tables[i][0].size()) << cases[i].kind;
  }
}

TEST_F(ExportTest, DownloadNameInBothForms) {
  const struct {
    std::string kind, word;
  } cases[] = {
      {"logs", "访问明细"},     {"ips", "IP统计"},      {"uris", "URL统计"},
      {"sites", "站点汇总"},    {"missing", "404清单"}, {"spiders", "蜘蛛统计"},
      {"referers", "来源统计"},
  };
  for (const auto& c : cases) {
    // Read raw: the HTTP client library decodes percent escapes in headers.
    const std::string head =
        server_->RawHead("/api/export?kind=" + c.kind + "&site_id=1&date=2025-03-07");
    // The expected name is the kind's word followed by a fixed date and time text.
    const std::string name = c.word + "-20250307-140509.csv";
    std::string encoded;
    // Alphanumeric bytes, '-' and '.' are kept, and any other byte becomes %XX in upper-case hex.
    // A character of three UTF-8 bytes therefore turns into three escapes, for example
    // "%E8%AE%BF".
    for (unsigned char b : name) {
      encoded +=
          std::isalnum(b) || b == '-' || b == '.' ? std::string(1, b) : fmt::format("%{:02X}", b);
    }
    // The leading \r\n makes the match a whole header line, which must carry both the plain quoted
    // filename and the RFC 5987 filename* form.
    EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename=\"" + name +
                        "\"; filename*=UTF-8''" + encoded + "\r\n"),
              std::string::npos)
        << c.kind << "\n"
        << head;
  }
}

TEST_F(ExportTest, TimeColumnsAreLocalDateTimes) {
  auto tables = readBackAll(dir_, {download("kind=ips&site_id=1&date=2025-03-07").body,
                                   download("kind=logs&site_id=1&date=2025-03-07").body});
  // In the ips table, columns 9 and 10 are first_time and last_time, following the header order
  // checked in HeaderOfEveryKind.
  auto recs = tables[0];
  bool seen = false;
  for (const auto& rec : recs) {
    if (rec[0] != "10.0.3.4") continue;
    seen = true;
    EXPECT_EQ(rec[9], "2025-03-07 10:00:00");   // first_time
    EXPECT_EQ(rec[10], "2025-03-07 10:00:20");  // last_time
  }
  EXPECT_TRUE(seen);
  recs = tables[1];
  // There are 12 records: the header and 11 log rows. Rows come newest first, so record 1 is the
  // latest request and record 11 the earliest, at 10:00:00 local Shanghai time.
  ASSERT_EQ(recs.size(), 12u);
  EXPECT_EQ(recs[1][0], "2025-03-07 10:01:30");
  EXPECT_EQ(recs[11][0], "2025-03-07 10:00:00");
}

TEST_F(ExportTest, LogFiltersAndLimit) {
  const struct {
    std::string query;
    std::vector<std::string> uris;
  } cases[] = {
      {"&uri=news", {"/news/2.html", "/news/1.html"}},
      {"&ip=110.", {"/index.html"}},
      {"&status=404", {"/api/submit?x=1"}},
      {"&spider=1", {"/news/2.html", "/news/1.html"}},
      {"&only_page=1&uri=.css", {}},
      {"&limit=2", {"/ref", "/news/2.html"}},
      // Filters the export does not take are ignored.
      {"&limit=3&method=POST&device=mobile&min_take=1000", {"/ref", "/news/2.html", "/no-agent"}},
  };
  std::vector<std::string> bodies;
  // Cases are downloaded in order and their tables are matched by index k below.
  for (const auto& c : cases) {
    auto r = download("kind=logs&site_id=1&date=2025-03-07" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    bodies.push_back(r.body);
  }
  // A limit of 0 or less is the default, not an empty file.
  constexpr const char* kDefaults[] = {"&limit=0", "&limit=-1", "&limit=x"};
  // These bodies are appended after the cases, so their tables sit at std::size(cases) + k.
  for (const char* q : kDefaults) {
    bodies.push_back(download(std::string("kind=logs&site_id=1&date=2025-03-07") + q).body);
  }
  auto tables = readBackAll(dir_, bodies);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    const Table& recs = tables[k];
    // A filter that matches nothing yields a single record, the no-data marker, with no header
    // line.
    if (c.uris.empty()) {
      EXPECT_EQ(recs, (Table{{"(无数据)"}})) << c.query;
      continue;
    }
    std::vector<std::string> got;
    // Record 0, the header, is skipped, and column 2 (uri) is collected in download order.
    for (size_t i = 1; i < recs.size(); ++i) got.push_back(recs[i][2]);
    EXPECT_EQ(got, c.uris) << c.query;
  }
  for (size_t k = 0; k < std::size(kDefaults); ++k) {
    // Twelve records, the header plus all 11 rows, are the same as the unfiltered download.
    EXPECT_EQ(tables[std::size(cases) + k].size(), 12u) << kDefaults[k];
  }
}

TEST_F(ExportTest, KindsAndDaysThatAreNotThere) {
  // This is the exact body of an empty export: the mark, the no-data text and a newline.
  const std::string empty = std::string(kBOM) + "(无数据)\n";
  const std::string no_detail = "2025-03-06 没有明细数据";
  struct Case {
    const char* what;
    int64_t now;  // the server's clock
    std::string query;
    int status;
    std::string body;   // the whole reply, for a file
    std::string error;  // the error message, for an error reply
  };
  const Case cases[] = {
      {"an export kind that is not there", kDayNow, "kind=Logs", 400,
       "{\"error\":\"不支持的导出类型\"}\n", ""},
      {"no parameters: site 0 of today, whose file exists", kDayNow, "", 200, empty, ""},
      // Named, without the server's directories.
      {"a day without a detail file", kDayNow, "kind=logs&site_id=1&date=2025-03-06", 500, "",
       no_detail},
      // Not a failure: an empty table.
      {"today before its first stored request has no file yet", kDayNow + 86400, "", 200, empty,
       ""},
      {"today without a file yet, filtered", kDayNow + 86400,
       "kind=logs&site_id=1&date=2025-03-08&uri=x", 200, empty, ""},
      {"other days without a file stay errors", kDayNow + 86400,
       "kind=logs&site_id=1&date=2025-03-06", 500, "", no_detail},
      {"the lists of a day without figures are files too", kDayNow,
       "kind=ips&site_id=1&date=2025-03-06", 200, empty, ""},
  };
  for (const Case& c : cases) {
    // The cases run in order on one server. Moving the clock to kDayNow + 86400 makes 2025-03-08
    // "today", whose missing file gives an empty table, while 2025-03-06 still gives 500.
    server_->SetNow(c.now);
    auto r = download(c.query);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
      continue;
    }
    // Error replies are also checked for naming neither the detail directory nor a detail file
    // name.
    EXPECT_EQ(r.json["error"], c.error) << c.what;
    EXPECT_EQ(r.body.find(detail_), std::string::npos) << c.what;
    EXPECT_EQ(r.body.find("detail-"), std::string::npos) << c.what;
  }
  // The clock is put back to its start value after the table changes it.
  server_->SetNow(kDayNow);
}

TEST_F(ExportTest, SiteWithoutDayFiguresHasEmptyFields) {
  {
    // The handle is closed at the end of the block, before the server is asked for the export.
    auto d = store::Database::Open(db_);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Exec("INSERT INTO site(name) VALUES('quiet')"));
  }
  auto recs = readBack(dir_, download("kind=sites").body);
  // The records are the header, the replayed site "main" with its day's figures, and "quiet" with
  // id 2. Only id and name are filled for "quiet"; every figure, the date included, is an empty
  // field.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1][0], "20250307");
  EXPECT_EQ(recs[1][2], "main");
  EXPECT_EQ(recs[2],
            (std::vector<std::string>{"", "2", "quiet", "", "", "", "", "", "", "", "", ""}));
}

// Log data that a spreadsheet would run, or that needs quoting.
TEST(ExportHostile, QuotedAndDefused) {
  // A standalone test: it builds its own zone, directory and server, because it replays its own
  // lines in place of the fixture's log.
  ScopedTZ tz(kShanghai);
  TempDir dir;
  const std::string db = dir.File("main.db"), detail = dir.File("detail");
  // Each entry is off seconds after kDayBase, with a default address and an empty referer unless
  // given.
  auto line = [](int64_t off, std::string uri, std::string ua, std::string ip = "10.0.0.1",
                 std::string ref = "") {
    LogEntry l;
    l.ts = kDayBase + off;
    l.uri = std::move(uri);
    l.ua = std::move(ua);
    l.ip = std::move(ip);
    l.referer = std::move(ref);
    return l;
  };
  // The offsets run from 5 down to 1, and the export lists newest first, so records 1 to 5 match
  // these lines in the order written.
  testing::ReplayDetail(dir, "h.log",
                        {
                            line(5, "/a,b\"c", "plain-agent"),
                            line(4, "=HYPERLINK(\"http://evil/\",\"x\")", " leading blank"),
                            line(3, "/q", "\\.", "@10.9.9.9"),
                            line(2, "+1+2", "-2+3", "10.0.0.2", "@evil.example"),
                            line(1, "/tab", "\tcmd"),
                        },
                        db, detail, kShanghai, "main");
  DetailServer srv(db, detail, kDayNow);
  auto r = srv.Get("/api/export?kind=logs&site_id=1&date=2025-03-07");
  ASSERT_EQ(r.status, 200) << r.body;
  // The text as written.
  EXPECT_NE(r.body.find(",\"/a,b\"\"c\","), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(",\" leading blank\"\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(",\"\\.\"\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(",\"'=HYPERLINK(\"\"http://evil/\"\",\"\"x\"\")\","), std::string::npos)
      << r.body;
  // And as a CSV reader sees it.
  auto recs = readBack(dir, r.body);
  // The table holds the header plus five rows.
  ASSERT_EQ(recs.size(), 6u);
  // ts,ip,uri,referer,method,status,spider,is_fake,sent_bytes,recv_bytes,take_ms,device,...,ua
  EXPECT_EQ(recs[1][2], "/a,b\"c");
  EXPECT_EQ(recs[2][2], "'=HYPERLINK(\"http://evil/\",\"x\")");
  EXPECT_EQ(recs[2][16], " leading blank");
  // Addresses, referers and agents get the apostrophe prefix too when they start with '@', '-',
  // '+' or a tab.
  EXPECT_EQ(recs[3][1], "'@10.9.9.9");
  EXPECT_EQ(recs[3][16], "\\.");
  EXPECT_EQ(recs[4][2], "'+1+2");
  EXPECT_EQ(recs[4][3], "'@evil.example");
  EXPECT_EQ(recs[4][16], "'-2+3");
  EXPECT_EQ(recs[5][16], "'\tcmd");
  // Numeric columns keep their plain digits.
  EXPECT_EQ(recs[5][5], "200");  // numbers as they are
}

// Twenty thousand rows, read back by Python's csv module, equal the
// database's rows one by one.
TEST(ExportBig, TwentyThousandRowsReadBackEqualTheDatabase) {
  ScopedTZ tz(kShanghai);
  TempDir dir;
  const std::string db = dir.File("main.db"), detail = dir.File("detail");
  constexpr const char* kUAs[] = {"Mozilla/5.0 (iPhone; Mobile) Safari",
                                  "curl/8.0",
                                  "Mozilla/5.0 (compatible; Googlebot/2.1)",
                                  "=cmd|' /C calc'!A0",
                                  " spaced agent",
                                  "代理,逗号",
                                  "-"};
  constexpr const char* kURIs[] = {"/p/{}", "/q?a={}&b=\"x\"", "/逗号,{}", "=1+{}",
                                   "-{}",   "/{}.css"};
  std::vector<LogEntry> lines;
  // 20,500 lines exceed the 20,000 rows the download holds, so the query below takes the same
  // newest 20,000.
  for (int i = 0; i < 20500; ++i) {
    LogEntry l;
    // With three lines sharing each second, the order rests on the d.id DESC tie-break, which the
    // query repeats.
    l.ts = kDayBase + i / 3;  // three requests a second: many ties
    l.ip = fmt::format("10.{}.{}.{}", i % 7, i % 251, i % 13);
    // Every 97th address starts with '@', so prefixed values appear among the rows.
    if (i % 97 == 0) l.ip = "@" + l.ip;
    l.method = i % 5 == 0 ? "POST" : "GET";
    // The pattern is chosen at run time, hence fmt::runtime. The templates give commas, quotes,
    // leading '=' or '-', and .css paths.
    l.uri = fmt::format(fmt::runtime(kURIs[i % 6]), i % 1000);
    l.status = i % 11 == 0 ? 404 : 200;
    l.bytes = i * 7;
    l.ua = kUAs[i % 7];
    l.referer = i % 4 == 0 ? fmt::format("https://r{}.example/", i % 9) : "";
    l.take = (i % 50) * 0.013;
    l.req_bytes = 100 + i % 400;
    lines.push_back(std::move(l));
  }
  testing::ReplayDetail(dir, "big.log", lines, db, detail, kShanghai, "main");
  DetailServer srv(db, detail, kDayNow);
  auto r = srv.Get("/api/export?kind=logs&site_id=1&date=2025-03-07");
  ASSERT_EQ(r.status, 200);
  // Sent a page at a time, not built whole first.
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(r.Header("Content-Disposition").find("访问明细-20250307-"), std::string::npos);
  ASSERT_TRUE(r.body.starts_with(kBOM));
  auto got = readBack(dir, r.body);
  // The table holds the header plus 20,000 rows.
  ASSERT_EQ(got.size(), 20001u);

  // The same rows straight from the files, formatted here on their own.
  auto d = store::Database::Open(detailPath(detail, 20250307));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Exec("ATTACH DATABASE '" + db + "' AS sdb"));
  auto st = d->Prepare(
      "SELECT d.ts, COALESCE(i.val,''), COALESCE(u.val,''), COALESCE(rf.val,''),"
      " COALESCE(m.val,''), d.status, COALESCE(sp.name,''), d.is_fake, d.sent_bytes,"
      " d.recv_bytes, d.take_ms, d.device, d.browser, d.is_page, d.is_spider, d.is_slow,"
      " COALESCE(ua.val,'')"
      " FROM detail_access d LEFT JOIN sdb.dict_ip i ON i.id=d.ip_id"
      " LEFT JOIN sdb.dict_uri u ON u.id=d.uri_id LEFT JOIN sdb.dict_method m ON m.id=d.method_id"
      " LEFT JOIN sdb.dict_referer rf ON rf.id=d.referer_id LEFT JOIN sdb.dict_ua ua ON"
      " ua.id=d.ua_id LEFT JOIN sdb.spider sp ON sp.id=d.spider_id"
      " ORDER BY d.ts DESC, d.id DESC LIMIT 20000");
  ASSERT_TRUE(st);
  // This mirrors the prefix rule the export is expected to apply: a value whose first character is
  // '=', '+', '-', '@', tab or CR gains a leading apostrophe, so "-" becomes "'-".
  auto text = [](std::string_view s) {
    if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos) {
      return "'" + std::string(s);
    }
    return std::string(s);
  };
  // Counting starts at 1 because got[0] is the header.
  size_t n = 1;
  for (;; ++n) {
    auto row = st->Step();
    // A failed step stops the test, while a step that returns no row ends the loop.
    ASSERT_TRUE(row);
    if (!*row) break;
    ASSERT_LT(n, got.size());
    std::vector<std::string> want;
    // The timestamp is formatted in the zone ScopedTZ set, with the same layout the export uses.
    const std::time_t t = st->Int(0);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    want.push_back(when);
    for (int c = 1; c <= 16; ++c) {
      // Values holding variant alternative 1 are read with Int and written as decimal; every other
      // value is read as text under the prefix rule.
      if (st->Get(c).index() == 1) {
        want.push_back(std::to_string(st->Int(c)));
      } else {
        want.push_back(text(st->Text(c)));
      }
    }
    ASSERT_EQ(got[n], want) << "row " << n;
  }
  // The loop leaves n one past the last row, so 20,000 rows give 20001.
  EXPECT_EQ(n, 20001u);

  // Downloads given up by their clients midway leave nothing held: more of
  // them than may run at once, then complete ones still start.
  for (int i = 0; i < 6; ++i) {
    // The server has already sent its status when the client hangs up, so each aborted call still
    // reports 200.
    EXPECT_EQ(srv.AbortedGet("/api/export?kind=logs&site_id=1&date=2025-03-07"), 200) << i;
  }
  for (int i = 0; i < 6; ++i) {
    auto again = srv.Get("/api/export?kind=logs&site_id=1&date=2025-03-07&limit=300");
    EXPECT_EQ(again.status, 200) << i;
    // With limit=300, the body has 301 newlines: one for the header and one for each row, since no
    // field in this data holds a newline.
    EXPECT_EQ(std::count(again.body.begin(), again.body.end(), '\n'), 301) << i;
  }
}

}  // namespace
}  // namespace kestrovan::api
