/*
 * Parses command-line flags by the rules of Go's flag package. A FlagSet keeps its flags in
 * declaration order, each bound to a typed target that the declaring method sets to the default at
 * once. Parse walks the arguments, converts each value with the text parsers here (Go's integer,
 * float and boolean spellings), stops at the first non-flag argument and keeps the rest. Usage
 * lists the flags sorted by name, with Go-style quoting and float formatting. ParseOrReport joins
 * the two for the commands.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace kestrovan::cli {
namespace {

// These messages follow "invalid value ... for flag -x:" in the errors built by Parse.
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// Go's rule for '_' in number literals: only between digits, or between a
// base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // Examples: "1_000" passes; "1__0" fails at the second '_'; "_1" fails because nothing came
  // before it; "1_" fails at the end; "0x_1f" passes because the prefix counts as a digit.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The letters a-f count as digits only after a 0x prefix, so "1_a" fails at the 'a'.
  if (s.size() >= 2 && s[0] == '0' &&
      (text::ToLower(s[1]) == 'b' || text::ToLower(s[1]) == 'o' || text::ToLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = text::ToLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && text::ToLower(c) >= 'a' && text::ToLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Decimal float syntax: digits with at most one '.', at least one digit, and an
// optional exponent; '_' may appear (checked separately). No sign here.
bool DecimalFloatSyntax(std::string_view s) {
  // Examples: "1.5e-3" and ".5" pass; "." fails (no digit); "1e" fails (no exponent digit);
  // "1.2.3" fails (second dot). A hex float stops at its 'x' and fails as a bad exponent.
  size_t i = 0;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    digits = true;
  }
  if (!digits) return false;
  if (i == s.size()) return true;
  if (text::ToLower(s[i]) != 'e') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool exp_digits = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    if (s[i] < '0' || s[i] > '9') return false;
    exp_digits = true;
  }
  return exp_digits;
}

// Shown after the flag name in Usage. A bool shows nothing, and int and int64 both show "int".
std::string TypeName(const std::variant<std::string*, bool*, int*, int64_t*, double*>& t) {
  switch (t.index()) {
    case 0:
      return "string";
    case 1:
      return "";
    case 4:
      return "float";
    default:
      return "int";
  }
}

// Compares the default's text with the type's zero value, so Usage can leave out "(default ...)".
// FormatFloat(0.0) gives "0", so float zero matches here too.
bool IsZeroText(const std::variant<std::string*, bool*, int*, int64_t*, double*>& t,
                std::string_view def) {
  switch (t.index()) {
    case 0:
      return def.empty();
    case 1:
      return def == "false";
    default:
      return def == "0";
  }
}

}  // namespace

// Anything outside these twelve spellings, such as "yes" or "on", gives nullopt.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// The base comes from the prefix, as for Go's ParseInt with base 0. "0x1F" gives 31, "017" gives
// 15 (octal), "0" gives 0, and "08" fails because 8 is not an octal digit.
Result<int64_t> ParseIntText(std::string_view s) {
  if (s.empty()) return Fail(kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail(kParseError);
  }
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it, so "0x" takes the octal path and fails on
    // the 'x'.
    const char p = s.size() >= 3 ? text::ToLower(s[1]) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;  // a leading 0 means octal, as in Go literals
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // When n is below cutoff, n is at most max/base, so n*base cannot wrap. The later check catches
  // wrap from adding the digit.
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (text::ToLower(c) >= 'a' && text::ToLower(c) <= 'z') {
      d = static_cast<unsigned>(text::ToLower(c) - 'a' + 10);
    } else {
      return Fail(kParseError);
    }
    if (d >= base) return Fail(kParseError);
    if (n >= cutoff) return Fail(kRangeError);
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return Fail(kRangeError);
    n = n1;
  }
  // Underscores are only skipped while the value is built. Their placement is checked afterwards
  // against the whole literal, base prefix included.
  if (underscores && !UnderscoreOK(whole)) return Fail(kParseError);
  // A positive value may reach 2^63-1 and a negative one -2^63. For n = 2^63, 0 - n wraps to 2^63
  // unsigned, which casts to INT64_MIN. So "-9223372036854775808" parses and "9223372036854775808"
  // is out of range.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!neg && n >= kLimit) return Fail(kRangeError);
  if (neg && n > kLimit) return Fail(kRangeError);
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Accepts "inf" and "infinity" in any case with an optional sign, and "nan" only unsigned. It
// rejects hex floats. The sign is applied last, so "-0" gives negative zero.
Result<double> ParseFloatText(std::string_view s) {
  if (s.empty()) return Fail(kParseError);
  const std::string_view whole = s;
  double sign = 1;
  bool had_sign = false;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    had_sign = true;
    s.remove_prefix(1);
  }
  if (text::EqualFold(s, "inf") || text::EqualFold(s, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (!had_sign && text::EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!DecimalFloatSyntax(s)) return Fail(kParseError);
  std::string digits;
  for (char c : s)
    if (c != '_') digits.push_back(c);
  // Placement is checked only when an underscore was actually removed.
  if (digits.size() != s.size() && !UnderscoreOK(whole)) return Fail(kParseError);
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (p != digits.data() + digits.size()) return Fail(kParseError);
  // from_chars leaves v untouched when it reports out of range, so strtod computes the value
  // again. An infinite result means overflow; otherwise the tiny value stands.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow gives zero or a subnormal, as in Go.
    v = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(v)) return Fail(kRangeError);
  } else if (ec != std::errc()) {
    return Fail(kParseError);
  }
  return sign * v;
}

// The exponent is read from the shortest scientific form. 1e6 gives "1e+06", 0.5 has exponent -1
// and gives "0.5", 1.0 gives "1" (so -slow shows "(default 1)"), and 0.00001 gives "1e-05".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  // Go's %v for floats: exponent form below 1e-4 and from 1e+06 on.
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// Output is a double-quoted literal in the style of Go's strconv.Quote. Named escapes are used for
// common controls, other ASCII controls and DEL become \x escapes, and valid UTF-8 is kept as is.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A valid UTF-8 sequence is kept; a stray byte is escaped.
    const size_t len = utf8::SequenceLength(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));  // C1 control
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// A repeated name is a programming error and aborts the process. def_text is the exact text that
// Usage shows as the default.
void FlagSet::add(std::string_view name, std::string_view help, Target target,
                  std::string def_text) {
  if (find(name) != nullptr) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  flags_.push_back(Flag{std::string(name), std::string(help), std::move(def_text), target, false});
}

// The target takes the default at declaration, so the field holds it even when Parse fails or
// never runs.
void FlagSet::String(std::string* target, std::string_view name, std::string def,
                     std::string_view help) {
  *target = def;
  add(name, help, target, std::move(def));
}

void FlagSet::Bool(bool* target, std::string_view name, bool def, std::string_view help) {
  *target = def;
  add(name, help, target, def ? "true" : "false");
}

void FlagSet::Int(int* target, std::string_view name, int def, std::string_view help) {
  *target = def;
  add(name, help, target, std::to_string(def));
}

void FlagSet::Int64(int64_t* target, std::string_view name, int64_t def, std::string_view help) {
  *target = def;
  add(name, help, target, std::to_string(def));
}

void FlagSet::Float(double* target, std::string_view name, double def, std::string_view help) {
  *target = def;
  add(name, help, target, FormatFloat(def));
}

// Returns a pointer into flags_, which stays valid only until the next add. Names are unique
// because add rejects duplicates.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// True only after Parse assigned the flag successfully, even if the value equals the default. An
// unknown name gives false.
bool FlagSet::IsSet(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return f.set;
  return false;
}

// On failure the target keeps its value and the flag is not marked set. An int target does its
// range check before storing, so "3000000000" fails for an int flag but not for an int64 flag.
Status FlagSet::assign(Flag& f, std::string_view value) {
  struct Visitor {
    std::string_view value;
    Status operator()(std::string* t) const {
      t->assign(value);
      return {};
    }
    Status operator()(bool* t) const {
      auto b = ParseBoolText(value);
      if (!b) return Fail(kParseError);
      *t = *b;
      return {};
    }
    Status operator()(int* t) const {
      KV_ASSIGN(v, ParseIntText(value));
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return Fail(kRangeError);
      *t = static_cast<int>(v);
      return {};
    }
    Status operator()(int64_t* t) const {
      KV_ASSIGN(v, ParseIntText(value));
      *t = v;
      return {};
    }
    Status operator()(double* t) const {
      KV_ASSIGN(v, ParseFloatText(value));
      *t = v;
      return {};
    }
  };
  Status st = std::visit(Visitor{value}, f.target);
  if (st) f.set = true;
  return st;
}

// Takes one or two dashes, and "-name=value" or "-name value". It stops at the first argument that
// is not a flag or is "-" alone. For "-db x.db a.log -site s", db becomes "x.db" and the rest is
// "a.log -site s", with -site left unparsed.
Status FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  auto fail = [](std::string msg) { return Fail(std::move(msg)); };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a file name, or "-" alone
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Rejects forms such as "---x" and "-=x". This also means the search for '=' can start at the
    // second character.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::optional<std::string_view> value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // -h and -help are recognised only when no such flag is declared. The help kind lets
      // ParseOrReport end with status 0 instead of 2.
      if (name == "help" || name == "h") return Fail("help requested", Error::Kind::kHelp);
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (std::holds_alternative<bool*>(f->target)) {
      // A bare boolean flag never takes the next argument as its value.
      if (!value) {
        // Assigning "true" to a bool cannot fail, so its status is not checked.
        assign(*f, "true");
      } else if (Status st = assign(*f, *value); !st) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name,
                                st.error().message));
      }
      continue;
    }
    // The next argument is taken even if it starts with '-', so "-db -site" sets db to "-site".
    if (!value && i < args.size()) value = args[i++];
    if (!value) return fail(fmt::format("flag needs an argument: -{}", name));
    if (Status st = assign(*f, *value); !st) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name,
                              st.error().message));
    }
  }
  // On an error Parse returns before reaching this line, so rest_ is left as it was. Flags
  // assigned before the error keep their new values.
  rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return {};
}

// A short flag (line at most four characters, such as "  -h") keeps its help on the same line
// after a tab. Longer ones put the help on a new line indented by four spaces and a tab. For help
// "path `file`", the type shown is "file" and the help reads "path file".
std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A name in back quotes inside the help text names the value, as in Go.
    std::string type = TypeName(f->target);
    std::string help = f->help;
    if (size_t a = help.find('`'); a != std::string::npos) {
      if (size_t b = help.find('`', a + 1); b != std::string::npos) {
        type = help.substr(a + 1, b - a - 1);
        help = help.substr(0, a) + type + help.substr(b + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // String defaults are quoted so that an empty or spaced value stays visible.
    if (!IsZeroText(f->target, f->def_text)) {
      line += " (default " +
              (std::holds_alternative<std::string*>(f->target) ? Quote(f->def_text) : f->def_text) +
              ")";
    }
    out += line + "\n";
  }
  return out;
}

// nullopt means the command goes on. Help prints only the summary and gives status 0. Any other
// error prints its message and then the summary, and gives status 2. Everything goes to standard
// error.
std::optional<int> ParseOrReport(FlagSet& fs, std::span<const std::string> args) {
  Status r = fs.Parse(args);
  if (r) return std::nullopt;
  const bool help = r.error().kind == Error::Kind::kHelp;
  std::string text;
  if (!help) text = r.error().message + "\n";
  text += fs.Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  return help ? 0 : 2;
}

}  // namespace kestrovan::cli
