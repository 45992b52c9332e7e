// Date windows and site labels (see query.h).
#include "api/query.h"

#include <string>

#include "api/queries.h"
#include "base/calendar.h"

namespace kestrovan::api {

std::vector<int> dateList(int64_t days, int today) {
  // Clamps the count: 0 or less gives 1, and 400 gives 365.
  const int n = static_cast<int>(days < 1 ? 1 : days > 365 ? 365 : days);
  std::vector<int> out;
  out.reserve(n);
  // k runs from n-1 down to 0, so days=3 gives AddDays(today,-2), AddDays(today,-1), then today.
  for (int k = n - 1; k >= 0; k--) out.push_back(cal::AddDays(today, -k));
  return out;
}

SiteLabel LoadSiteLabel(Db& db, int64_t site_id) {
  SiteLabel label;
  // A failed query or no row leaves both texts empty. A NULL or non-text value leaves only that
  // field empty.
  if (Result<Json> site = SiteNameAlias(db, site_id); site && !site->empty()) {
    const Json& row = (*site)[0];
    if (row["name"].is_string()) label.name = row["name"].get<std::string>();
    if (row["alias"].is_string()) label.alias = row["alias"].get<std::string>();
  }
  return label;
}

}  // namespace kestrovan::api
