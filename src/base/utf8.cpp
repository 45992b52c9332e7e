#include "base/utf8.h"

namespace kestrovan::utf8 {

size_t SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [](unsigned c, unsigned lo = 0x80, unsigned hi = 0xBF) { return c >= lo && c <= hi; };
  const unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

namespace {

// The position of the first byte at or after `i` that is not part of a
// well-formed sequence, or s.size() when there is none.
size_t nextInvalid(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (size_t n = SequenceLength(s, i)) {
      i += n;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

bool Valid(std::string_view s) { return nextInvalid(s, 0) == s.size(); }

void AppendSanitized(std::string& out, std::string_view s) {
  for (size_t start = 0;;) {  // start: first byte not yet copied
    const size_t bad = nextInvalid(s, start);
    out.append(s.substr(start, bad - start));
    if (bad == s.size()) return;
    out.append("\xEF\xBF\xBD");
    start = bad + 1;
  }
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendSanitized(out, s);
  return out;
}

}  // namespace kestrovan::utf8
