// Helpers of the fault tests: log lines of today in the zone the tests run
// the executable in, reading figures back from the main database while (or
// after) an ingest process writes it, and a reproducible random source.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace kestrovan::faults {

// The zone of every test process and of the lines' times (+0800).
inline constexpr std::string_view kZone = "Asia/Shanghai";
// The environment entry that gives a started executable that zone.
inline const std::string kZoneEnv = "TZ=Asia/Shanghai";

// Sets TZ for this process (localtime_r) to kZone.
void UseZone();

// Today as YYYYMMDD in kZone.
int Today();

// A text-format line of time `t` (written at +0800), request number `i`:
// a handful of client addresses, paths, statuses and user agents (one in
// seven a crawler), so that a snapshot touches several rows of each table.
// With `distinct`, the path and address are unique to `i` (new dictionary
// strings and rows for every line).
std::string Line(std::time_t t, int64_t i, bool distinct = false);

// Appends text to a file with one write (O_APPEND); false on failure.
bool Append(const std::string& path, std::string_view text);

// Sends Line(now, i, distinct) for i in [first, first + n) to a unix datagram
// socket, one line per datagram, waiting while the socket's queue is full.
// Returns how many were sent (fewer only when the receiver is gone).
int64_t SendLines(const std::string& sock, int64_t first, int64_t n, bool distinct = false);

// The first column of the first row of `sql` on the database at `path`, or
// -1 (query failed, no row, or not an integer; a NULL sum counts as 0).
int64_t QueryInt(const std::string& db, const std::string& sql);

// "ok" when PRAGMA integrity_check passes, else its report (or the error).
std::string Integrity(const std::string& db);

// The figures of one day of the default-routed site that the fault tests
// compare: all written by one snapshot transaction, so they agree with each
// other at every moment unless a snapshot was stored in part.
struct DayFigures {
  int64_t day = 0;      // metric_day.request (0 when the day has no row)
  int64_t minutes = 0;  // SUM(metric_minute.request)
  int64_t status = 0;   // SUM(dim_status.count)
  int64_t uris = 0;     // SUM(dim_uri.request)
  bool operator==(const DayFigures&) const = default;
};
// All zero while the database does not exist.
DayFigures Figures(const std::string& db, int date);
std::string ToString(const DayFigures& f);

// Polls the day's metric_day request count until it equals `want` (the
// ingest process stores on its own timers) or `timeout` passes; returns the
// last count seen.
int64_t WaitForDay(const std::string& db, int date, int64_t want,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Newlines in the first `bytes` bytes of a file.
int64_t LinesIn(const std::string& path, int64_t bytes);

// The offset saved for `log` in a tail offsets file; 0 when the file or the
// entry does not exist.
int64_t SavedOffset(const std::string& offsets_file, const std::string& log);

// A random source whose seed is printed by the test (and taken from the
// environment variable KV_FAULT_SEED when set), so a failing run can be
// repeated.
std::mt19937_64 SeededRandom();

// Uniform in [lo, hi].
int64_t Between(std::mt19937_64& rng, int64_t lo, int64_t hi);

}  // namespace kestrovan::faults
