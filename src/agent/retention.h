// Retention of the per-day detail databases: files of days older than the
// configured number of days are deleted, so a collector left running keeps a
// bounded window of detail data while the aggregated figures stay forever.
//
// What "older" means, in local calendar days: with keep_days N on day D the
// files of D-N .. D (and of later days) stay; the files of days before D-N go.
// N = 0 keeps everything. Today comes from the process's clock, never from
// log lines: a line stamped far in the future must not expire anything.
//
// What is touched: in the configured detail directory only, entries named
// exactly detail-YYYYMMDD.db, detail-YYYYMMDD.db-wal or detail-YYYYMMDD.db-shm
// (YYYYMMDD a real calendar date) that are regular files. Symbolic links
// (looked at with lstat, so never followed), subdirectories and every other
// name are left alone, and so are the files of every day the agent is
// writing (Agent::WithDetailDaysInUse). Each deletion is a notice
// ("删除过期明细库: <path>", agent/notice.h); a file that cannot be deleted
// is reported and skipped. Nothing is printed here: the owner's `say` does.
//
// Threads: a Retention owns one thread that sleeps until the next local
// midnight (or until Wake/Stop) and sweeps when the date has changed. A
// sweep holds the agent's store lock while it lists and deletes, which
// delays flushes for about as long as the directory listing and a few
// unlinks take.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "agent/notice.h"

namespace kestrovan::agent {

class Agent;

// The date of a detail file name (detail-YYYYMMDD.db, or with -wal or -shm),
// or 0 for any other name, including impossible dates such as 20261332.
int DetailFileDate(std::string_view name);

// The oldest date kept with `keep_days` on `today`: today − keep_days.
// 0 (nothing expires) when keep_days <= 0, when today is 0 (the clock could
// not be read), or when the window reaches past year 1.
int RetentionCutoff(int today, int keep_days);

// Deletes from `dir` the detail files (see above) of days before `cutoff`,
// except the days in `spare`, and says each deletion or failure through
// `say` (one line without its newline; empty: not said). A missing
// directory is nothing to do; a directory that cannot be read is reported.
// Returns the number of files deleted.
int SweepDetailDir(const std::string& dir, int cutoff, const std::set<int>& spare,
                   const SayFn& say);

struct RetentionOptions {
  int keep_days = 30;  // days kept before today; <= 0 keeps everything
  // Today's local date (YYYYMMDD); tests move it to make a day change.
  std::function<int()> today = nullptr;  // empty: cal::Today
  // Where notices go, one line each without the newline; empty drops them.
  SayFn say = nullptr;
};

// One sweep of the agent's detail directory with today's cutoff, sparing
// the days the agent is writing. Nothing happens when keep_days <= 0.
// Returns the number of files deleted.
int SweepExpiredDetail(Agent& agent, const RetentionOptions& opts);

// The long-running form for tail and listen: sweeps at construction (before
// any line is read) and again at each change of the local date, until Stop
// or destruction. Stop it before closing the agent. With keep_days <= 0 it
// does nothing and starts no thread.
class Retention {
 public:
  Retention(Agent& agent, RetentionOptions opts);
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // Sweeps when today's date differs from the date of the last sweep;
  // returns whether it swept. The thread calls it at each wake-up.
  bool CheckDay();
  // Makes the thread look at the date now instead of at midnight.
  void Wake();
  // Ends the thread; later calls do nothing.
  void Stop();
  // Sweeps made so far, the one at construction included; WaitSweeps blocks
  // until at least `n` have been made or Stop was called.
  int Sweeps() const;
  void WaitSweeps(int n) const;

 private:
  void run();
  int today() const;

  Agent& agent_;
  const RetentionOptions opts_;

  mutable std::mutex mu_;               // guards every field below
  mutable std::condition_variable cv_;  // wakes the thread (Wake, Stop) and WaitSweeps
  int swept_day_ = 0;                   // the date of the last sweep
  int sweeps_ = 0;                      // sweeps made (CheckDay calls that swept)
  bool wake_ = false;                   // Wake was called since the thread last looked
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kestrovan::agent
