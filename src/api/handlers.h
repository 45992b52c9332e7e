// Every endpoint handler, grouped by the file that defines it. A handler reads
// the request, runs its queries through its Context's Db, and writes its
// reply with writeJSON / writeErr (reply.h). The route table (routes.cpp) says
// which path and method reach which handler and whether a login is required.
#pragma once

#include "api/context.h"

namespace kestrovan::api {

// login_routes.cpp: session state, login, logout, password.
void hSession(Context& c, const Request& r, Response& w);
void hLogin(Context& c, const Request& r, Response& w);
void hLogout(Context& c, const Request& r, Response& w);
void hSetPassword(Context& c, const Request& r, Response& w);

// overview.cpp: the all-sites views and the health check.
void hOverview(Context& c, const Request& r, Response& w);
void hSites(Context& c, const Request& r, Response& w);
void hDates(Context& c, const Request& r, Response& w);
void hSetAlias(Context& c, const Request& r, Response& w);
void hHealth(Context& c, const Request& r, Response& w);

// site.cpp: one site's summary, trend and ranking lists.
void hSummary(Context& c, const Request& r, Response& w);
void hTrend(Context& c, const Request& r, Response& w);
void hURIs(Context& c, const Request& r, Response& w);
void hIPs(Context& c, const Request& r, Response& w);
void hReferers(Context& c, const Request& r, Response& w);
void hSpiders(Context& c, const Request& r, Response& w);
void hStatus(Context& c, const Request& r, Response& w);
void hDevices(Context& c, const Request& r, Response& w);
void hSessions(Context& c, const Request& r, Response& w);
void hMissing(Context& c, const Request& r, Response& w);
void hSlow(Context& c, const Request& r, Response& w);

// range.cpp: range series with comparisons.
void hRange(Context& c, const Request& r, Response& w);

// periods.cpp: period tables.
void hPeriodsAll(Context& c, const Request& r, Response& w);
void hPeriods(Context& c, const Request& r, Response& w);

// realtime.cpp, logs.cpp, export.cpp: views over the detail databases.
void hRealtime(Context& c, const Request& r, Response& w);
void hLogs(Context& c, const Request& r, Response& w);
void hExport(Context& c, const Request& r, Response& w);

// senders.cpp: the network senders `listen` counted.
void hSenders(Context& c, const Request& r, Response& w);

// static_files.cpp: the embedded web page (every GET without a route).
void hStatic(const Request& r, Response& w);

}  // namespace kestrovan::api
