// The request forgery guard (see guard.h).
#include "api/guard.h"

#include <string>

#include "api/reply.h"
#include "base/text.h"

namespace kestrovan::api {

bool PostAllowed(const Request& r, Response& w) {
  if (r.has_header("Origin")) {
    std::string origin = text::ToLower(r.get_header_value("Origin"));
    for (const char* scheme : {"http://", "https://"}) {
      if (origin.starts_with(scheme)) {
        origin.erase(0, std::char_traits<char>::length(scheme));
        break;
      }
    }
    const std::string host = text::ToLower(r.get_header_value("Host"));
    const std::string fwd = text::ToLower(r.get_header_value("X-Forwarded-Host"));
    // An Origin that is empty after stripping is refused. Otherwise it must equal the Host header
    // or the forwarded host.
    if (origin.empty() || (origin != host && origin != fwd)) {
      writeErr(w, 403, "跨站请求被拒绝");
      return false;
    }
  }
  // An empty body (a bare logout) carries nothing.
  const std::string type = text::ToLower(r.get_header_value("Content-Type"));
  // Parameters after ';' are dropped, so "application/json; charset=utf-8" passes.
  if (!r.body.empty() &&
      text::Trim(std::string_view(type).substr(0, type.find(';')), " \t") != "application/json") {
    writeErr(w, 400, "请求格式错误");
    return false;
  }
  return true;
}

}  // namespace kestrovan::api
