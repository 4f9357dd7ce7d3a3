// Counting a server handle's statements and connections for its metrics.
#include "data/metrics_recorder.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace zelk {

std::span<const double> DurationBuckets() noexcept {
  static constexpr std::array<double, 9> bounds{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10};
  return bounds;
}

namespace detail {

namespace {

double secondsOf(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Histogram emptyHistogram() {
  Histogram h;
  auto bounds = DurationBuckets();
  h.Bounds.assign(bounds.begin(), bounds.end());
  h.Counts.assign(bounds.size() + 1, 0);
  return h;
}

void observe(Histogram& h, double seconds) {
  // The first bound at or above the value; past the last, the overflow.
  auto at = std::lower_bound(h.Bounds.begin(), h.Bounds.end(), seconds);
  ++h.Counts[static_cast<std::size_t>(at - h.Bounds.begin())];
  ++h.Count;
  h.Sum += seconds;
}

MetricsRecorder::MetricsRecorder(MetricsOptions options)
    : options_(options),
      waitTime_(emptyHistogram()),
      useTime_(emptyHistogram()),
      operationDuration_(emptyHistogram()) {}

MetricsRecorder::Counters& MetricsRecorder::countersOf(std::string_view tenant) {
  if (auto it = tenants_.find(tenant); it != tenants_.end()) return it->second;
  if (tenants_.size() >= options_.MaxTrackedTenants) {
    anyUntracked_ = true;
    return untracked_;
  }
  return tenants_.emplace(std::string(tenant), Counters{}).first->second;
}

void MetricsRecorder::OnStatementEnd(const StatementInfo& statement,
                                     const StatementResult& result) {
  const double seconds = secondsOf(result.duration);
  std::lock_guard lock(mu_);
  observe(operationDuration_, seconds);
  Counters& c = countersOf(statement.tenant);
  ++c.statements;
  if (result.error) ++c.errors;
  c.seconds += seconds;
  c.rows += static_cast<std::uint64_t>(std::max(result.rows, 0LL));
}

void MetricsRecorder::OnPoolEvent(const PoolEvent& event) {
  const double seconds = secondsOf(event.duration);
  std::lock_guard lock(mu_);
  switch (event.kind) {
    case PoolEventKind::Acquired:
      observe(waitTime_, seconds);
      break;
    case PoolEventKind::Released:
      observe(useTime_, seconds);
      break;
    case PoolEventKind::TimedOut:
      ++timeouts_;
      break;
    case PoolEventKind::Evicted:
    case PoolEventKind::CapReached:
      break;
  }
}

void MetricsRecorder::fill(MetricsSnapshot& snapshot) const {
  std::vector<TenantMetrics> rows;
  Counters untracked;
  bool anyUntracked = false;
  {
    std::lock_guard lock(mu_);
    untracked = untracked_;
    anyUntracked = anyUntracked_;
    snapshot.Enabled = true;
    snapshot.Timeouts = timeouts_;
    snapshot.WaitTime = waitTime_;
    snapshot.UseTime = useTime_;
    snapshot.OperationDuration = operationDuration_;
    rows.reserve(tenants_.size());
    for (const auto& [name, c] : tenants_) {
      rows.push_back({name, c.statements, c.errors, c.seconds, c.rows, false, 0});
    }
  }
  // Most time first; equal times by name, so that the listing is stable.
  auto before = [](const TenantMetrics& a, const TenantMetrics& b) {
    return a.Seconds != b.Seconds ? a.Seconds > b.Seconds : a.Tenant < b.Tenant;
  };
  const std::size_t listed = std::min(options_.TopTenants, rows.size());
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(listed), rows.end(),
                    before);
  TenantMetrics other{"other", 0, 0, 0, 0, true, 0};
  for (std::size_t i = listed; i < rows.size(); ++i) {
    other.Statements += rows[i].Statements;
    other.Errors += rows[i].Errors;
    other.Seconds += rows[i].Seconds;
    other.Rows += rows[i].Rows;
    ++other.FoldedTenants;
  }
  rows.resize(listed);
  if (anyUntracked) {
    other.Statements += untracked.statements;
    other.Errors += untracked.errors;
    other.Seconds += untracked.seconds;
    other.Rows += untracked.rows;
    ++other.FoldedTenants;
  }
  if (other.FoldedTenants > 0) rows.push_back(std::move(other));
  snapshot.Tenants = std::move(rows);
}

}  // namespace detail

}  // namespace zelk
