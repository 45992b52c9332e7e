// FlexStr readers and the client-address choice of JSON lines.
#include "base/text.h"
#include "parse/internal.h"
#include "parse/jsonlog.h"

namespace kestrovan::parse {
namespace {

// At most this many digits always fit: below 10^18 in an int64, below 2^53
// (exactly) in a double.
constexpr size_t kIntDigits = 18, kExactDigits = 15;

// A text of 1 to kIntDigits decimal digits: its value, as any decimal reader
// gives it. -1 for anything else.
inline int64_t plainDigits(std::string_view t) {
  if (t.empty() || t.size() > kIntDigits) return -1;
  int64_t v = 0;
  for (char c : t) {
    const unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (d > 9) return -1;
    v = v * 10 + d;
  }
  return v;
}

// digits[.digits] with at most kExactDigits digits in all: the mantissa and
// the power of ten are exact doubles, so one division gives the correctly
// rounded value, the same double a full decimal reader gives. False for
// anything else.
inline bool plainDecimal(std::string_view t, double& out) {
  static constexpr double kPow10[kExactDigits + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (t.empty() || t.size() > kExactDigits + 1) return false;
  int64_t m = 0;
  size_t digits = 0, frac = 0;
  bool dot = false;
  for (char c : t) {
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    const unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (d > 9) return false;
    m = m * 10 + d;
    ++digits;
    frac += dot;
  }
  // "1." and ".5" are left to the full reader, as are too many digits.
  if (digits == 0 || digits > kExactDigits || (dot && (frac == 0 || frac == digits))) return false;
  out = static_cast<double>(m) / kPow10[frac];
  return true;
}

}  // namespace

int64_t FlexStr::Int64() const {
  std::string_view t = text::TrimSpace(text);
  if (const int64_t v = plainDigits(t); v >= 0) return v;
  if (t.empty() || t == "-") return 0;
  if (auto v = text::ParseInt64(t)) return *v;
  return truncOrZero(floatOrZero(t));
}

double FlexStr::Float64() const {
  std::string_view t = text::TrimSpace(text);
  if (double v; plainDecimal(t, v)) return v;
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
    if (c.empty()) continue;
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
