// Crawler recognition by user-agent keywords from a built-in table, with an
// optional verifier that could flag a crawler claim from a foreign address.
// The ids and names of the table are stored in the database, so the table is
// part of the stored data's meaning.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/keyword_index.h"

namespace kestrovan::spider {

class LongTail;

// What a crawler is for, as the crawler page groups them. Not stored: it
// follows from the crawler's id (GroupOf), so a database written before
// groups existed is grouped as well.
enum class Group : uint8_t {
  kSearch,   // search engines
  kAI,       // crawlers that gather text for AI models or answer engines
  kSEO,      // SEO and marketing crawlers
  kSocial,   // link previews of social networks and messengers
  kFeed,     // feed readers
  kMonitor,  // uptime and performance monitors
  kTool,     // HTTP libraries, command-line clients, scanners, automated browsers
  kOther,    // archives, advertising, research and the rest
};

// The group's key in API replies ("search", "ai", "seo", "social", "feed",
// "monitor", "tool", "other").
std::string_view GroupKey(Group g);

struct Def {
  int64_t id = 0;                    // stable identifier, stored in the database
  std::string name;                  // display name, stored in the database
  std::vector<std::string> ua_keys;  // lower-case keywords
  // Domains of the operator that a verifier checks the client address
  // against, separated by single spaces (the first is the main one).
  std::string host;
  bool lookup = false;  // takes part in verification
  Group group = Group::kSearch;
};

// Decides whether a client address belongs to a crawler operator's domain.
// Verify is called from many threads at once and must be thread-safe.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual bool Verify(std::string_view client_addr, std::string_view domain) = 0;
};

// The built-in crawler table, in priority order.
const std::vector<Def>& BuiltinDefs();

// The operator's domains of the built-in crawler `id` (its Def's host), the
// value stored beside the crawler's name; "" for any other id (the public
// list's families name no domains).
std::string_view BuiltinHost(int64_t id);

// The group of a crawler id of the built-in table or the public list;
// kOther for an id neither knows (one of an older build, say).
Group GroupOf(int64_t id);

// Definitions never change after construction; the verifier is guarded by mu_,
// so Match and IsFake may run on many threads at once. The result of Match
// depends only on the user agent, so callers may cache it per agent text.
class Matcher {
 public:
  // With `tail`, agents that no definition claims are tried against that
  // list of crawler patterns (it must outlive the Matcher).
  explicit Matcher(std::vector<Def> defs, const LongTail* tail = nullptr);
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // The first definition (table order) with a keyword contained in the
  // lower-cased user agent, else the tail's family, or nullptr; nothing for ""
  // and "-". The pointer lives as long as the Matcher (and the tail). The
  // definitions alone do not allocate; the tail's regular-expression set is
  // far slower, so callers cache the answer per agent.
  const Def* Match(std::string_view user_agent) const;
  // True only with a verifier installed that rejects the address; false for a
  // definition without Lookup or Host and for an empty address. The verifier
  // runs outside the lock.
  bool IsFake(std::string_view client_addr, const Def& def) const;
  void SetVerifier(std::shared_ptr<Verifier> v);

 private:
  std::vector<Def> defs_;
  text::KeywordIndex index_;  // every ua_keys entry, priority = row in defs_
  const LongTail* tail_ = nullptr;
  mutable std::shared_mutex mu_;        // guards verifier_
  std::shared_ptr<Verifier> verifier_;  // may be null
};

}  // namespace kestrovan::spider
