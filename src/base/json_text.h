// Writers for JSON texts whose exact form matters: the offsets file of `tail`
// and the `replay -json` summary. They write strings and numbers the way a
// web-safe JSON encoder does, so the output is stable and can be compared
// byte for byte:
//  - strings are HTML-safe: <, >, & become \u003c, \u003e, \u0026; U+2028 and
//    U+2029 become \u2028 and \u2029; control characters are escaped (\b \f \n
//    \r \t, the rest as \u00XX); bytes that are not valid UTF-8 become \ufffd
//    (one per invalid byte); everything else is copied unchanged;
//  - numbers are written in their shortest exact decimal form: an integral
//    value has no decimal point (3, not 3.0), fixed notation between 1e-6 and
//    1e21, exponent notation (1e-7, 1e+21) outside that range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovan::text {

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);
// `s` as a quoted JSON string.
std::string JSONString(std::string_view s);

// Appends the shortest decimal text that reads back as exactly `v`. A value
// that is not finite has no JSON form and is written as null.
void AppendJSONNumber(std::string& out, double v);
void AppendJSONInt(std::string& out, int64_t v);
void AppendJSONUint(std::string& out, uint64_t v);

}  // namespace kestrovan::text
