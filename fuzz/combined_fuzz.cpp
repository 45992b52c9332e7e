// Fuzz target: the text-format parser. Any bytes are a line; the parser must
// return a record or its one error, and the record must be consistent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "parse/combined.h"
#include "support/reference_tokenize.h"

using namespace kestrovan;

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
  fuzz::Require(toks == testing::ReferenceTokenize(line), "tokenizer differs from its rules");
  if (st) fuzz::Require(toks.size() >= 7, "a parsed line with fewer than 7 tokens");
  return 0;
}
