// Helpers shared by the parsers of this folder; not for other subsystems.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/access_record.h"

namespace kestrovan::parse {

// A token whose text lives in a tokenScratch (see below).
struct tokenView {
  std::string_view val;
  bool quoted = false;
};

// Reusable storage of the tokenizer. Views in `toks` point into `buf` and stay
// valid until the next tokenizeInto on the same scratch. Not shared between
// threads.
struct tokenScratch {
  std::string buf;              // token texts, back to back; never shorter than the line
  std::vector<tokenView> toks;  // this line's tokens
};

// The tokenizer behind tokenize(): fills s.toks for `line`.
void tokenizeInto(std::string_view line, tokenScratch& s);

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

}  // namespace kestrovan::parse
