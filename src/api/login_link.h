// The login link: a request whose `token` query parameter is a valid token
// becomes the login cookie and a 302 to the same path without it, so the
// token leaves the address bar (and the history) at once.
#pragma once

#include "api/http.h"
#include "api/login.h"

namespace kestrovan::api {

// True when it answered (the redirect); otherwise the request goes on.
bool WithTokenLogin(Login& login, const Request& r, Response& w);

}  // namespace kestrovan::api
