// The long tail of crawlers: the patterns of a public crawler list, compiled
// into the executable at build time (cmake/tools/crawler_list.mjs) and matched
// with one regular-expression set after the built-in crawler table.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "spider/matcher.h"

namespace kestrovan::spider {

// One crawler family of the list: its stable id (stored in databases, kept in
// third_party/crawler-user-agents/crawler_ids.tsv) and its readable name.
struct TailFamily {
  int64_t id;
  const char* name;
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

// All patterns in one RE2::Set. Immutable after construction; Match may run on
// many threads at once.
class LongTail {
 public:
  // The families become crawler definitions without keywords, Host or Lookup:
  // the list names no operator domains, so they are never verified.
  LongTail(std::span<const TailFamily> families, std::span<const TailPattern> patterns);
  ~LongTail();
  LongTail(const LongTail&) = delete;
  LongTail& operator=(const LongTail&) = delete;

  // The family of the earliest pattern (list order) found in the user agent,
  // or nullptr. Lives as long as the LongTail.
  const Def* Match(std::string_view user_agent) const;
  // Patterns that did not compile (left out), for the build's tests.
  size_t Rejected() const { return rejected_; }
  size_t Size() const { return pattern_family_.size(); }

  // The list compiled into the executable, built on first use and kept for
  // the life of the process.
  static const LongTail& Builtin();

 private:
  std::vector<Def> defs_;            // one per family
  std::vector<int> pattern_family_;  // by index in the set
  struct Set;                        // the compiled RE2::Set
  std::unique_ptr<Set> set_;         // null when it did not compile
  size_t rejected_ = 0;
};

}  // namespace kestrovan::spider
