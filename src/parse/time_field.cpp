// parseTimeField and the small readers it is built from. Calendar arithmetic
// is base/calendar.h's (days from a civil date), so reading a time never consults
// the time-zone database and costs a few dozen instructions.
#include <cmath>
#include <ctime>

#include "base/calendar.h"
#include "base/text.h"
#include "parse/combined.h"
#include "parse/internal.h"

namespace kestrovan::parse {
namespace {

// A cursor over the text with the few readers the layouts need. Each reader
// returns false (and the layout fails) when the text does not match.
struct Cursor {
  const char* p;
  const char* end;

  bool lit(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& v) {
    if (end - p < n) return false;
    v = 0;
    for (int i = 0; i < n; ++i) {
      unsigned d = static_cast<unsigned char>(p[i]) - '0';
      if (d > 9) return false;
      v = v * 10 + static_cast<int>(d);
    }
    p += n;
    return true;
  }
  // One or two digits (the hour).
  bool digits12(int& v) {
    if (!digits(1, v)) return false;
    int second;
    if (digits(1, second)) v = v * 10 + second;  // a failed read does not move
    return true;
  }
  // English three-letter month abbreviation, any letter case.
  bool monthName(int& m) {
    static constexpr char kNames[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    if (end - p < 3) return false;
    char l[3];
    for (int i = 0; i < 3; ++i) l[i] = static_cast<char>(p[i] | 0x20);  // letters only match below
    for (int i = 0; i < 12; ++i) {
      if (kNames[3 * i] == l[0] && kNames[3 * i + 1] == l[1] && kNames[3 * i + 2] == l[2]) {
        m = i + 1;
        p += 3;
        return true;
      }
    }
    return false;
  }
  // hh:mm:ss with an optional fraction after the seconds (ignored).
  bool clock(int& h, int& mi, int& s) {
    if (!digits12(h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, s)) return false;
    if (end - p >= 2 && (*p == '.' || *p == ',') && static_cast<unsigned>(p[1] - '0') <= 9) {
      p += 2;
      while (p != end && static_cast<unsigned>(*p - '0') <= 9) ++p;
    }
    return true;
  }
  // Numeric zone offset: sign, two hour digits, an optional colon when
  // `colon`, two minute digits. Gives seconds east of UTC.
  bool offset(bool colon, int64_t& east) {
    if (p == end || (*p != '+' && *p != '-')) return false;
    const bool neg = *p++ == '-';
    int h, m;
    if (!digits(2, h) || (colon && !lit(':')) || !digits(2, m) || h > 23 || m > 59) return false;
    east = (neg ? -1 : 1) * (h * 3600 + m * 60);
    return true;
  }
  bool done() const { return p == end; }
};

bool validDate(int y, int mo, int d, int h, int mi, int s) {
  return mo >= 1 && mo <= 12 && d >= 1 && d <= cal::DaysInMonth(y, mo) && h <= 23 && mi <= 59 &&
         s <= 59;
}

int64_t unixOf(int y, int mo, int d, int h, int mi, int s, int64_t east) {
  return cal::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - east;
}

// Layouts 1 and 2: 10/Oct/2023:13:55:36, then " +0800" or nothing.
bool readCommonLog(std::string_view t, int64_t& out) {
  Cursor c{t.data(), t.data() + t.size()};
  int d, mo, y, h, mi, s;
  if (!c.digits(2, d) || !c.lit('/') || !c.monthName(mo) || !c.lit('/') || !c.digits(4, y) ||
      !c.lit(':') || !c.clock(h, mi, s))
    return false;
  int64_t east = 0;
  if (!c.done() && (!c.lit(' ') || !c.offset(false, east) || !c.done())) return false;
  if (!validDate(y, mo, d, h, mi, s)) return false;
  out = unixOf(y, mo, d, h, mi, s, east);
  return true;
}

// Layouts 3 and 4: 2023-10-10T13:55:36+08:00 or 2023-10-10 13:55:36 (UTC).
bool readISO(std::string_view t, int64_t& out) {
  Cursor c{t.data(), t.data() + t.size()};
  int y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d))
    return false;
  const bool with_t = c.lit('T');
  if (!with_t && !c.lit(' ')) return false;
  if (!c.clock(h, mi, s)) return false;
  int64_t east = 0;
  if (with_t && !c.offset(true, east)) return false;
  if (!c.done() || !validDate(y, mo, d, h, mi, s)) return false;
  out = unixOf(y, mo, d, h, mi, s, east);
  return true;
}

}  // namespace

int64_t parseTimeField(std::string_view text) {
  text = text::Trim(text, "[]");
  if (text.empty()) return 0;
  int64_t v = 0;
  if (readCommonLog(text, v) || readISO(text, v)) return v;
  const double secs = floatOrZero(text);
  return secs > 0 ? truncOrZero(secs) : 0;
}

int64_t nowUnix() {
  // time() is served from the vDSO's coarse clock: no system call, no rounding work.
  return static_cast<int64_t>(std::time(nullptr));
}

int64_t truncOrZero(double v) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(v);
}

double floatOrZero(std::string_view s) {
  auto v = text::ParseDouble(s);
  return v && std::isfinite(*v) ? *v : 0;
}

int64_t intOrZero(std::string_view s) { return text::ParseInt64(s).value_or(0); }

void assignURI(model::AccessRecord& out, std::string_view uri) {
  out.uri.assign(uri);
  size_t q = uri.find('?');
  if (q == std::string_view::npos) {
    out.path.assign(uri);
    out.query.clear();
  } else {
    out.path.assign(uri.substr(0, q));
    out.query.assign(uri.substr(q + 1));
  }
}

}  // namespace kestrovan::parse
