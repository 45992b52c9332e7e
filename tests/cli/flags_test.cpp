/*
 * Tests the command-line flag parser and its value readers. Each FlagSet test builds a fresh
 * Probe, which binds one field per flag type to a FlagSet named "probe", and parses an argument
 * vector. It then checks the bound fields, the leftover positional arguments from Args, IsSet, and
 * whether the returned Status is success, a help request or an error. ParseBoolText, ParseIntText,
 * ParseFloatText, FormatFloat and Quote are tested directly. AsVariant turns a Result into either
 * its value or its error message, so one EXPECT_EQ covers both good and bad cases.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrovan::cli {
namespace {

// A flag set with one flag of every type, as the commands declare them.
struct Probe {
  std::string db;
  std::string site;
  bool detail = false;
  bool route = true;
  // Bound to the flag named "date", not "day", so Usage and error messages show -date.
  int day = 0;
  int64_t mem = 256;
  double slow = 1.0;
  // Registration in the constructor hands the FlagSet pointers to the fields above, so each test
  // constructs its own Probe and uses it in place.
  FlagSet fs{"probe"};

  // site starts empty, but after parsing no arguments Defaults expects "default", so registering a
  // flag also stores its default into the bound field.
  Probe() {
    fs.String(&db, "db", "", "主库路径");
    fs.String(&site, "site", "default", "站点名");
    fs.Bool(&detail, "detail", false, "同时写明细库");
    fs.Bool(&route, "route", true, "按域名分流");
    fs.Int(&day, "date", 0, "日期");
    fs.Int64(&mem, "mem", 256, "内存上限");
    fs.Float(&slow, "slow", 1.0, "慢请求阈值（秒）");
  }
  Status Parse(std::vector<std::string> args) { return fs.Parse(args); }
};

// What Parse reported: success, a help request, or an error.
enum class Outcome { kOk, kHelp, kError };
// A help request comes back as a failed Status whose error kind is kHelp, so only the kind tells
// -h apart from a real error.
Outcome OutcomeOf(const Status& s) {
  if (s) return Outcome::kOk;
  return s.error().kind == Error::Kind::kHelp ? Outcome::kHelp : Outcome::kError;
}

// A value reader's result as the value or the error message.
template <class T>
std::variant<T, std::string> AsVariant(const Result<T>& r) {
  if (r) return *r;
  return r.error().message;
}

// With no arguments, parsing succeeds, every field holds its registered default, no positional
// arguments remain and no flag counts as set.
TEST(FlagSet, Defaults) {
  Probe p;
  ASSERT_TRUE(p.Parse({}));
  EXPECT_EQ(p.db, "");
  EXPECT_EQ(p.site, "default");
  EXPECT_FALSE(p.detail);
  EXPECT_TRUE(p.route);
  EXPECT_EQ(p.mem, 256);
  EXPECT_EQ(p.slow, 1.0);
  EXPECT_TRUE(p.fs.Args().empty());
  EXPECT_FALSE(p.fs.IsSet("db"));
}

// Each row gives the argument vector, the expected values of db, detail, route, mem and slow, and
// the expected positional rest. For example, "-mem 0x10" gives 16, "010" gives 8 as octal, and
// "1_000" gives 1000. "-detail false" sets detail and leaves "false" as a file, so a bool can only
// be set false with "=". The first "--" ends flag parsing and is dropped; a second one is kept.
TEST(FlagSet, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string db;
    bool detail;
    bool route;
    int64_t mem;
    double slow;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-db", "x.db"}, "x.db", false, true, 256, 1.0, {}},
      {{"--db", "x.db"}, "x.db", false, true, 256, 1.0, {}},
      {{"-db=x.db"}, "x.db", false, true, 256, 1.0, {}},
      {{"--db=a=b"}, "a=b", false, true, 256, 1.0, {}},
      {{"-db="}, "", false, true, 256, 1.0, {}},
      {{"-db", "-detail"}, "-detail", false, true, 256, 1.0, {}},  // a value may start with '-'
      {{"-detail", "-route=false"}, "", true, false, 256, 1.0, {}},
      {{"-detail=1", "-route=F"}, "", true, false, 256, 1.0, {}},
      {{"-detail=TRUE", "-route=0"}, "", true, false, 256, 1.0, {}},
      {{"-detail", "false"}, "", true, true, 256, 1.0, {"false"}},  // bare bool takes no value
      {{"-mem", "0"}, "", false, true, 0, 1.0, {}},
      {{"-mem=512", "-slow", "0.5"}, "", false, true, 512, 0.5, {}},
      {{"-mem", "0x10", "-slow=2"}, "", false, true, 16, 2.0, {}},
      {{"-mem", "-3", "-slow=1e-1"}, "", false, true, -3, 0.1, {}},
      {{"-mem", "1_000"}, "", false, true, 1000, 1.0, {}},
      {{"-mem", "010"}, "", false, true, 8, 1.0, {}},
      // Parsing stops at the first non-flag; later flags are files.
      {{"-db", "x.db", "a.log", "-json"}, "x.db", false, true, 256, 1.0, {"a.log", "-json"}},
      {{"a.log", "-db", "x.db"}, "", false, true, 256, 1.0, {"a.log", "-db", "x.db"}},
      {{"-", "-db", "x"}, "", false, true, 256, 1.0, {"-", "-db", "x"}},
      {{"-detail", "--", "-db", "x"}, "", true, true, 256, 1.0, {"-db", "x"}},
      {{"--", "--"}, "", false, true, 256, 1.0, {"--"}},
      {{"-db", "x", "", "y"}, "x", false, true, 256, 1.0, {"", "y"}},
  };
  for (const auto& c : cases) {
    Probe p;
    std::string label = ::testing::PrintToString(c.args);
    auto r = p.Parse(c.args);
    // ASSERT stops the whole loop at the first case that fails to parse, and prints that case's
    // arguments and message.
    ASSERT_TRUE(r) << label << ": " << r.error().message;
    EXPECT_EQ(p.db, c.db) << label;
    EXPECT_EQ(p.detail, c.detail) << label;
    EXPECT_EQ(p.route, c.route) << label;
    EXPECT_EQ(p.mem, c.mem) << label;
    // DOUBLE_EQ because 1e-1 and the literal 0.1 need not compare exactly equal.
    EXPECT_DOUBLE_EQ(p.slow, c.slow) << label;
    EXPECT_EQ(p.fs.Args(), c.rest) << label;
  }
}

// IsSet reports flags that were given, even with the default value: site is passed "default" and
// still counts as set.
TEST(FlagSet, IsSet) {
  Probe p;
  ASSERT_TRUE(p.Parse({"-site", "default", "-detail"}));
  EXPECT_TRUE(p.fs.IsSet("site"));
  EXPECT_TRUE(p.fs.IsSet("detail"));
  EXPECT_FALSE(p.fs.IsSet("db"));
}

// Unknown flags are reported with one dash even when written with two. Three dashes, or an empty
// name before "=", is bad syntax. -h, --help and -help give kHelp even after other flags, but
// after a file "-h" is just another file.
TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    Outcome kind;
    std::string message;
  } cases[] = {
      {{"-x"}, Outcome::kError, "flag provided but not defined: -x"},
      {{"--sock=/tmp/x.sock"}, Outcome::kError, "flag provided but not defined: -sock"},
      {{"-db"}, Outcome::kError, "flag needs an argument: -db"},
      {{"-site", "a", "-mem"}, Outcome::kError, "flag needs an argument: -mem"},
      {{"-slow", "abc"}, Outcome::kError, "invalid value \"abc\" for flag -slow: parse error"},
      {{"-mem=1.5"}, Outcome::kError, "invalid value \"1.5\" for flag -mem: parse error"},
      {{"-mem", "9223372036854775808"},
       Outcome::kError,
       "invalid value \"9223372036854775808\" for flag -mem: value out of range"},
      {{"-date", "3000000000"},
       Outcome::kError,
       "invalid value \"3000000000\" for flag -date: value out of range"},
      {{"-slow", "1e999"},
       Outcome::kError,
       "invalid value \"1e999\" for flag -slow: value out of range"},
      {{"-detail=yes"}, Outcome::kError, "invalid boolean value \"yes\" for -detail: parse error"},
      {{"-detail="}, Outcome::kError, "invalid boolean value \"\" for -detail: parse error"},
      {{"---db", "x"}, Outcome::kError, "bad flag syntax: ---db"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-db", "x", "-help"}, Outcome::kHelp, ""},
      {{"a.log", "-h"}, Outcome::kOk, ""},  // after a file it is a file
  };
  for (const auto& c : cases) {
    Probe p;
    auto r = p.Parse(c.args);
    EXPECT_EQ(OutcomeOf(r), c.kind) << ::testing::PrintToString(c.args);
    // Only errors carry a message worth comparing, and help and success are expected to have an
    // empty one.
    EXPECT_EQ(OutcomeOf(r) == Outcome::kError ? r.error().message : "", c.message)
        << ::testing::PrintToString(c.args);
  }
}

// Flags are listed sorted by name, so date comes before db. Bool flags show no type word. A
// default is shown only when it is not the zero value (db "", date 0 and detail false show none).
// String defaults are quoted, and the float 1.0 prints as "1".
TEST(FlagSet, Usage) {
  Probe p;
  EXPECT_EQ(p.fs.Usage(),
            "Usage of probe:\n"
            "  -date int\n    \t日期\n"
            "  -db string\n    \t主库路径\n"
            "  -detail\n    \t同时写明细库\n"
            "  -mem int\n    \t内存上限 (default 256)\n"
            "  -route\n    \t按域名分流 (default true)\n"
            "  -site string\n    \t站点名 (default \"default\")\n"
            "  -slow float\n    \t慢请求阈值（秒） (default 1)\n");

  // A one-letter bool name keeps its usage on the same line after a tab. A backquoted word in the
  // usage becomes the type shown ("path") and loses its backquotes. Each later line of the usage
  // is indented again.
  FlagSet short_names("t");
  bool v = false;
  std::string n;
  short_names.Bool(&v, "v", false, "verbose\nsecond line");
  short_names.String(&n, "n", "a\"b", "a `path` to use");
  EXPECT_EQ(short_names.Usage(),
            "Usage of t:\n"
            "  -n path\n    \ta path to use (default \"a\\\"b\")\n"
            "  -v\tverbose\n    \tsecond line\n");
}

// Only these exact spellings are accepted: mixed case like "tRUE", surrounding spaces, "yes" and
// "2" are all rejected.
TEST(FlagValues, Bool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseBoolText(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBoolText(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"})
    EXPECT_EQ(ParseBoolText(bad), std::nullopt) << bad;
}

// Accepts the base prefixes 0x, 0o and 0b, and a leading 0 for octal, so "08" fails. Underscores
// may only sit between digits or right after a prefix ("0x_1f"). The range is exactly int64:
// 9223372036854775807 passes and one more is out of range.
TEST(FlagValues, Int) {
  struct Case {
    const char* in;
    std::variant<int64_t, std::string> want;
  } cases[] = {
      {"0", int64_t{0}},
      {"42", int64_t{42}},
      {"+7", int64_t{7}},
      {"-7", int64_t{-7}},
      {"0x1F", int64_t{31}},
      {"0o17", int64_t{15}},
      {"017", int64_t{15}},
      {"0b101", int64_t{5}},
      {"1_000_000", int64_t{1000000}},
      {"0x_1f", int64_t{31}},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::string("value out of range")},
      {"99999999999999999999", std::string("value out of range")},
      {"", std::string("parse error")},
      {"-", std::string("parse error")},
      {"08", std::string("parse error")},
      {"1_", std::string("parse error")},
      {"_1", std::string("parse error")},
      {"1__0", std::string("parse error")},
      {"0x", std::string("parse error")},
      {" 1", std::string("parse error")},
      {"1.0", std::string("parse error")},
      {"abc", std::string("parse error")},
  };
  for (const auto& c : cases) EXPECT_EQ(AsVariant(ParseIntText(c.in)), c.want) << c.in;
}

// Underscores and bare leading or trailing dots are accepted. "1e-400" underflows to 0 and
// succeeds, while "1e400" is out of range. "NaN", "-Inf" and "infinity" parse, but "+nan" and
// "nan(1)" do not.
TEST(FlagValues, Float) {
  struct Case {
    const char* in;
    double want;
  } ok[] = {{"1", 1},  {"1.5", 1.5},  {".5", 0.5},    {"5.", 5},           {"-0.25", -0.25},
            {"+2", 2}, {"1e3", 1000}, {"1E-2", 0.01}, {"1_000.5", 1000.5}, {"1e-400", 0}};
  for (const auto& c : ok) {
    auto r = ParseFloatText(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_DOUBLE_EQ(*r, c.want) << c.in;
  }
  EXPECT_TRUE(std::isinf(*ParseFloatText("-Inf")));
  EXPECT_TRUE(std::isinf(*ParseFloatText("infinity")));
  EXPECT_TRUE(std::isnan(*ParseFloatText("NaN")));
  for (const char* bad :
       {"", "abc", "1e", "e5", ".", "1.2.3", "1_", "+nan", " 1", "1 ", "nan(1)", "1,5", "--1"})
    EXPECT_EQ(AsVariant(ParseFloatText(bad)),
              (std::variant<double, std::string>(std::string("parse error"))))
        << bad;
  EXPECT_EQ(AsVariant(ParseFloatText("1e400")),
            (std::variant<double, std::string>(std::string("value out of range"))));
}

// FormatFloat uses plain digits up to 123456 and switches to an exponent at 1e6. On the small
// side, 0.0001 stays plain and 0.00001 becomes "1e-05". Quote escapes quotes and backslashes,
// writes tab and newline as \t and \n and other control or invalid bytes as \x.., and keeps valid
// UTF-8 text as it is.
TEST(FlagValues, FormatAndQuote) {
  EXPECT_EQ(FormatFloat(1.0), "1");
  EXPECT_EQ(FormatFloat(0.5), "0.5");
  EXPECT_EQ(FormatFloat(0), "0");
  EXPECT_EQ(FormatFloat(123456), "123456");
  EXPECT_EQ(FormatFloat(1e6), "1e+06");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("站点 \"x\"\\"), "\"站点 \\\"x\\\"\\\\\"");
  EXPECT_EQ(Quote("a\tb\n\x01"), "\"a\\tb\\n\\x01\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace kestrovan::cli
