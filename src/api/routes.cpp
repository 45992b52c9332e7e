// The route table. Protected routes run the login check before the handler;
// session, login, logout and password are open (the password change checks
// the old password itself), and so is health.
#include "api/handlers.h"

namespace kestrovan::api {

const std::vector<Route>& RouteTable() {
  static const std::vector<Route> routes = {
      {"GET", "/api/session", hSession, false},
      {"POST", "/api/login", hLogin, false},
      {"POST", "/api/logout", hLogout, false},
      {"POST", "/api/password", hSetPassword, false},
      {"POST", "/api/alias", hSetAlias, true},
      {"GET", "/api/overview", hOverview, true},
      {"GET", "/api/sites", hSites, true},
      {"GET", "/api/dates", hDates, true},
      {"GET", "/api/site/{id}/summary", hNotImplemented, true},
      {"GET", "/api/site/{id}/trend", hNotImplemented, true},
      {"GET", "/api/site/{id}/periods", hNotImplemented, true},
      {"GET", "/api/periods", hNotImplemented, true},
      {"GET", "/api/range", hNotImplemented, true},
      {"GET", "/api/realtime", hNotImplemented, true},
      {"GET", "/api/site/{id}/uris", hNotImplemented, true},
      {"GET", "/api/site/{id}/ips", hNotImplemented, true},
      {"GET", "/api/site/{id}/referers", hNotImplemented, true},
      {"GET", "/api/site/{id}/spiders", hNotImplemented, true},
      {"GET", "/api/site/{id}/status", hNotImplemented, true},
      {"GET", "/api/site/{id}/devices", hNotImplemented, true},
      {"GET", "/api/site/{id}/sessions", hNotImplemented, true},
      {"GET", "/api/site/{id}/missing", hNotImplemented, true},
      {"GET", "/api/site/{id}/slow", hNotImplemented, true},
      {"GET", "/api/logs", hNotImplemented, true},
      {"GET", "/api/export", hNotImplemented, true},
      {"GET", "/api/health", hHealth, false},
  };
  return routes;
}

}  // namespace kestrovan::api
