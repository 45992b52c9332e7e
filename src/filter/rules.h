// Filter rules: which requests count as page requests (IsPage) and which
// request targets look like page documents (IsPageURI). One Rules value is
// built per agent and shared read-only by all of its aggregators; every
// method is const and safe to call from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/access_record.h"

namespace kestrovan::filter {

struct Rules {
  std::vector<std::string> exts;       // static-resource extensions (lower case, leading dot)
  std::vector<std::string> uris;       // paths that are never pages (exact, or with '*')
  std::vector<std::string> methods;    // methods that are never pages
  std::vector<int> status;             // statuses that are never pages
  std::vector<std::string> ua;         // user-agent keywords that make a request not a page
  std::vector<std::string> hosts;      // hosts whose requests are never pages
  std::vector<std::string> ips;        // client addresses whose requests are never pages
  std::vector<std::string> page_exts;  // extensions of page documents (normalised like Exts)

  // An absent list (nullopt) takes the built-in default; a given list, even an
  // empty one, replaces it. Methods, Status, UA, Hosts and IPs start empty.
  static Rules New(std::optional<std::vector<std::string>> exts = std::nullopt,
                   std::optional<std::vector<std::string>> uris = std::nullopt,
                   std::optional<std::vector<std::string>> page_exts = std::nullopt);

  // True when no exclusion list rules the request out.
  bool IsPage(const model::AccessRecord& r) const;
  // True when the target looks like a page document rather than a resource.
  bool IsPageURI(std::string_view uri) const;
};

// Trims and lower-cases each entry, drops empty ones, adds a leading '.'.
std::vector<std::string> normalizeExts(const std::vector<std::string>& exts);
// Exact match, or a '*' pattern where '*' matches any run of bytes.
bool matchURI(std::string_view pattern, std::string_view path);

}  // namespace kestrovan::filter
