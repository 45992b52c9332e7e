// Route matching and the {id} path parameter.
#include "api/router.h"

#include <limits>

#include "base/text.h"

namespace kestrovan::api {

bool MatchPattern(std::string_view pattern, std::string_view path, std::string_view* id) {
  // Pattern and path are walked one segment at a time, and substr with npos takes the rest of the
  // text. A match needs both to run out of '/' on the same segment, so "/api/sites/" does not
  // match "/api/sites".
  size_t pi = 0, si = 0;
  for (;;) {
    const size_t pe = pattern.find('/', pi);
    const size_t se = path.find('/', si);
    const std::string_view pseg = pattern.substr(pi, pe == std::string_view::npos ? pe : pe - pi);
    const std::string_view sseg = path.substr(si, se == std::string_view::npos ? se : se - si);
    if (pseg == "{id}") {
      // An empty segment never fills "{id}", so "/api/site//summary" fails to match.
      if (sseg.empty()) return false;
      if (id) *id = sseg;
    } else if (pseg != sseg) {
      return false;
    }
    if (pe == std::string_view::npos || se == std::string_view::npos) {
      return pe == std::string_view::npos && se == std::string_view::npos;
    }
    pi = pe + 1;
    si = se + 1;
  }
}

RouteMatch MatchRoute(std::string_view method, std::string_view path) {
  RouteMatch m;
  // The first route in table order with a matching pattern and method wins. path_known is recorded
  // even when the method differs.
  for (const Route& r : RouteTable()) {
    if (!MatchPattern(r.pattern, path, nullptr)) continue;
    m.path_known = true;
    if (r.method == method) {
      m.route = &r;
      return m;
    }
  }
  return m;
}

SiteIDParam pathSiteID(const Request& r) {
  // Matching runs again to capture the segment, with HEAD mapped to GET as in routing.
  const RouteMatch m = MatchRoute(r.method == "HEAD" ? "GET" : r.method, r.path);
  std::string_view seg;
  if (!m.route || !MatchPattern(m.route->pattern, r.path, &seg)) return {};
  if (auto v = text::ParseInt64(seg)) return {*v, true};
  // A number too large for 64 bits is held at the limit of its sign.
  const bool negative = seg.starts_with('-');
  std::string_view digits = seg.substr(seg.starts_with('-') || seg.starts_with('+') ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
          false};
}

}  // namespace kestrovan::api
