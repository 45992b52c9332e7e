// The read queries of the JSON endpoints over the main database, one named
// function per statement. Each returns the statement's rows as an array of
// row objects (rowsToMaps of db.h: column names as keys, in the statement's
// order), or the database error; the handlers shape the replies from them.
//
// Dates are date integers (YYYYMMDD); a `site_id` of 0 or less means all
// sites where the function says so. Every value is bound; the few choices
// that change a statement's text (a sort column, a filter) are fixed
// fragments picked here from an enum or a flag, never text from a request.
//
// Threads: the functions keep no state; each runs on a connection of the
// Db's pool.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/db.h"
#include "base/error.h"

namespace kestrovan::api {

// ---- All sites (queries_overview.cpp) ----

// Per day from `from` on, all sites summed: date, request, page_request, pv,
// spider, ip, uv, sent_bytes, recv_bytes, slow.
Result<Json> OverviewDays(Db& db, int from);
// The minute table of `day`, all sites: request, pc, mobile, gzip (0 when
// empty).
Result<Json> OverviewMinuteSums(Db& db, int day);
// Status codes of `day`, all sites, most first: status, count.
Result<Json> OverviewStatus(Db& db, int day);
// The ten pages of `day` with most page views (then requests): uri, pv,
// request.
Result<Json> OverviewTopURIs(Db& db, int day);
// The ten referrers of `day` with most requests (the empty one left out):
// referer, request.
Result<Json> OverviewReferers(Db& db, int day);
// Crawlers of `day`, all sites, most first: name, total, fake.
Result<Json> OverviewSpiders(Db& db, int day);
// Every site with its figures of `day` (0 without a row), most requests
// first: id, name, alias, request, page_request, pv, spider, ip, uv, slow,
// sent_bytes, uri_count, missing_count.
Result<Json> OverviewSites(Db& db, int day);
// Every site with its figures summed from `from` on (distinct counts: the
// largest day), most requests first, and its missing paths of `last`.
Result<Json> SitesSince(Db& db, int from, int last);
// The newest 400 dates with day figures, newest first: date.
Result<Json> DatesWithFigures(Db& db);
// The number of sites, and the requests of `day` over all sites.
Result<store::Value> SiteCount(Db& db);
Result<store::Value> DayRequests(Db& db, int day);
// Sets a site's alias (the one write of the statistics side); the rows
// changed.
Result<int64_t> SetSiteAlias(Db& db, int64_t site_id, std::string_view alias, int64_t now);
// The site's name and alias: name, alias (no row for an unknown site).
Result<Json> SiteNameAlias(Db& db, int64_t site_id);

// ---- One site's day (queries_site.cpp) ----

// The site's metric_day row of `day` (every column).
Result<Json> SiteDayFigures(Db& db, int64_t site_id, int day);
// The site's newest 60 dates with day figures, newest first: date.
Result<Json> SiteDates(Db& db, int64_t site_id);
// The site's minute table of `day` summed: pc, mobile, gzip, slow.
Result<Json> SiteMinuteSums(Db& db, int64_t site_id, int day);
// Browsers, systems (name, count; at most `limit`, most first) and methods
// (name, count) of the site's `day`.
Result<Json> SiteBrowsers(Db& db, int64_t site_id, int day, int limit);
Result<Json> SiteSystems(Db& db, int64_t site_id, int day, int limit);
Result<Json> SiteMethods(Db& db, int64_t site_id, int day);
// The 30 user agents of the site's `day` with most requests: name, count.
Result<Json> SiteAgents(Db& db, int64_t site_id, int day);
// The site's days from `from` on: date, request, page_request, pv, spider,
// ip, uv, sent_bytes, slow.
Result<Json> SiteTrendDays(Db& db, int64_t site_id, int from);
// The site's minutes of `day` in order, with every figure of the minute.
Result<Json> SiteMinutes(Db& db, int64_t site_id, int day);

// The sort of the URL list; kRequest for anything unknown.
enum class URIOrder { kRequest, kIP, kPV, kTake, kSentBytes, kSpider };
URIOrder URIOrderOf(std::string_view order);
// The site's pages of `day`, at most `limit`, in `order` (largest first);
// with `like` not empty only those whose text matches it (a LIKE pattern).
Result<Json> SiteURIs(Db& db, int64_t site_id, int day, std::string_view like, URIOrder order,
                      int64_t limit);
// Which addresses the address list keeps.
enum class SpiderFilter { kAll, kOnlySpiders, kNoSpiders };
// The site's addresses of `day`, most requests first, at most `limit`.
Result<Json> SiteIPs(Db& db, int64_t site_id, int day, SpiderFilter spiders, int64_t limit);
// The site's 200 referrers of `day` with most requests (the empty one as
// the empty text).
Result<Json> SiteReferers(Db& db, int64_t site_id, int day);
// The site's crawlers of `day` with their requests per hour (h0..h23).
Result<Json> SiteSpiders(Db& db, int64_t site_id, int day);
// The site's status codes from `from` on, most first.
Result<Json> SiteStatus(Db& db, int64_t site_id, int from);
// The site's sessions of `day`, most requests first, at most `limit`.
Result<Json> SiteSessions(Db& db, int64_t site_id, int day, int64_t limit);
// The site's 500 missing paths of `day` seen most often.
Result<Json> SiteMissing(Db& db, int64_t site_id, int day);
// The site's 500 slowest requests of `day`.
Result<Json> SiteSlow(Db& db, int64_t site_id, int day);

// ---- Series of a span (queries_series.cpp) ----

// Minute (or, `hourly`, hour) rows of [from, to] for one site (or all):
// date, hour, minute, request, page_request, sent_bytes, recv_bytes, pc,
// mobile, mget, mpost, spider, slow, ip, uv, take_sum, take_count.
Result<Json> SpanSlots(Db& db, int64_t site_id, int from, int to, bool hourly);
// The metric_day rows of [from, to] (one per site and day) in date order.
Result<Json> SpanDayRows(Db& db, int64_t site_id, int from, int to);
// Per date of [from, to]: request, take_sum, take_count of the minute table.
Result<Json> SpanDayTakes(Db& db, int64_t site_id, int from, int to);
// pv, uv and ip of [from, to] summed from the day table.
Result<Json> SpanDistinctSums(Db& db, int64_t site_id, int from, int to);

// Per date from `from` on, the period table's day figures: date, request,
// page_request, pv, spider, slow, sb, rb, ip, uv.
Result<Json> PeriodDays(Db& db, int64_t site_id, int from);
// Per date from `from` on, the device and method figures of the minute
// table: date, pc, mobile, mget, mpost.
Result<Json> PeriodDayDevices(Db& db, int64_t site_id, int from);
// Per date and method text from `from` on, the method table: date, val,
// count.
Result<Json> PeriodDayMethods(Db& db, int64_t site_id, int from);
// Per hour of `day`, the minute table's figures.
Result<Json> PeriodHours(Db& db, int64_t site_id, int day);
// `day`'s day-table total and minute-table device and method total.
Result<Json> PeriodDayTotal(Db& db, int64_t site_id, int day);
Result<Json> PeriodMinuteTotal(Db& db, int64_t site_id, int day);

// ---- The detail side's main-database reads (queries_overview.cpp) ----

// All sites' requests of one minute bucket.
Result<store::Value> MinuteRequests(Db& db, int date, int hour, int minute);

// The six lists of the CSV download.
enum class ExportList { kIPs, kURIs, kSites, kMissing, kSpiders, kReferers };
// Its rows: the site's `date` (every site and day for kSites).
Result<Json> ExportListRows(Db& db, ExportList list, int64_t site_id, int date);

}  // namespace kestrovan::api
