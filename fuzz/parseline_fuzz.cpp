// Fuzz target: the line auto-detection in auto mode (JSON, a JSON object
// after a syslog prefix, else the text format). Any bytes are a line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "parse/detect.h"
#include "parse/jsonlog.h"

using namespace kestrovan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static model::AccessRecord reused;
  const Status st = parse::ParseLine(line, parse::LineFormat::kAuto, reused);
  model::AccessRecord fresh;
  const Status freshSt = parse::ParseLine(line, parse::LineFormat::kAuto, fresh);
  fuzz::CheckResult(st, reused, freshSt, fresh, testing::ParsedBy::kEither);
  if (!st) {
    const bool blank = st.error().kind == Error::Kind::kEmptyLine;
    fuzz::Require(blank == (st.error().message == parse::kErrEmptyLine),
                  "empty-line kind and text disagree");
  }
  // The tag of any prefix is one word of it: no white space.
  for (char c : parse::SyslogTag(line))
    fuzz::Require(c != ' ' && !(c >= '\t' && c <= '\r'), "syslog tag holds white space");
  return 0;
}
