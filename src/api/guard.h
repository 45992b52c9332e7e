// The cross-site request forgery guard of the state-changing (POST)
// endpoints: a non-empty body must be declared as application/json (forms
// and text/plain are what a foreign page can send without asking; 400
// otherwise), and an Origin header, when present, must name the host the
// request was sent to (403 otherwise).
#pragma once

#include "api/http.h"

namespace kestrovan::api {

// True when the request may go on; otherwise the reply is written.
bool PostAllowed(const Request& r, Response& w);

}  // namespace kestrovan::api
