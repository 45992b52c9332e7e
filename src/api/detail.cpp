// The day window and the search condition shared by the detail endpoints.
#include "api/detail.h"

#include <variant>

#include <fmt/format.h>

#include "base/calendar.h"
#include "base/fs.h"

namespace kestrovan::api {

std::string detailPath(std::string_view dir, int date) {
  return fs::Join(dir, fmt::format("detail-{:08d}.db", date));
}

int64_t dayStart(int date) { return cal::LocalMidnight(date); }

int64_t dayEnd(int date) {
  // Normalise first (20240230 is 1 March), then step one calendar day.
  const int day = cal::LocalDate(dayStart(date));
  if (day == 0) return dayStart(date) + 86400;
  return dayStart(cal::AddDays(day, 1));
}

std::string attachFallbackSQL(std::string_view db_path) {
  std::string sql = "ATTACH DATABASE '";
  for (char c : db_path) {
    if (c == '\'') sql += '\'';
    sql += c;
  }
  sql += "' AS sdb";
  return sql;
}

std::vector<store::Arg> Where::Args() const {
  std::vector<store::Arg> out;
  out.reserve(values.size());
  for (const store::Value& v : values) out.push_back(store::ToArg(v));
  return out;
}

Where LogFilter::where() const {
  Where w;
  w.sql = "d.site_id=? AND d.ts>=? AND d.ts<?";
  w.values = {site_id, dayStart(date), dayEnd(date)};
  if (!uri.empty()) {
    w.sql += " AND u.val LIKE ?";
    w.uses_uri = true;
    w.values.emplace_back("%" + uri + "%");
  }
  if (!ip.empty()) {
    w.sql += " AND i.val LIKE ?";
    w.uses_ip = true;
    w.values.emplace_back(ip + "%");
  }
  if (!status.empty()) {
    // Bound as text: the INTEGER column's affinity turns "404" into 404,
    // while text that is not a number matches no row.
    w.sql += " AND d.status=?";
    w.values.emplace_back(status);
  }
  if (!method.empty()) {
    w.sql += " AND m.val=?";
    w.uses_method = true;
    w.values.emplace_back(method);
  }
  if (!device.empty()) {
    w.sql += " AND d.device=?";
    w.values.emplace_back(device);
  }
  if (only_page == 1) w.sql += " AND d.is_page=1";
  if (spider == 1) {
    w.sql += " AND d.is_spider=1";
  } else if (spider == 0) {
    w.sql += " AND d.is_spider=0";
  }
  if (min_take > 0) {
    w.sql += " AND d.take_ms>=?";
    w.values.emplace_back(min_take);
  }
  return w;
}

}  // namespace kestrovan::api
