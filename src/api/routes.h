// The route table: which method and path reach which handler, and whether a
// login is required first. Static files are not in it: every GET without a
// route goes to them.
#pragma once

#include <string_view>
#include <vector>

#include "api/context.h"

namespace kestrovan::api {

// One row of the route table. `pattern` is an exact path in which one
// segment may be "{id}" (any non-empty segment).
struct Route {
  std::string_view method;   // "GET" or "POST"; a GET route also answers HEAD
  std::string_view pattern;  // e.g. "/api/site/{id}/summary"
  Handler handler;
  bool login;  // true: the login check runs first and answers 401 when it fails
};

// The route table, in registration order (routes.cpp).
const std::vector<Route>& RouteTable();

}  // namespace kestrovan::api
