// The route table. Protected routes run the login check before the handler;
// session, login, logout and password are open (the password change checks
// the old password itself), and so is health.
#include "api/routes.h"

#include "api/handlers.h"

namespace kestrovan::api {

const std::vector<Route>& RouteTable() {
  static const std::vector<Route> kRoutes = {
      {"GET", "/api/session", hSession, false},
      {"POST", "/api/login", hLogin, false},
      {"POST", "/api/logout", hLogout, false},
      {"POST", "/api/password", hSetPassword, false},
      {"POST", "/api/alias", hSetAlias, true},
      {"GET", "/api/overview", hOverview, true},
      {"GET", "/api/sites", hSites, true},
      {"GET", "/api/dates", hDates, true},
      {"GET", "/api/site/{id}/summary", hSummary, true},
      {"GET", "/api/site/{id}/trend", hTrend, true},
      {"GET", "/api/site/{id}/periods", hPeriods, true},
      {"GET", "/api/periods", hPeriodsAll, true},
      {"GET", "/api/range", hRange, true},
      {"GET", "/api/realtime", hRealtime, true},
      {"GET", "/api/site/{id}/uris", hURIs, true},
      {"GET", "/api/site/{id}/ips", hIPs, true},
      {"GET", "/api/site/{id}/referers", hReferers, true},
      {"GET", "/api/site/{id}/spiders", hSpiders, true},
      {"GET", "/api/site/{id}/status", hStatus, true},
      {"GET", "/api/site/{id}/devices", hDevices, true},
      {"GET", "/api/site/{id}/sessions", hSessions, true},
      {"GET", "/api/site/{id}/missing", hMissing, true},
      {"GET", "/api/site/{id}/slow", hSlow, true},
      {"GET", "/api/logs", hLogs, true},
      {"GET", "/api/export", hExport, true},
      {"GET", "/api/senders", hSenders, true},
      {"GET", "/api/health", hHealth, false},
  };
  return kRoutes;
}

}  // namespace kestrovan::api
