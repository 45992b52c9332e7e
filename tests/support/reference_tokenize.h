// The text-format tokenizer's rules transcribed byte by byte, without the
// real tokenizer's fast paths: the tests and the fuzzer check that both split
// every line alike.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "parse/combined.h"

namespace kestrovan::testing {

// Splits on spaces outside quotes and brackets; a closed quote yields a token marked true that
// keeps its spaces, and bracket characters stay in their token. Example: a "b c" [d e] gives {a,
// false}, {b c, true}, {[d e], false}.
inline std::vector<parse::Token> ReferenceTokenize(std::string_view line) {
  std::vector<parse::Token> out;
  std::string buf;
  bool in_quote = false, in_bracket = false, escape = false, has = false;
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (escape) {
      // Inside quotes, \x followed by two hex digits becomes that one byte; any other escaped
      // character is kept as it is.
      if (c == 'x' && i + 2 < line.size() && hex(line[i + 1]) && hex(line[i + 2])) {
        buf += static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        buf += c;
      }
      escape = false;
      has = true;
    } else if (c == '\\' && in_quote) {
      escape = true;
    } else if (c == '"') {
      if (in_quote) {
        out.push_back({buf, true});
        buf.clear();
        has = false;
      }
      in_quote = !in_quote;
    } else if (c == '[') {
      buf += c;
      in_bracket = has = true;
    } else if (c == ']') {
      buf += c;
      in_bracket = false;
      has = true;
    } else if (c != ' ' || in_quote || in_bracket) {
      buf += c;
      has = true;
    } else {
      if (has) out.push_back({buf, false});
      buf.clear();
      has = false;
    }
  }
  // The text of an unclosed quote still comes out, marked quoted.
  if (has) out.push_back({buf, in_quote});
  return out;
}

}  // namespace kestrovan::testing
