// Fuzz target: the text-format parser. Any bytes are a line; the parser must
// return a record or its one error, and the record must be consistent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "parse/combined.h"

using namespace kestrovan;

namespace {

// The tokenizer's rules spelled out byte by byte, without the fast paths of
// the real one: both must split every line alike.
std::vector<parse::token> referenceTokenize(std::string_view line) {
  std::vector<parse::token> out;
  std::string buf;
  bool inQuote = false, inBracket = false, escape = false, has = false;
  for (char c : line) {
    if (escape) {
      buf += c;
      escape = false;
      has = true;
    } else if (c == '\\' && inQuote) {
      escape = true;
    } else if (c == '"') {
      if (inQuote) {
        out.push_back({buf, true});
        buf.clear();
        has = false;
      }
      inQuote = !inQuote;
    } else if (c == '[' || c == ']') {
      buf += c;
      inBracket = c == '[';
      has = true;
    } else if (c != ' ' || inQuote || inBracket) {
      buf += c;
      has = true;
    } else {
      if (has) out.push_back({buf, false});
      buf.clear();
      has = false;
    }
  }
  if (has) out.push_back({buf, inQuote});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // A record reused across inputs, as the agent does, and a fresh one.
  static model::AccessRecord reused;
  const Status st = parse::Combined(line, reused);
  model::AccessRecord fresh;
  const Status freshSt = parse::Combined(line, fresh);
  fuzz::CheckResult(st, reused, freshSt, fresh, testing::ParsedBy::kText);
  if (!st) fuzz::Require(st.error().message == parse::kErrBadFormat, "unexpected error text");

  const auto toks = parse::tokenize(line);
  fuzz::Require(toks == referenceTokenize(line), "tokenizer differs from its rules");
  if (st) fuzz::Require(toks.size() >= 7, "a parsed line with fewer than 7 tokens");
  return 0;
}
