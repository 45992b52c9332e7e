// What an endpoint handler may use: the database, the login, the clock and
// the version text, for the length of one request. Handlers never see the
// Server itself, its transport or its other handlers.
#pragma once

#include <string_view>

#include "api/clock.h"
#include "api/db.h"
#include "api/http.h"
#include "api/login.h"

namespace kestrovan::api {

struct Context {
  Db& db;
  Login& login;
  const Clock& clock;
  std::string_view version;  // reported by the session and health endpoints
};

// An endpoint handler: reads the request, writes the reply.
using Handler = void (*)(Context& c, const Request& r, Response& w);

}  // namespace kestrovan::api
