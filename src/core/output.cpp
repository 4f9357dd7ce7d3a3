// The output sink: one process-wide function behind a mutex.
#include "zelk/output.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "core/output_sink.h"

namespace zelk {

namespace {

struct Output {
  std::mutex mutex;
  OutputSink sink = StandardOutput;
};

// Built on first use, so that output written while other static objects are
// being constructed still finds its sink.
Output& output() {
  static Output out;
  return out;
}

}  // namespace

void StandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

OutputSink SetOutput(OutputSink sink) {
  Output& out = output();
  std::lock_guard lock(out.mutex);
  return std::exchange(out.sink, std::move(sink));
}

void writeOutput(std::string_view text) {
  Output& out = output();
  // Held during the call: an application's sink (a log file, a buffer) need
  // not be thread-safe, and SetOutput's caller knows the old sink is done.
  std::lock_guard lock(out.mutex);
  if (out.sink) out.sink(text);
}

}  // namespace zelk
