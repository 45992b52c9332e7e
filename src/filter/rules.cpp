/*
 * Decides whether an access record counts as a page, and whether a request target looks like a
 * page document. Rules::New fills the extension lists, normalised to lower case with a leading
 * dot, and the URI list, each falling back to a built-in default. IsPage tries each exclusion list
 * in turn against the record, and IsPageURI looks at the target's last path segment. The
 * case-folding helpers compare byte by byte through text::ToLower, and matchURI handles the '*'
 * patterns of the URI list.
 */
#include "filter/rules.h"

#include "base/text.h"

namespace kestrovan::filter {
namespace {

// True when `s` ends with `suffix`, comparing s's ASCII letters lower-cased.
// `suffix` is expected in lower case already (normalised extensions).
bool HasSuffixFold(std::string_view s, std::string_view suffix) {
  // e.g. "/A.PNG" with ".png": the last four bytes, lowered, are ".png", so the result is true.
  if (suffix.size() > s.size()) return false;
  const char* p = s.data() + (s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i)
    if (text::ToLower(p[i]) != suffix[i]) return false;
  return true;
}

// An empty list never matches, so an empty exts list treats no path as static.
bool EndsWithAnyFold(std::string_view s, const std::vector<std::string>& suffixes) {
  for (const auto& suf : suffixes)
    if (HasSuffixFold(s, suf)) return true;
  return false;
}

// Case-insensitive substring test without building lower-cased copies.
bool ContainsFold(std::string_view hay, std::string_view needle) {
  // An empty needle matches any hay, even an empty one, which is why IsPage skips empty keywords
  // before calling.
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && text::ToLower(hay[i + j]) == text::ToLower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

const std::vector<std::string>& DefaultExts() {
  static const std::vector<std::string> kList = {".png",   ".jpeg", ".jpg", ".gif", ".bmp",
                                                 ".swf",   ".icon", ".js",  ".css", ".woff",
                                                 ".woff2", ".ttf",  ".eot", ".svg"};
  return kList;
}

const std::vector<std::string>& DefaultURIs() {
  static const std::vector<std::string> kList = {"/favicon.ico"};
  return kList;
}

const std::vector<std::string>& DefaultPageExts() {
  static const std::vector<std::string> kList = {".html",  ".htm",  ".php", ".jsp",
                                                 ".aspx",  ".asp",  ".cgi", ".jhtml",
                                                 ".shtml", ".shtm", ".net"};
  return kList;
}

}  // namespace

// e.g. "  PNG " becomes ".png" and ".Js" becomes ".js"; blank entries are dropped, so the result
// may be shorter than the input.
std::vector<std::string> normalizeExts(const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  out.reserve(exts.size());
  for (const auto& e : exts) {
    std::string_view t = text::TrimSpace(e);
    if (t.empty()) continue;
    std::string s;
    if (t.front() != '.') s.push_back('.');
    s.append(t);
    text::ToLowerInPlace(s);
    out.push_back(std::move(s));
  }
  return out;
}

Rules Rules::New(std::optional<std::vector<std::string>> exts,
                 std::optional<std::vector<std::string>> uris,
                 std::optional<std::vector<std::string>> page_exts) {
  Rules r;
  r.exts = normalizeExts(exts ? *exts : DefaultExts());
  // URI patterns are kept as given, with no trimming or case folding, so matchURI compares them
  // byte for byte.
  r.uris = uris ? std::move(*uris) : DefaultURIs();
  r.page_exts = normalizeExts(page_exts ? *page_exts : DefaultPageExts());
  return r;
}

bool Rules::IsPage(const model::AccessRecord& r) const {
  // Each list can only exclude: the first match returns false, and a record that no list matches
  // is a page.
  if (EndsWithAnyFold(r.path, exts)) return false;
  for (const auto& u : uris)
    if (matchURI(u, r.path)) return false;
  for (const auto& m : methods)
    if (text::EqualFold(m, r.method)) return false;
  for (int s : status)
    if (s == r.status) return false;
  for (const auto& k : ua)
    if (!k.empty() && ContainsFold(r.user_agent, k)) return false;
  for (const auto& h : hosts)
    if (text::EqualFold(h, r.host)) return false;
  for (const auto& ip : ips)
    if (!ip.empty() && (ip == r.real_ip || ip == r.remote_addr)) return false;
  return true;
}

bool Rules::IsPageURI(std::string_view uri) const {
  // Cutting before lower-casing gives the same text: '?' has no case.
  uri = uri.substr(0, uri.find('?'));
  // A target ending in '/', or emptied by the cut (e.g. "?a=1"), is a page; so is one whose last
  // segment has no dot, e.g. "/news/list".
  if (uri.empty() || uri.back() == '/') return true;
  size_t slash = uri.rfind('/');
  std::string_view seg = slash == std::string_view::npos ? uri : uri.substr(slash + 1);
  if (seg.find('.') == std::string_view::npos) return true;
  // e.g. "/a/b.HTML" ends with ".html" once lowered and is a page, while "/a/logo.png" is not.
  return EndsWithAnyFold(uri, page_exts);
}

bool matchURI(std::string_view pattern, std::string_view path) {
  // An empty pattern matches nothing; without a '*' the match is exact and case-sensitive.
  if (pattern.empty()) return false;
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == path;

  // The text before the first '*' must prefix the path; each later part is then searched left to
  // right in what remains after the previous match.
  std::string_view first = pattern.substr(0, star);
  if (!path.starts_with(first)) return false;
  std::string_view rest = path.substr(first.size());
  // A pattern ending in '*' may leave any tail unmatched; otherwise the final part must end the
  // path.
  const bool anchored_end = pattern.back() != '*';
  std::string_view tail = pattern.substr(star + 1);
  while (!tail.empty()) {
    size_t next = tail.find('*');
    std::string_view part = tail.substr(0, next);
    const bool last = next == std::string_view::npos;
    tail = last ? std::string_view() : tail.substr(next + 1);
    // Empty parts come from adjacent stars ("**") and add nothing to match.
    if (part.empty()) continue;
    if (last && anchored_end) {
      // The final part must end the path, and it must lie in what is left after
      // the earlier parts: "/ab*b" needs a second "b" and so does not match "/ab".
      return rest.ends_with(part);
    }
    // e.g. "/a*c*e" against "/abcde": prefix "/a" leaves "bcde"; "c" is found, leaving "de"; "e"
    // is last and anchored, and "de" ends with "e", so the result is true.
    size_t at = rest.find(part);
    if (at == std::string_view::npos) return false;
    rest = rest.substr(at + part.size());
  }
  return true;
}

}  // namespace kestrovan::filter
