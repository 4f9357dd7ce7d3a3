// Progress of a fleet migration on a terminal: one bar redrawn in place; or,
// when the output is not a terminal (a log, a pipe), plain lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "zelk/fleet.h"

namespace fleetdemo {

class ProgressDisplay {
 public:
  // `terminal`: draw a bar (true) or write lines (false). `done` names
  // what happened to a tenant that did not fail ("migrated", "suspended").
  ProgressDisplay(std::FILE* out, bool terminal, const char* done = "migrated")
      : out_(out), terminal_(terminal), done_(done) {}

  // For MigrateOptions::OnProgress.
  void Update(const zelk::MigrateProgress& p);
  // The closing lines: counts, then each failed tenant with its error.
  void Summary(const zelk::MigrateSummary& summary, double seconds);

 private:
  void drawBar(const zelk::MigrateProgress& p);
  void writeLine(const zelk::MigrateProgress& p);

  std::FILE* out_;
  bool terminal_;
  const char* done_;
  std::size_t migrated_ = 0, unchanged_ = 0, failed_ = 0;
  std::size_t lastTenth_ = 0;
  std::chrono::steady_clock::time_point lastDraw_{};
  bool barShown_ = false;
};

// Progress of an export, import or move: a bar of the rows done in the
// current step, redrawn in place; or a line per step and per tenth of the
// rows when the output is not a terminal.
class TransferDisplay {
 public:
  TransferDisplay(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  // For TransferOptions::OnProgress and MoveOptions::OnProgress.
  void Update(const zelk::TransferProgress& p);
  // Ends a bar left on the line.
  void Done();

 private:
  std::FILE* out_;
  bool terminal_;
  std::string step_;
  std::size_t lastTenth_ = 0;
  std::chrono::steady_clock::time_point lastDraw_{};
  bool barShown_ = false;
};

}  // namespace fleetdemo
