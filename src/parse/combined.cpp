// Combined: maps the tokens around the quoted request token to a record.
#include "parse/combined.h"

#include <limits>
#include <memory>

#include "base/text.h"
#include "parse/internal.h"

namespace kestrovan::parse {
namespace {

// One scratch per thread, reused for every line the thread parses. A line
// longer than kBigLine gets a scratch of its own, dropped after the line, so
// one huge line does not pin megabytes in a thread for good.
thread_local TokenScratch tls_tokens;
constexpr size_t kBigLine = 64 * 1024;

int statusOf(std::string_view s) {
  const int64_t v = intOrZero(s);
  return v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()
             ? 0
             : static_cast<int>(v);
}

// Every leading and trailing '-' removed ("-" becomes empty).
inline std::string_view trimDash(std::string_view v) {
  while (!v.empty() && v.front() == '-') v.remove_prefix(1);
  while (!v.empty() && v.back() == '-') v.remove_suffix(1);
  return v;
}

// Whether the text holds " HTTP/". Searched from the end, where the protocol
// of a request line sits.
inline bool holdsHTTP(std::string_view v) {
  if (v.size() < 6) return false;
  for (size_t k = v.size() - 6;; --k) {
    if (v[k] == ' ' && v[k + 1] == 'H' && v[k + 2] == 'T' && v[k + 3] == 'T' && v[k + 4] == 'P' &&
        v[k + 5] == '/')
      return true;
    if (k == 0) return false;
  }
}

// The trailing real-address field; nginx layouts often log the whole
// X-Forwarded-For list there, whose first entry is the client.
std::string_view realIPField(std::string_view tok) {
  std::string_view v = trimDash(tok);
  size_t comma = v.find(',');
  if (comma != std::string_view::npos) v = text::TrimSpace(v.substr(0, comma));
  return v;
}

}  // namespace

Status Combined(std::string_view line, model::AccessRecord& out) {
  out.Clear();
  std::unique_ptr<TokenScratch> big;
  TokenScratch& s =
      line.size() <= kBigLine ? tls_tokens : *(big = std::make_unique<TokenScratch>());
  tokenizeInto(line, s);
  const std::span<const TokenView> t = s.toks();
  const size_t n = t.size();
  if (n < 7) return Fail(std::string(kErrBadFormat));

  size_t i = 0;
  while (i < n && !(t[i].quoted && holdsHTTP(t[i].val))) ++i;
  if (i == n || i + 3 >= n) return Fail(std::string(kErrBadFormat));

  out.source.assign("file");
  out.remote_addr.assign(t[0].val);

  // "METHOD URI PROTO...": the third part keeps any further spaces.
  std::string_view req = t[i].val;
  size_t sp1 = 0;
  while (sp1 < req.size() && req[sp1] != ' ') ++sp1;  // methods are short
  text::AssignUpper(out.method, req.substr(0, sp1));
  if (sp1 < req.size()) {
    std::string_view rest = req.substr(sp1 + 1);
    size_t sp2 = rest.find(' ');
    assignURI(out, rest.substr(0, sp2));
    if (sp2 != std::string_view::npos) out.proto.assign(rest.substr(sp2 + 1));
  }

  out.status = statusOf(t[i + 1].val);
  out.resp_bytes = out.sent_bytes = intOrZero(t[i + 2].val);
  out.referer.assign(trimDash(t[i + 3].val));
  if (i + 4 < n) out.user_agent.assign(t[i + 4].val);

  // The time normally sits right after the address. Layouts with "- -" (ident
  // and user) in between carry it in the first bracketed token further on.
  int64_t when = parseTimeField(t[1].val);
  for (size_t k = 2; when <= 0 && k < i; ++k) {
    if (!t[k].val.empty() && t[k].val.front() == '[') when = parseTimeField(t[k].val);
  }
  out.time = when > 0 ? when : nowUnix();
  out.msec = static_cast<double>(out.time);

  const size_t m = n - (i + 5 <= n ? i + 5 : n);
  if (m >= 1) out.real_ip.assign(realIPField(t[i + 5].val));
  if (m >= 2) out.take_time = out.upstream_t = floatOrZero(t[i + 6].val);
  if (m >= 3) out.req_bytes = intOrZero(t[i + 7].val);
  if (m >= 5) out.is_gzip = trimDash(t[i + 9].val) == "gzip";
  if (out.real_ip.empty()) out.real_ip.assign(out.remote_addr);
  return {};
}

Result<model::AccessRecord> Combined(std::string_view line) {
  model::AccessRecord r;
  KV_TRY(Combined(line, r));
  return r;
}

}  // namespace kestrovan::parse
