// FlagSet: the flags of one command, parsed the way Go's standard flag
// package does, because users of this kind of tool expect those conventions:
//
//   - flags come before the file arguments; parsing stops at the first
//     argument that is not a flag ("-" alone is not a flag), and "--" ends the
//     flags and is dropped;
//   - "-name" and "--name" are the same; a value is "-name value" or
//     "-name=value"; a bare boolean flag switches it on, "-name=false" off
//     (booleans accept 1 t T TRUE true True 0 f F FALSE false False);
//   - integers accept Go's literal forms (decimal, 0x.., 0o.., 0b.., leading-0
//     octal, '_' between digits); floats accept decimal forms, Inf and NaN;
//   - an unknown flag, a missing value or a value of the wrong type is an
//     error; "-h" and "-help" ask for the summary (unless the set defines them).
//
// A FlagSet binds each flag to a field of a caller-owned settings struct; the
// field gets the default at declaration and the parsed value during Parse.
// The bound fields must outlive the FlagSet. Not thread-safe; one per command
// invocation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kestrovan::cli {

class FlagSet {
 public:
  // `name` is the command word; it appears in the summary ("Usage of replay:").
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare a flag `name` (without dashes) bound to *target, which is set to
  // `def` now. `help` is the one-line help text of the summary. Declaring a
  // name twice is a programming error (aborts).
  void String(std::string* target, std::string_view name, std::string def, std::string_view help);
  void Bool(bool* target, std::string_view name, bool def, std::string_view help);
  void Int(int* target, std::string_view name, int def, std::string_view help);
  void Int64(int64_t* target, std::string_view name, int64_t def, std::string_view help);
  void Float(double* target, std::string_view name, double def, std::string_view help);

  // Parses `args` (the arguments after the command word). On success Args()
  // holds the arguments after the flags. Fails with the parser's message
  // (e.g. "flag needs an argument: -db"), or with Error::Kind::kHelp when
  // -h/-help asked for the summary. Prints nothing.
  Status Parse(std::span<const std::string> args);

  // The arguments left after the flags (the file list), valid after Parse.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when `name` was given on the command line (not just defaulted).
  bool IsSet(std::string_view name) const;

  // The summary: "Usage of <name>:\n" and, per flag sorted by name,
  // "  -db string\n    \t主库路径" plus " (default \"x\")" when the default is
  // not the type's zero value, each followed by "\n".
  std::string Usage() const;

 private:
  using Target = std::variant<std::string*, bool*, int*, int64_t*, double*>;
  struct Flag {
    std::string name;
    std::string help;
    std::string def_text;  // the default as the summary shows it
    Target target;
    bool set = false;
  };
  void add(std::string_view name, std::string_view help, Target target, std::string def_text);
  Flag* find(std::string_view name);
  // Stores `value` into the flag; fails with the reason ("parse error").
  Status assign(Flag& f, std::string_view value);

  std::string name_;
  std::vector<Flag> flags_;  // declaration order
  std::vector<std::string> rest_;
};

// Parses `args` with `fs`. On success returns nullopt. Otherwise writes the
// message (for an error) and the summary to standard error and returns the
// exit status: 0 for a help request, 2 for a flag error.
std::optional<int> ParseOrReport(FlagSet& fs, std::span<const std::string> args);

// Value readers with Go's rules, exposed for tests. The error message is
// "parse error" or "value out of range".
std::optional<bool> ParseBoolText(std::string_view s);
Result<int64_t> ParseIntText(std::string_view s);
Result<double> ParseFloatText(std::string_view s);
// The shortest text of a double in Go's %v form (1 → "1", 1e21 → "1e+21").
std::string FormatFloat(double v);
// A double-quoted text with Go's escapes (printable UTF-8 kept as is).
std::string Quote(std::string_view s);

}  // namespace kestrovan::cli
