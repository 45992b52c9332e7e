// Matching a request against the route table: the method and the exact
// path, where a "{id}" segment of a pattern matches any one non-empty segment.
#pragma once

#include <string_view>

#include "api/server.h"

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

}  // namespace kestrovan::api
