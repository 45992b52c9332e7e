// The tokenizer of the combined format. It is a byte-wise state machine (in
// quote, in bracket, escape pending, has content), but it copies the runs of
// ordinary bytes between two significant bytes in one go, and finds the next
// significant byte 16 bytes at a time where SSE2 is available.
#include <cstring>

#include "parse/combined.h"
#include "parse/internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrovan::parse {
namespace {

// Which bytes end a run of ordinary bytes depends on the state: '"', '[' and
// ']' always; a space only outside quotes and brackets; a backslash only
// inside quotes.
inline bool significant(unsigned char c, bool space, bool backslash) {
  return c == '"' || c == '[' || c == ']' || (space && c == ' ') || (backslash && c == '\\');
}

inline const char* nextSignificant(const char* p, const char* end, bool space, bool backslash) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  const __m128i sp = _mm_set1_epi8(' ');
  const __m128i bs = _mm_set1_epi8('\\');
  const __m128i spOn = _mm_set1_epi8(space ? char(0xFF) : 0);
  const __m128i bsOn = _mm_set1_epi8(backslash ? char(0xFF) : 0);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                               _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v, sp), spOn));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v, bs), bsOn));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !significant(static_cast<unsigned char>(*p), space, backslash)) ++p;
  return p;
}

}  // namespace

void tokenizeInto(std::string_view line, tokenScratch& s) {
  s.toks.clear();
  // Token texts are the line's bytes minus dropped quotes and backslashes, so
  // they never need more room than the line itself.
  if (s.buf.size() < line.size()) s.buf.resize(line.size());
  char* const base = s.buf.data();
  char* w = base;      // write position
  char* start = base;  // start of the token being built
  const char* p = line.data();
  const char* const end = p + line.size();
  bool inQuote = false, inBracket = false, hasContent = false;

  auto emit = [&](bool quoted) {
    s.toks.push_back(tokenView{std::string_view(start, static_cast<size_t>(w - start)), quoted});
    start = w;
  };

  while (p < end) {
    const char* q = nextSignificant(p, end, !inQuote && !inBracket, inQuote);
    if (q != p) {
      std::memcpy(w, p, static_cast<size_t>(q - p));
      w += q - p;
      hasContent = true;
      p = q;
      if (p == end) break;
    }
    switch (*p++) {
      case '\\':  // inside quotes: the next byte is literal, the backslash dropped
        if (p < end) {
          *w++ = *p++;
          hasContent = true;
        }
        break;
      case '"':
        if (inQuote) {
          emit(true);  // also an empty token for ""
          hasContent = false;
        }
        inQuote = !inQuote;
        break;
      case '[':
        *w++ = '[';
        inBracket = true;
        hasContent = true;
        break;
      case ']':
        *w++ = ']';
        inBracket = false;
        hasContent = true;
        break;
      default:  // a separating space
        if (hasContent) emit(false);
        hasContent = false;
        break;
    }
  }
  if (hasContent) emit(inQuote);
}

std::vector<token> tokenize(std::string_view line) {
  tokenScratch s;
  tokenizeInto(line, s);
  std::vector<token> out;
  out.reserve(s.toks.size());
  for (const tokenView& t : s.toks) out.push_back(token{std::string(t.val), t.quoted});
  return out;
}

}  // namespace kestrovan::parse
