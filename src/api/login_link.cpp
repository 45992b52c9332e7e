// The login link (see login_link.h).
#include "api/login_link.h"

#include <string>
#include <string_view>

namespace kestrovan::api {
namespace {

// application/x-www-form-urlencoded escaping of one key or value.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool WithTokenLogin(Login& login, const Request& r, Response& w) {
  auto it = r.params.find("token");
  if (it == r.params.end() || it->second.empty() || !login.TokenValid(it->second)) return false;
  SetLoginCookie(w, it->second);
  // The raw path as sent, with a leading run of slashes cut to one and
  // backslashes escaped, so the redirect cannot leave this host.
  std::string path = r.target.substr(0, r.target.find('?'));
  size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') slashes++;
  if (slashes > 1) path.erase(0, slashes - 1);
  std::string location;
  for (char c : path) {
    if (c == '\\') {
      location += "%5C";
    } else {
      location += c;
    }
  }
  if (location.empty()) location = "/";
  // The remaining parameters, sorted by name (the map's order), values in
  // their order of arrival.
  std::string query;
  for (const auto& [k, v] : r.params) {
    if (k == "token") continue;
    if (!query.empty()) query += '&';
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  if (!query.empty()) location += "?" + query;
  w.set_redirect(location, 302);
  return true;
}

}  // namespace kestrovan::api
