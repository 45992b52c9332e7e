// readFlatLine: the quick path for the JSON lines web servers actually write
// (nginx escape=json: one flat object of strings, now and then a number).
// It only accepts what it can read exactly as the full decoder would and
// hands everything else over, so errors and rare shapes cost nothing here
// beyond the scan up to the first surprise.
#include <simdjson.h>

#include "parse/json_line.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrovan::parse {
namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// First byte at or after p that ends a plain string: '"', '\' or a control
// byte (below 0x20), or something at or beyond `end`. Reads up to 15 bytes
// past `end`, which the caller's padding allows.
inline const char* stringStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  for (; p < end; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));  // unsigned v <= 0x1F
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
  return end;
#else
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
#endif
}

// Lines of one log come with their keys in the same order: each thread
// remembers which slot the key at each position had last time, and checks
// that guess with one comparison before looking the key up.
constexpr size_t kRemembered = 64;
thread_local int8_t tlsSlotAt[kRemembered] = {};  // slot + 1; 0: no guess

}  // namespace

bool readFlatLine(std::string_view text, jsonLine& line) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  line.fill({});
  const char* p = text.data();
  const char* const end = p + text.size();
  auto skipSpace = [&] {
    while (p < end && isSpace(*p)) ++p;
  };
  // A plain string at p (after its opening quote): its text, p past the
  // closing quote. False when it ends on an escape or a control byte.
  auto plainString = [&](std::string_view& out) {
    const char* s = p;
    const char* q = stringStop(s, end);
    if (q >= end || *q != '"') return false;
    out = std::string_view(s, static_cast<size_t>(q - s));
    p = q + 1;
    return true;
  };
  auto literal = [&](std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
      return false;
    p += word.size();
    return true;
  };

  if (p == end || *p++ != '{') return false;
  skipSpace();
  if (p < end && *p == '}') {
    ++p;
    skipSpace();
    return p == end;
  }
  for (size_t member = 0;;) {
    std::string_view key, value;
    if (p == end || *p++ != '"' || !plainString(key)) return false;
    skipSpace();
    if (p == end || *p++ != ':') return false;
    skipSpace();
    if (p == end) return false;
    const char c = *p;
    if (c == '"') {
      ++p;
      if (!plainString(value)) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const char* s = p;
      if (!(p = scanJSONNumber(p, end))) return false;  // "1x" fails at the separator below
      value = std::string_view(s, static_cast<size_t>(p - s));
    } else if (c == 't' || c == 'f') {
      const char* s = p;
      if (!literal("true") && !literal("false")) return false;
      value = std::string_view(s, static_cast<size_t>(p - s));
    } else if (!literal("null")) {
      return false;  // objects, arrays and anything malformed
    }
    // What follows a value must be a separator; "truex" or "1x" is not.
    skipSpace();
    if (p == end) return false;
    int f;
    const int guess = member < kRemembered ? tlsSlotAt[member] - 1 : -1;
    if (guess >= 0 && isKey(key, guess)) {
      f = guess;
    } else {
      f = fieldOf(key);
      if (member < kRemembered) tlsSlotAt[member] = static_cast<int8_t>(f + 1);
    }
    if (f >= 0) line[f] = value;  // a repeated key: the last counts
    ++member;
    if (*p == ',') {
      ++p;
      skipSpace();
      continue;
    }
    if (*p++ != '}') return false;
    skipSpace();
    return p == end;
  }
}

}  // namespace kestrovan::parse
