// Every endpoint handler, grouped by the file that defines it. A handler reads
// the request, runs its queries through Server::q, and writes its reply with
// writeJSON / writeErr (reply.h). The route table (routes.cpp) says which
// path and method reach which handler and whether a login is required.
#pragma once

#include "api/server.h"

namespace kestrovan::api {

// auth.cpp: session state, login, logout, password.
void hSession(Server& s, const Request& r, Response& w);
void hLogin(Server& s, const Request& r, Response& w);
void hLogout(Server& s, const Request& r, Response& w);
void hSetPassword(Server& s, const Request& r, Response& w);

// overview.cpp: the all-sites views and the health check.
void hOverview(Server& s, const Request& r, Response& w);
void hSites(Server& s, const Request& r, Response& w);
void hDates(Server& s, const Request& r, Response& w);
void hSetAlias(Server& s, const Request& r, Response& w);
void hHealth(Server& s, const Request& r, Response& w);

// site.cpp: one site's summary, trend and ranking lists.
void hSummary(Server& s, const Request& r, Response& w);
void hTrend(Server& s, const Request& r, Response& w);
void hURIs(Server& s, const Request& r, Response& w);
void hIPs(Server& s, const Request& r, Response& w);
void hReferers(Server& s, const Request& r, Response& w);
void hSpiders(Server& s, const Request& r, Response& w);
void hStatus(Server& s, const Request& r, Response& w);
void hDevices(Server& s, const Request& r, Response& w);
void hSessions(Server& s, const Request& r, Response& w);
void hMissing(Server& s, const Request& r, Response& w);
void hSlow(Server& s, const Request& r, Response& w);

// range.cpp: range series with comparisons.
void hRange(Server& s, const Request& r, Response& w);

// periods.cpp: period tables.
void hPeriodsAll(Server& s, const Request& r, Response& w);
void hPeriods(Server& s, const Request& r, Response& w);

// realtime.cpp, logs.cpp, export.cpp: views over the detail databases.
void hRealtime(Server& s, const Request& r, Response& w);
void hLogs(Server& s, const Request& r, Response& w);
void hExport(Server& s, const Request& r, Response& w);

// A handler not built yet: 501 {"error": "尚未实现"}.
void hNotImplemented(Server& s, const Request& r, Response& w);

// static_files.cpp: the embedded web page (every GET without a route).
void hStatic(Server& s, const Request& r, Response& w);

}  // namespace kestrovan::api
