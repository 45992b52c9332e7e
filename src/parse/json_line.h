// The decoded JSON line: one text per known key, and the readers shared by the
// two ways a line is decoded (the flat-line reader and the full decoder).
// Internal to this folder.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrovan::parse {

// The keys a line may carry, in the order of the decoded-line slots.
enum Field : int {
  kHost,
  kServerName,
  kServerPort,
  kTag,
  kRemoteAddr,
  kXFF,
  kXRealIP,
  kCFConnectingIP,
  kTrueClientIP,
  kAliCDNRealIP,
  kCDNSrcIP,
  kCDNRealIP,
  kXClusterIP,
  kWLProxyClientIP,
  kProxyClientIP,
  kFastlyClientIP,
  kForwardedFor,
  kMethod,
  kURI,
  kRequestURI,
  kProto,
  kContentType,
  kContentEnc,
  kReqLength,
  kHTTPS,
  kGzip,
  kStatus,
  kSentBytes,
  kBodyBytesSent,
  kTakeTime,
  kUpstreamTime,
  kUpstreamRT,
  kUpstreamAddr,
  kReferer,
  kUserAgent,
  kCookie,
  kFromData,
  kMSec,
  kWAFShield,
  kFieldCount
};

// One text per known key (FlexStr rules: a string's decoded text, the raw text
// of any other value, empty for null or an absent key). The views point into
// the decoder's buffers and live until the thread decodes its next line.
using JSONLine = std::array<std::string_view, kFieldCount>;

// Keys are compared word-wise over this many bytes; no known key is as long.
inline constexpr size_t kKeyRead = 24;

// Slot of a key: exact match first, else ignoring ASCII letter case; -1 for
// an unknown key. The key's bytes must be followed by at least kKeyRead
// readable bytes (a padded buffer).
int fieldOf(std::string_view key);

// Whether `key` is exactly the key of slot f (0 <= f < kFieldCount); the
// same readability rule as fieldOf.
bool isKey(std::string_view key, int f);

// The end of the JSON number that starts at p, or nullptr when none does:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
const char* scanJSONNumber(const char* p, const char* end);
// Whether the text is exactly one JSON number.
bool isJSONNumber(std::string_view s);

// Reads the common shape of a JSON log line quickly: one flat object whose
// values are strings, numbers, true, false or null, in valid UTF-8. Returns
// false for anything else (nested values, escaped surrogates, and every
// malformed line), leaving the line to the full decoder: it never accepts what
// the full decoder would reject and never reads a line differently. Nothing
// beyond `text` is read (no padding needed); strings with escapes are decoded
// into `scratch`, which needs text.size() bytes of room. The texts view `text`
// or `scratch`.
bool readFlatLine(std::string_view text, JSONLine& line, char* scratch);

}  // namespace kestrovan::parse
