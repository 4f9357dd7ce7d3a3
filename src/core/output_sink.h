// The library's one way to write a line of text for the application (see
// zelk/output.h for where it goes).
#pragma once

#include <string_view>

namespace zelk {

// Hands `text` (whole lines, each ended by "\n") to the current output sink.
void writeOutput(std::string_view text);

}  // namespace zelk
