// The filter conversion the search, the export and the realtime figures
// share over ClickHouse, and the search's page.
#include "api/detail_clickhouse.h"

namespace kestrovan::api {

chstore::LogQuery ToLogQuery(const LogFilter& f) {
  chstore::LogQuery q;
  q.site_id = f.site_id;
  q.date = f.date;
  q.ts_from = dayStart(f.date);
  q.ts_to = dayEnd(f.date);
  q.uri = f.uri;
  q.ip = f.ip;
  q.status = f.status;
  q.method = f.method;
  q.device = f.device;
  q.only_page = f.only_page;
  q.spider = f.spider;
  q.min_take = f.min_take;
  return q;
}

Result<std::optional<LogsPage>> chLogsPage(const chstore::Reader& ch, const LogFilter& f,
                                           int64_t offset) {
  KV_ASSIGN(has, ch.HasDay(f.date));
  if (!has) return std::optional<LogsPage>();
  const chstore::LogQuery q = ToLogQuery(f);
  KV_ASSIGN(total, ch.Count(q));
  KV_ASSIGN(logs, ch.Page(q, f.size, offset));
  return std::optional<LogsPage>(LogsPage{total, std::move(logs)});
}

}  // namespace kestrovan::api
