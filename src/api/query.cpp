// Query results as JSON, date windows and site labels (see query.h).
#include "api/query.h"

#include <string>

#include "base/calendar.h"

namespace kestrovan::api {

Json cellJSON(const store::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, store::Blob>) {
          return x.bytes;
        } else {
          return x;
        }
      },
      v);
}

Result<Json> rowsToMaps(store::Statement& st) {
  Json rows = Json::array();
  std::vector<std::string> names;
  const int n = st.ColumnCount();
  names.reserve(n);
  for (int i = 0; i < n; i++) names.emplace_back(st.ColumnName(i));
  for (;;) {
    auto more = st.Step();
    if (!more) {
      st.Reset();
      return Fail(more.error());
    }
    if (!*more) break;
    Json row = Json::object();
    for (int i = 0; i < n; i++) row[names[i]] = cellJSON(st.Get(i));
    rows.push_back(std::move(row));
  }
  st.Reset();
  return rows;
}

std::vector<int> dateList(int64_t days, int today) {
  const int n = static_cast<int>(days < 1 ? 1 : days > 365 ? 365 : days);
  std::vector<int> out;
  out.reserve(n);
  for (int k = n - 1; k >= 0; k--) out.push_back(cal::AddDays(today, -k));
  return out;
}

SiteLabel LoadSiteLabel(Server& s, int64_t site_id) {
  SiteLabel label;
  if (Result<Json> site = s.q("SELECT name, alias FROM site WHERE id=?", site_id);
      site && !site->empty()) {
    const Json& row = (*site)[0];
    if (row["name"].is_string()) label.name = row["name"].get<std::string>();
    if (row["alias"].is_string()) label.alias = row["alias"].get<std::string>();
  }
  return label;
}

}  // namespace kestrovan::api
