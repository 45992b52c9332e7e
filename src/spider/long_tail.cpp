#include "spider/long_tail.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/thread.h"

namespace kestrovan::spider {
namespace {

re2::RE2::Options setOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  // The DFA of ~1500 alternatives needs more than the default 8 MiB to run
  // without falling back; it is built once per process.
  o.set_max_mem(int64_t{64} << 20);
  return o;
}

}  // namespace

struct LongTail::Set {
  re2::RE2::Set set{setOptions(), re2::RE2::UNANCHORED};
};

LongTail::LongTail(std::span<const TailFamily> families, std::span<const TailPattern> patterns,
                   Build how) {
  if (how == Build::kBackground) {
    // The builder takes no signals (base/thread.h).
    try {
      builder_ = threads::StartWithSignalsBlocked(
          [this, families, patterns] { build(families, patterns); });
    } catch (const std::system_error&) {
      // No thread to be had: built below instead.
    }
    if (builder_.joinable()) return;
  }
  build(families, patterns);
}

void LongTail::build(std::span<const TailFamily> families, std::span<const TailPattern> patterns) {
  set_ = std::make_unique<Set>();
  defs_.reserve(families.size());
  for (const TailFamily& f : families) defs_.push_back(Def{f.id, f.name, {}, "", false, f.group});
  for (const TailPattern& p : patterns) {
    if (p.family < 0 || static_cast<size_t>(p.family) >= defs_.size() ||
        set_->set.Add(p.regex, nullptr) < 0) {
      ++rejected_;
      continue;
    }
    pattern_family_.push_back(p.family);
  }
  if (!set_->set.Compile()) {
    // Out of memory for the program: recognise nothing rather than fail.
    pattern_family_.clear();
    set_.reset();
  }
  built_.count_down();
}

LongTail::~LongTail() {
  if (builder_.joinable()) builder_.join();
}

size_t LongTail::Rejected() const {
  built_.wait();
  return rejected_;
}

size_t LongTail::Size() const {
  built_.wait();
  return pattern_family_.size();
}

const Def* LongTail::Match(std::string_view user_agent) const {
  if (user_agent.empty() || user_agent == "-") return nullptr;
  built_.wait();
  if (!set_) return nullptr;
  std::vector<int> hits;
  if (!set_->set.Match(re2::StringPiece(user_agent.data(), user_agent.size()), &hits) ||
      hits.empty())
    return nullptr;
  const int first = *std::min_element(hits.begin(), hits.end());
  return &defs_[static_cast<size_t>(pattern_family_[static_cast<size_t>(first)])];
}

const LongTail& LongTail::Builtin() {
  static const LongTail kTail(TailFamilies(), TailPatterns(), Build::kBackground);
  return kTail;
}

}  // namespace kestrovan::spider
