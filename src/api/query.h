// The date windows of the statistics endpoints, and a site's name and alias.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/db.h"

namespace kestrovan::api {

// The `days` dates ending with `today` (YYYYMMDD), oldest first; `days` is
// clamped to 1..365.
std::vector<int> dateList(int64_t days, int today);

// A site's name and alias, as the site endpoints show them; both empty for
// an unknown site, a failed query or a value that is not text.
struct SiteLabel {
  std::string name;
  std::string alias;
};
SiteLabel LoadSiteLabel(Db& db, int64_t site_id);

}  // namespace kestrovan::api
