// GET /api/realtime: what the whole installation is doing right now. Active
// requests, addresses and visitors of the last minutes come from today's
// detail database; the last complete minute's requests from metric_minute,
// summed over all sites.
#include <limits>

#include "api/detail.h"
#include "api/handlers.h"
#include "api/queries.h"
#include "api/queries_detail.h"
#include "api/reply.h"
#include "base/calendar.h"

namespace kestrovan::api {
namespace {

constexpr int64_t kDefaultWindow = 600;
constexpr int64_t kMinWindow = 60;

Result<ActiveCounts> activeCounts(Context& c, int today, int64_t since) {
  if (const chstore::Reader* ch = c.db.ClickHouse()) {
    KV_ASSIGN(a, ch->Active(today, since));
    return ActiveCounts{a.request, a.ip, a.uv};
  }
  auto db = c.db.OpenDetail(today);
  if (!db) return Fail(db.error());
  return ActiveSince(*db, since);
}

}  // namespace

void hRealtime(Context& c, const Request& r, Response& w) {
  const int64_t now = c.clock.Now();
  const int today = cal::LocalDate(now);
  int64_t window = qInt(r, "window", kDefaultWindow);
  if (window < kMinWindow) window = kMinWindow;

  const std::string clock = cal::LocalDateTime(now);  // "YYYY-MM-DD HH:MM:SS"
  Json out = Json::object();
  out["time"] = clock.size() >= 19 ? clock.substr(11, 8) : std::string();
  out["window_sec"] = window;
  out["active_uv"] = 0;
  out["active_ip"] = 0;
  out["active_request"] = 0;
  out["last_minute_request"] = 0;
  out["qps"] = 0.0;

  // A window longer than the clock reaches back covers everything.
  int64_t since = 0;
  if (__builtin_sub_overflow(now, window, &since)) since = std::numeric_limits<int64_t>::min();
  if (auto a = activeCounts(c, today, since)) {
    out["active_uv"] = a->uv;
    out["active_ip"] = a->ip;
    out["active_request"] = a->request;
  } else if (a.error().kind != Error::Kind::kNotFound) {
    // No file yet today is normal (zeros say it); a file that cannot be read
    // is not, and the zeros must not pass for a quiet site.
    out["detail_error"] = a.error().message;
  }

  // The minute that ended most recently: its bucket is the local date, hour
  // and minute of the moment 60 seconds ago.
  const std::string prev = cal::LocalDateTime(now - 60);
  if (prev.size() >= 19) {
    const int hour = std::stoi(prev.substr(11, 2));
    const int minute = std::stoi(prev.substr(14, 2));
    auto v = MinuteRequests(c.db, cal::LocalDate(now - 60), hour, minute);
    if (v && std::holds_alternative<int64_t>(*v)) {
      const int64_t n = std::get<int64_t>(*v);
      out["last_minute_request"] = n;
      out["qps"] = static_cast<double>(n) / 60;
    }
  }
  writeJSON(w, out);
}

}  // namespace kestrovan::api
