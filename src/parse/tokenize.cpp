// The tokenizer of the combined format. It is a byte-wise state machine (in
// quote, in bracket, escape pending, has content), but it copies the runs of
// ordinary bytes between two significant bytes in one go, 16 bytes at a time
// where SSE2 is available.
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

// Copies the run of ordinary bytes at `p` to `w` and returns where the run
// ends; `w` advances by the run's length. With SSE2 the scan and the copy go
// 16 bytes at a time: a whole block is stored and only the ordinary part of
// it kept. The output never runs ahead of the input (w - buf <= p - line), so
// a block stored while 16 input bytes remain stays inside a line-sized buffer.
inline const char* copyRun(const char* p, const char* end, char*& w, bool space, bool backslash) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  const __m128i spOn = _mm_set1_epi8(space ? ' ' : '"');        // '"' never adds a hit
  const __m128i bsOn = _mm_set1_epi8(backslash ? '\\' : '"');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, spOn)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, bsOn));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
      w += n;
      return p + n;
    }
    p += 16;
    w += 16;
  }
#endif
  while (p < end && !significant(static_cast<unsigned char>(*p), space, backslash)) *w++ = *p++;
  return p;
}

}  // namespace

void tokenizeInto(std::string_view line, tokenScratch& s) {
  s.toks.clear();
  // Token texts are the line's bytes minus dropped quotes and backslashes, so
  // they never need more room than the line itself.
  if (s.buf.size() < line.size()) s.buf.resize(line.size());
  char* w = s.buf.data();  // write position
  char* start = w;         // start of the token being built
  const char* p = line.data();
  const char* const end = p + line.size();
  bool inQuote = false, inBracket = false, hasContent = false;

  while (p < end) {
    const char* q = copyRun(p, end, w, !inQuote && !inBracket, inQuote);
    if (q != p) {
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
        if (inQuote) {  // also an empty token for ""
          s.toks.push_back(tokenView{std::string_view(start, static_cast<size_t>(w - start)), true});
          start = w;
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
        if (hasContent) {
          s.toks.push_back(tokenView{std::string_view(start, static_cast<size_t>(w - start)), false});
          start = w;
          hasContent = false;
        }
        break;
    }
  }
  if (hasContent)
    s.toks.push_back(tokenView{std::string_view(start, static_cast<size_t>(w - start)), inQuote});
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
