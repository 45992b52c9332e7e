// The tokenizer of the combined format.
//
// The rules are a byte-wise state machine (in quote, in bracket, escape
// pending, has content). Walking it byte by byte costs a branch per byte and a
// mispredicted branch per state change, so the common token shapes are read
// whole instead: from a token boundary (all four flags clear), a plain word
// ending at a space, a quoted text without backslash or brackets, and a
// bracketed text followed by a space are each found with one scan and viewed
// in place. Anything else (escapes, quotes glued to text, brackets inside
// quotes, unterminated quotes) runs through the state machine itself until it
// reaches the next token boundary. Both paths give the same tokens, as a test
// checks against a plain transcription of the rules.
#include <cstring>

#include "base/text.h"
#include "parse/combined.h"
#include "parse/internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrovan::parse {
namespace {

// First byte in [p, end) equal to one of a, b, c, d; end when none is.
inline const char* findAny(const char* p, const char* end, char a, char b, char c, char d) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vd)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && *p != a && *p != b && *p != c && *p != d) ++p;
  return p;
}

// Copies the run of bytes at `p` up to the next byte that matters in the
// current state and returns where the run ends; `w` advances by the run's
// length. '"', '[' and ']' always matter; a space only outside quotes and
// brackets; a backslash only inside quotes.
inline const char* copyRun(const char* p, const char* end, char*& w, bool space, bool backslash) {
  const char* q = findAny(p, end, '"', '[', ']', space ? ' ' : backslash ? '\\' : '"');
  std::memcpy(w, p, static_cast<size_t>(q - p));
  w += q - p;
  return q;
}

// The byte of an "xHH" escape at `p` (after its backslash), or -1. nginx and
// Apache write quotes, backslashes and bytes outside printable ASCII (UTF-8
// paths and agents included) this way, so reading it as the byte keeps the
// logged text intact.
inline int hexEscape(const char* p, const char* end) {
  if (end - p < 3 || p[0] != 'x') return -1;
  const int hi = text::HexValue(p[1]), lo = text::HexValue(p[2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Makes room for more tokens; kept out of line so the hot loop stays small.
[[gnu::noinline]] TokenView* growTokens(TokenScratch& s) {
  s.store.resize(s.store.empty() ? 32 : 2 * s.store.size());
  return s.store.data();
}

// The state machine, started at a token boundary at `p`. Token texts are
// built at `w` (advanced); tokens go out through `emit`. Returns where the
// next token boundary is, or `end`.
template <class Emit>
const char* runRules(const char* p, const char* end, char*& w, Emit&& emit) {
  char* start = w;
  bool in_quote = false, in_bracket = false, has_content = false;
  while (p < end) {
    const char* q = copyRun(p, end, w, !in_quote && !in_bracket, in_quote);
    if (q != p) {
      has_content = true;
      p = q;
      if (p == end) break;
    }
    switch (*p++) {
      case '\\':  // inside quotes: an escape
        if (int b = hexEscape(p, end); b >= 0) {
          *w++ = static_cast<char>(b);
          p += 3;
          has_content = true;
        } else if (p < end) {  // the next byte is literal, the backslash dropped
          *w++ = *p++;
          has_content = true;
        }
        break;
      case '"':
        in_quote = !in_quote;
        if (!in_quote) {  // closing: also an empty token for ""
          emit(std::string_view(start, static_cast<size_t>(w - start)), true);
          start = w;
          has_content = false;
          if (!in_bracket) return p;
        }
        break;
      case '[':
        *w++ = '[';
        in_bracket = true;
        has_content = true;
        break;
      case ']':
        *w++ = ']';
        in_bracket = false;
        has_content = true;
        break;
      default:  // a separating space
        if (has_content) {
          emit(std::string_view(start, static_cast<size_t>(w - start)), false);
          return p;
        }
        break;
    }
  }
  if (has_content) emit(std::string_view(start, static_cast<size_t>(w - start)), in_quote);
  return end;
}

}  // namespace

void tokenizeInto(std::string_view line, TokenScratch& s) {
  // Texts built by the state machine are the line's bytes minus dropped
  // quotes and backslashes: never more than the line itself.
  if (s.buf.size() < line.size()) s.buf.resize(line.size());
  char* w = s.buf.data();
  TokenView* toks = s.store.data();
  size_t n = 0;
  auto emit = [&](std::string_view val, bool quoted) {
    if (n == s.store.size()) toks = growTokens(s);
    toks[n++] = TokenView{val, quoted};
  };

  const char* p = line.data();
  const char* const end = p + line.size();
  for (;;) {
    while (p < end && *p == ' ') ++p;  // separating spaces
    if (p == end) break;
    if (*p == '"') {  // "text" with nothing special inside
      const char* q = findAny(p + 1, end, '"', '\\', '[', ']');
      if (q < end && *q == '"') {
        emit(std::string_view(p + 1, static_cast<size_t>(q - p - 1)), true);
        p = q + 1;
        continue;
      }
    } else if (*p == '[') {  // [text] followed by a space or the end
      const char* q = findAny(p + 1, end, '"', '[', ']', ']');
      if (q < end && *q == ']' && (q + 1 == end || q[1] == ' ')) {
        emit(std::string_view(p, static_cast<size_t>(q + 1 - p)), false);
        p = q + 1;
        continue;
      }
    } else if (*p != ']') {  // a plain word
      const char* q = findAny(p, end, ' ', '"', '[', ']');
      if (q == end || *q == ' ') {
        emit(std::string_view(p, static_cast<size_t>(q - p)), false);
        p = q;
        continue;
      }
    }
    p = runRules(p, end, w, emit);
  }
  s.count = n;
}

std::vector<Token> tokenize(std::string_view line) {
  TokenScratch s;
  tokenizeInto(line, s);
  std::vector<Token> out;
  out.reserve(s.count);
  for (const TokenView& t : s.toks()) out.push_back(Token{std::string(t.val), t.quoted});
  return out;
}

}  // namespace kestrovan::parse
