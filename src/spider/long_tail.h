// The long tail of crawlers: the patterns of a public crawler list, compiled
// into the executable at build time (cmake/tools/crawler_list.mjs) and matched
// with one regular-expression set after the built-in crawler table.
#pragma once

#include <cstdint>
#include <latch>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "spider/matcher.h"

namespace kestrovan::spider {

// One crawler family of the list: its stable id (stored in databases, kept in
// third_party/crawler-user-agents/crawler_ids.tsv), its readable name and its
// group.
struct TailFamily {
  int64_t id;
  const char* name;
  Group group;  // from the list's tags
};

// One pattern of the list (RE2 syntax, case-sensitive, unanchored) and the
// index of its family in TailFamilies().
struct TailPattern {
  const char* regex;
  int family;
};

// Generated at build time from the pinned list.
std::span<const TailFamily> TailFamilies();
std::span<const TailPattern> TailPatterns();

// All patterns in one RE2::Set. Immutable once built; Match may run on many
// threads at once.
//
// Building the set (some 1,500 patterns) takes about ten milliseconds, a good
// part of the start-up of a short run. Built in the background, it overlaps
// with what a command does before its first user agent (opening the
// databases); Match, Rejected and Size wait for it, so callers see no
// difference but the time.
class LongTail {
 public:
  enum class Build { kNow, kBackground };

  // The families become crawler definitions without keywords, Host or Lookup:
  // the list names no operator domains, so they are never verified. The
  // spans must outlive the build (the built-in list is static).
  LongTail(std::span<const TailFamily> families, std::span<const TailPattern> patterns,
           Build build = Build::kNow);
  // Waits for a background build to end.
  ~LongTail();
  LongTail(const LongTail&) = delete;
  LongTail& operator=(const LongTail&) = delete;

  // The family of the earliest pattern (list order) found in the user agent,
  // or nullptr. Lives as long as the LongTail.
  const Def* Match(std::string_view user_agent) const;
  // Patterns that did not compile (left out), for the build's tests.
  size_t Rejected() const;
  size_t Size() const;

  // The list compiled into the executable, kept for the life of the process.
  // The first call starts building it in the background and returns at once.
  static const LongTail& Builtin();

 private:
  void build(std::span<const TailFamily> families, std::span<const TailPattern> patterns);

  // Written by build() alone, before built_ counts down; read only after
  // waiting on built_, which orders the reads after the writes.
  std::vector<Def> defs_;            // one per family
  std::vector<int> pattern_family_;  // by index in the set
  struct Set;                        // the compiled RE2::Set
  std::unique_ptr<Set> set_;         // null when it did not compile
  size_t rejected_ = 0;

  mutable std::latch built_{1};  // reaches zero when build() has returned
  std::thread builder_;          // runs build() for Build::kBackground
};

}  // namespace kestrovan::spider
