// Reading query results as JSON, the date windows of the statistics
// endpoints, and a site's name and alias.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/server.h"
#include "store/sqlite.h"

namespace kestrovan::api {

// Every remaining row of `st` as an object keyed by result column name
// (INTEGER -> integer, REAL -> number, TEXT -> text, NULL -> null, BLOB ->
// text of the same bytes; of two columns with one name the later value
// wins). An empty result is an empty array. The statement is reset on every
// path.
Result<Json> rowsToMaps(store::Statement& st);

// The `days` dates ending with `today` (YYYYMMDD), oldest first; `days` is
// clamped to 1..365.
std::vector<int> dateList(int64_t days, int today);

// A store value as JSON (see rowsToMaps).
Json cellJSON(const store::Value& v);

// A site's name and alias, as the site endpoints show them; both empty for
// an unknown site, a failed query or a value that is not text.
struct SiteLabel {
  std::string name;
  std::string alias;
};
SiteLabel LoadSiteLabel(Server& s, int64_t site_id);

}  // namespace kestrovan::api
