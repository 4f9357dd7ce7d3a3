// Writing a time point as RFC 3339 text into a caller's buffer, for the
// places that write one per argument or per row and would otherwise build a
// string each time.
#pragma once

#include <cstddef>

#include "zelk/values.h"

namespace zelk {

// Room enough for any time point's text.
inline constexpr std::size_t kRfc3339MaxSize = 48;

// Writes FormatRfc3339(t) into `out` (at least kRfc3339MaxSize bytes, not
// NUL-terminated) and returns its length.
std::size_t WriteRfc3339(TimePoint t, char* out);

}  // namespace zelk
