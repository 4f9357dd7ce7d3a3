// Where the library's own lines of text go: the report of a failed schema
// command and Find's diagnostic lines. Standard output unless the
// application says otherwise.
//
//   zelk::SetOutput([&log](std::string_view text) { log.info(text); });
//   zelk::SetOutput(nullptr);                  // silence
//   zelk::SetOutput(zelk::StandardOutput);     // back to the default
#pragma once

#include <functional>
#include <string_view>

namespace zelk {

// Receives one piece of the library's output: one or more whole lines, each
// ended by "\n", exactly as they would have reached standard output.
using OutputSink = std::function<void(std::string_view text)>;

// Sends the library's output to `sink` from now on; an empty sink drops it.
// Returns the sink it replaces. Safe to call from any thread: calls to the
// sink are made one at a time, and once SetOutput returns the replaced sink is
// not called again. A sink must not call SetOutput, nor a library operation
// that may write output (a migration, Find): it would wait on itself.
OutputSink SetOutput(OutputSink sink);

// The default sink: writes `text` to standard output and flushes it.
void StandardOutput(std::string_view text);

}  // namespace zelk
