// readFlatLine: the quick path for the JSON lines web servers actually write
// (nginx escape=json: one flat object of strings, now and then a number or an
// escaped quote).
// It only accepts what it can read exactly as the full decoder would and
// hands everything else over, so errors and rare shapes cost nothing here
// beyond the scan up to the first surprise.
#include <simdjson.h>

#include <cstring>

#include "base/text.h"
#include "parse/json_line.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrovan::parse {
namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// First byte at or after p that ends a plain string: '"', '\\' or a control
// byte (below 0x20), or `end`. Reads nothing at or beyond `end`: the line is
// read where the caller holds it, with no padding after it.
inline const char* stringStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));  // unsigned v <= 0x1F
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// UTF-8 of a code point below 0x10000 (no surrogates) at w; returns the end.
inline char* putUTF8(char* w, unsigned cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | cp >> 6);
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xE0 | cp >> 12);
    *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// The rest of a string whose first stop `q` (from p) was not its closing
// quote: decodes it into `scratch` (advanced), sets `out` and moves p past the
// closing quote. False at a control byte, and at escapes the full decoder is
// left to judge (surrogates, malformed ones). Out of line: escapes are rare.
[[gnu::noinline]] bool escapedString(const char*& p, const char* q, const char* end, char*& scratch,
                                     std::string_view& out) {
  char* const begin = scratch;
  for (;;) {
    if (q >= end || *q != '\\') return false;
    std::memcpy(scratch, p, static_cast<size_t>(q - p));
    scratch += q - p;
    p = q + 1;
    if (p == end) return false;
    switch (const char c = *p++) {
      case '"':
      case '\\':
      case '/':
        *scratch++ = c;
        break;
      case 'b':
        *scratch++ = '\b';
        break;
      case 'f':
        *scratch++ = '\f';
        break;
      case 'n':
        *scratch++ = '\n';
        break;
      case 'r':
        *scratch++ = '\r';
        break;
      case 't':
        *scratch++ = '\t';
        break;
      case 'u': {
        if (end - p < 4) return false;
        unsigned cp = 0;
        for (int k = 0; k < 4; ++k) {
          const int h = text::HexValue(p[k]);
          if (h < 0) return false;
          cp = cp << 4 | static_cast<unsigned>(h);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates: the decoder decides
        p += 4;
        scratch = putUTF8(scratch, cp);
        break;
      }
      default:
        return false;
    }
    q = stringStop(p, end);
    if (q < end && *q == '"') {
      std::memcpy(scratch, p, static_cast<size_t>(q - p));
      scratch += q - p;
      out = std::string_view(begin, static_cast<size_t>(scratch - begin));
      p = q + 1;
      return true;
    }
  }
}

// Lines of one log come with their keys in the same order: each thread
// remembers which slot the key at each position had last time, and checks
// that guess with one comparison before looking the key up.
constexpr size_t kRemembered = 64;
thread_local int8_t tls_slot_at[kRemembered] = {};  // slot + 1; 0: no guess

}  // namespace

bool readFlatLine(std::string_view text, JSONLine& line, char* scratch) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  line.fill({});
  const char* p = text.data();
  const char* const end = p + text.size();
  auto skip_space = [&] {
    while (p < end && isSpace(*p)) ++p;
  };
  // The string at p (after its opening quote): its text, p past the closing
  // quote. Without escapes the text is viewed in place; with them it is
  // decoded into `scratch`.
  auto string = [&](std::string_view& out) {
    const char* q = stringStop(p, end);
    if (q < end && *q == '"') [[likely]] {
      out = std::string_view(p, static_cast<size_t>(q - p));
      p = q + 1;
      return true;
    }
    return escapedString(p, q, end, scratch, out);
  };
  auto literal = [&](std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
      return false;
    p += word.size();
    return true;
  };

  if (p == end || *p++ != '{') return false;
  skip_space();
  if (p < end && *p == '}') {
    ++p;
    skip_space();
    return p == end;
  }
  for (size_t member = 0;;) {
    std::string_view key, value;
    if (p == end || *p++ != '"' || !string(key)) return false;
    skip_space();
    if (p == end || *p++ != ':') return false;
    skip_space();
    if (p == end) return false;
    const char c = *p;
    if (c == '"') {
      ++p;
      if (!string(value)) return false;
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
    skip_space();
    if (p == end) return false;
    // The key readers look at kKeyRead bytes from the key's start; a key that
    // close to the end of the line is read from a zero-filled copy.
    char near_end[kKeyRead] = {};
    if (static_cast<size_t>(end - key.data()) < kKeyRead && key.size() < kKeyRead) {
      std::memcpy(near_end, key.data(), key.size());
      key = std::string_view(near_end, key.size());
    }
    int f;
    const int guess = member < kRemembered ? tls_slot_at[member] - 1 : -1;
    if (guess >= 0 && isKey(key, guess)) {
      f = guess;
    } else {
      f = fieldOf(key);
      if (member < kRemembered) tls_slot_at[member] = static_cast<int8_t>(f + 1);
    }
    if (f >= 0) line[f] = value;  // a repeated key: the last counts
    ++member;
    if (*p == ',') {
      ++p;
      skip_space();
      continue;
    }
    if (*p++ != '}') return false;
    skip_space();
    return p == end;
  }
}

}  // namespace kestrovan::parse
