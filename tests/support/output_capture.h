// Collects what the library hands to its output sink while it is alive, and
// puts the previous sink back when it goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk/output.h"

namespace zelk::testenv {

class OutputCapture {
 public:
  OutputCapture()
      : previous_(zelk::SetOutput([this](std::string_view text) { calls_.emplace_back(text); })) {}
  ~OutputCapture() { zelk::SetOutput(std::move(previous_)); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Each call's text, in order.
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::vector<std::string> calls_;
  zelk::OutputSink previous_;
};

// Drops the library's output while it is alive.
class OutputSilenced {
 public:
  OutputSilenced() : previous_(zelk::SetOutput(nullptr)) {}
  ~OutputSilenced() { zelk::SetOutput(std::move(previous_)); }
  OutputSilenced(const OutputSilenced&) = delete;
  OutputSilenced& operator=(const OutputSilenced&) = delete;

 private:
  zelk::OutputSink previous_;
};

}  // namespace zelk::testenv
