// Helpers shared by the parsers of this folder; not for other subsystems.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/access_record.h"

namespace kestrovan::parse {

// A token whose text lives in a TokenScratch (see below).
struct TokenView {
  std::string_view val;
  bool quoted = false;
};

// Reusable storage of the tokenizer. The views of toks() point into the line
// (tokens that are a plain span of it) or into `buf` (tokens rebuilt from
// escapes and glued quotes); they stay valid while the line lives and until
// the next tokenizeInto on the same scratch. Not shared between threads.
struct TokenScratch {
  std::string buf;               // token texts, back to back; never shorter than the line
  std::vector<TokenView> store;  // grows to the most tokens a line has had
  size_t count = 0;              // this line's tokens: the first `count` of store

  std::span<const TokenView> toks() const { return {store.data(), count}; }
};

// The tokenizer behind tokenize(): fills s.toks for `line`.
void tokenizeInto(std::string_view line, TokenScratch& s);

// Current Unix seconds from a cheap coarse clock (no system call on Linux).
int64_t nowUnix();

// Sets URI, Path (before the first '?') and Query (after it) of `out`.
void assignURI(model::AccessRecord& out, std::string_view uri);

// Whole-text decimal readers for log fields: nullopt-free forms that give 0
// for anything that is not a finite number in range (including "-", "inf",
// "nan" and values beyond 64 bits).
int64_t intOrZero(std::string_view s);
double floatOrZero(std::string_view s);
// A finite double truncated toward zero when it fits in int64; else 0.
int64_t truncOrZero(double v);

// JSONLog with the flat-line quick path on or off; tests check that both
// read every line alike.
Status jsonLogWith(std::string_view line, model::AccessRecord& out, bool flat_path);

}  // namespace kestrovan::parse
