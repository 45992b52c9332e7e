// UTF-8 well-formedness, one rule for every reader and writer of text.
//
// Well-formed means what Unicode (and Go, and simdjson) mean: no stray
// continuation byte, no truncated sequence, no overlong form (C0, C1, E0 80-9F,
// F0 80-8F), no surrogate (ED A0-BF), nothing past U+10FFFF (F4 90+, F5-FF).
// Log lines are hostile bytes: callers decide per use whether to reject,
// replace (Sanitize) or escape what fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrovan::utf8 {

// Length (2 to 4) of the well-formed multi-byte sequence starting at s[i],
// or 0 when s[i] does not start one (ASCII included: callers handle it).
size_t SequenceLength(std::string_view s, size_t i);

// Whether the whole text is well-formed UTF-8.
bool Valid(std::string_view s);

// The text with each byte that is not part of a well-formed sequence replaced
// by U+FFFD (EF BF BD); well-formed text comes back unchanged.
std::string Sanitize(std::string_view s);
// Sanitize, appended to `out`.
void AppendSanitized(std::string& out, std::string_view s);

}  // namespace kestrovan::utf8
