// Matching a request against the route table: the method and the exact
// path, where a "{id}" segment of a pattern matches any one non-empty segment.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/routes.h"

namespace kestrovan::api {

struct RouteMatch {
  const Route* route = nullptr;  // the route for this method and path, if any
  bool path_known = false;       // some route (of any method) has this path
};

// `method` is compared as given (the caller maps HEAD to GET).
RouteMatch MatchRoute(std::string_view method, std::string_view path);

// Whether `path` matches `pattern`; `id` (when not null) receives the segment
// that matched "{id}".
bool MatchPattern(std::string_view pattern, std::string_view path, std::string_view* id);

// The {id} path segment. `ok` false: `id` is 0 for text that is not a number
// and the 64-bit limit of its sign for a number out of range.
struct SiteIDParam {
  int64_t id = 0;
  bool ok = false;
};
SiteIDParam pathSiteID(const Request& r);

}  // namespace kestrovan::api
