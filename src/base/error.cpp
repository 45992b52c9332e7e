/*
 * Formats an errno value as "context: strerror text" in an Error.
 */
#include "base/error.h"

#include <cstring>

#include <fmt/format.h>

namespace kestrovan {

Error ErrnoError(std::string_view context, int err) {
  return Error(fmt::format("{}: {}", context, std::strerror(err)));
}

}  // namespace kestrovan
