#include "progress.h"

#include <algorithm>
#include <string>

namespace fleetdemo {

namespace {

const char* outcomeName(zelk::MigrateOutcome outcome, const char* done) {
  switch (outcome) {
    case zelk::MigrateOutcome::Migrated:
      return done;
    case zelk::MigrateOutcome::Unchanged:
      return "unchanged";
    case zelk::MigrateOutcome::Failed:
      return "failed";
  }
  return "?";
}

}  // namespace

void ProgressDisplay::Update(const zelk::MigrateProgress& p) {
  switch (p.Outcome) {
    case zelk::MigrateOutcome::Migrated:
      ++migrated_;
      break;
    case zelk::MigrateOutcome::Unchanged:
      ++unchanged_;
      break;
    case zelk::MigrateOutcome::Failed:
      ++failed_;
      break;
  }
  if (terminal_) {
    drawBar(p);
  } else {
    writeLine(p);
  }
}

// Redrawn at most 20 times a second, and always for the last tenant, so a
// fast run does not spend its time on the terminal.
void ProgressDisplay::drawBar(const zelk::MigrateProgress& p) {
  auto now = std::chrono::steady_clock::now();
  if (p.Done < p.Total && now - lastDraw_ < std::chrono::milliseconds(50)) return;
  lastDraw_ = now;
  constexpr std::size_t kWidth = 30;
  std::size_t filled = p.Total ? p.Done * kWidth / p.Total : kWidth;
  std::string bar(filled, '#');
  bar.resize(kWidth, '.');
  std::fprintf(out_, "\r\033[K[%s] %zu/%zu  %s %zu  unchanged %zu  failed %zu", bar.c_str(), p.Done,
               p.Total, done_, migrated_, unchanged_, failed_);
  if (p.Done == p.Total) std::fputc('\n', out_);
  std::fflush(out_);
  barShown_ = p.Done < p.Total;
}

// A line for every tenant that changed or failed, and one at every tenth of
// the way; unchanged tenants are only counted.
void ProgressDisplay::writeLine(const zelk::MigrateProgress& p) {
  if (p.Outcome != zelk::MigrateOutcome::Unchanged) {
    std::fprintf(out_, "%s %s on %s%s%s\n", outcomeName(p.Outcome, done_), p.Tenant.c_str(),
                 p.Server.c_str(), p.Err ? ": " : "", p.Err ? p.Err.Message().c_str() : "");
  }
  std::size_t tenth = p.Total ? p.Done * 10 / p.Total : 10;
  if (tenth != lastTenth_) {
    lastTenth_ = tenth;
    std::fprintf(out_, "progress %zu/%zu\n", p.Done, p.Total);
  }
  std::fflush(out_);
}

void ProgressDisplay::Summary(const zelk::MigrateSummary& summary, double seconds) {
  if (barShown_) std::fputc('\n', out_);
  std::fprintf(out_, "%s %zu, unchanged %zu, failed %zu in %.2f s\n", done_, summary.Migrated,
               summary.Unchanged, summary.Failed, seconds);
  for (const auto& f : summary.Failures) {
    std::fprintf(out_, "  failed %s on %s: %s\n", f.Tenant.c_str(), f.Server.c_str(),
                 f.Err.Message().c_str());
  }
  std::fflush(out_);
}

void TransferDisplay::Update(const zelk::TransferProgress& p) {
  const bool newStep = p.Step != step_;
  step_ = p.Step;
  if (!terminal_) {
    std::size_t tenth = p.RowsTotal ? p.RowsDone * 10 / p.RowsTotal : 0;
    if (newStep || tenth != lastTenth_) {
      std::fprintf(out_, "%s %s %zu/%zu\n", p.Step.c_str(), p.Table.c_str(), p.RowsDone,
                   p.RowsTotal);
      std::fflush(out_);
    }
    lastTenth_ = tenth;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (!newStep && now - lastDraw_ < std::chrono::milliseconds(50)) return;
  lastDraw_ = now;
  constexpr std::size_t kWidth = 30;
  std::size_t filled =
      p.RowsTotal ? std::min(kWidth, p.RowsDone * kWidth / p.RowsTotal) : (p.RowsDone ? 0 : kWidth);
  std::string bar(filled, '#');
  bar.resize(kWidth, '.');
  std::fprintf(out_, "\r\033[K[%s] %-14s %-20s %zu rows", bar.c_str(), p.Step.c_str(),
               p.Table.c_str(), p.RowsDone);
  std::fflush(out_);
  barShown_ = true;
}

void TransferDisplay::Done() {
  if (barShown_) std::fputc('\n', out_);
  barShown_ = false;
  std::fflush(out_);
}

}  // namespace fleetdemo
