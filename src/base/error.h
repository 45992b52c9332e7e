// Errors as values. Every fallible operation returns Result<T> (or Status when
// there is nothing to return); library exceptions are caught where they arise
// and turned into an Error. Nothing is thrown across subsystems.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kestrovan {

struct Error {
  // What callers sometimes need to tell apart without comparing texts.
  enum class Kind {
    kGeneric,
    kEmptyLine,  // a blank log line: counted as skipped, not failed
    kNotFound,   // a file or row that does not exist
    kHelp,       // -h/-help: the usage summary was asked for (exit 0, not a failure)
    kTooNew,     // a database of a newer schema version: refused untouched, never upgraded
  };

  std::string message;
  Kind kind = Kind::kGeneric;

  Error() = default;
  explicit Error(std::string msg, Kind k = Kind::kGeneric) : message(std::move(msg)), kind(k) {}

  // "prefix" + ": " + cause, keeping the cause's kind (a wrapped error).
  static Error Wrap(std::string_view prefix, const Error& cause) {
    std::string m(prefix);
    m += ": ";
    m += cause.message;
    return Error(std::move(m), cause.kind);
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg, Error::Kind k = Error::Kind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(msg), k));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Early returns for sequences of fallible steps, inside a function returning
// Status or Result<U>:
//   KV_TRY(tx.Exec(sql));            // on failure, returns its error
//   KV_ASSIGN(st, Prepare(sql));     // declares `st` holding the value, or returns the error
// KV_TRY takes a Status or a Result (whose value is dropped). KV_ASSIGN
// declares a helper variable `<var>_r` beside `var`, so it stands as a
// statement of its own (not as the body of an unbraced if).
#define KV_TRY(expr)                                                                  \
  do {                                                                                \
    if (auto kv_s = (expr); !kv_s) return ::kestrovan::Fail(std::move(kv_s).error()); \
  } while (0)
#define KV_ASSIGN(var, expr)                                          \
  auto var##_r = (expr);                                              \
  if (!var##_r) return ::kestrovan::Fail(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

// Builds an Error from errno with a short context, e.g. "open a.log: No such file or directory".
Error ErrnoError(std::string_view context, int err);

}  // namespace kestrovan
