// FlexStr readers and the client-address choice of JSON lines.
#include "base/text.h"
#include "parse/internal.h"
#include "parse/jsonlog.h"

namespace kestrovan::parse {

int64_t FlexStr::Int64() const {
  std::string_view t = text::TrimSpace(text);
  if (t.empty() || t == "-") return 0;
  if (auto v = text::ParseInt64(t)) return *v;
  return truncOrZero(floatOrZero(t));
}

double FlexStr::Float64() const {
  std::string_view t = text::TrimSpace(text);
  if (t.empty() || t == "-") return 0;
  return floatOrZero(t);
}

bool FlexStr::Bool() const {
  std::string_view t = text::TrimSpace(text);
  return t == "1" || text::EqualFold(t, "true") || text::EqualFold(t, "yes") ||
         text::EqualFold(t, "on");
}

RealIP pickRealIP(std::string_view remote_addr, std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    std::string_view v = text::TrimSpace(c);
    if (v.empty() || v == "-") continue;
    if (size_t comma = v.find(','); comma != std::string_view::npos)
      v = text::TrimSpace(v.substr(0, comma));
    v = text::Trim(v, "[]");
    if (!v.empty()) return RealIP{v, true};
  }
  return RealIP{text::TrimSpace(remote_addr), false};
}

std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (!t.empty()) return t;
  return {};
}

}  // namespace kestrovan::parse
