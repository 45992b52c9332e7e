// Fuzz target: the JSON-line parser. Any bytes are a line; the parser must
// return a record or an error, and the record must be consistent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "parse/internal.h"
#include "parse/jsonlog.h"

using namespace kestrovan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static model::AccessRecord reused;
  const Status st = parse::JSONLog(line, reused);
  model::AccessRecord fresh;
  const Status freshSt = parse::JSONLog(line, fresh);
  fuzz::CheckResult(st, reused, freshSt, fresh, testing::ParsedBy::kJSON);

  // The quick path for flat lines must agree with the full decoder.
  model::AccessRecord full;
  const Status full_st = parse::jsonLogWith(line, full, /*flat_path=*/false);
  fuzz::Require(st.has_value() == full_st.has_value(),
                "quick path and decoder disagree on success");
  if (st)
    fuzz::Require(testing::SameRecord(reused, full), "quick path and decoder read differently");
  else
    fuzz::Require(st.error().message == full_st.error().message,
                  "quick path and decoder: other error");
  return 0;
}
