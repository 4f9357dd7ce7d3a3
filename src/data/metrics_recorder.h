// The observer behind ZELK::EnableMetrics: counts statements, connection
// waits and uses into histograms and per-tenant counters, under one mutex
// (an event's work is a few additions; the lock is held for nothing else).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelk/concurrent_map.h"
#include "zelk/metrics.h"
#include "zelk/observer.h"

namespace zelk::detail {

class MetricsRecorder final : public Observer {
 public:
  explicit MetricsRecorder(MetricsOptions options);

  void OnStatementEnd(const StatementInfo& statement, const StatementResult& result) override;
  void OnPoolEvent(const PoolEvent& event) override;

  // Fills the counters, histograms and tenant rows of `snapshot`.
  void fill(MetricsSnapshot& snapshot) const;

 private:
  struct Counters {
    std::uint64_t statements = 0;
    std::uint64_t errors = 0;
    double seconds = 0;
    std::uint64_t rows = 0;
  };
  // The counters of `tenant`, or of the untracked rest once MaxTrackedTenants
  // are tracked.
  Counters& countersOf(std::string_view tenant);

  const MetricsOptions options_;
  mutable std::mutex mu_;
  Histogram waitTime_, useTime_, operationDuration_;
  std::uint64_t timeouts_ = 0;
  std::unordered_map<std::string, Counters, StringHash, std::equal_to<>> tenants_;
  Counters untracked_;
  bool anyUntracked_ = false;
};

// Adds one observation of `seconds` to `h` (made by emptyHistogram).
void observe(Histogram& h, double seconds);
// A histogram of DurationBuckets() with nothing in it.
Histogram emptyHistogram();

}  // namespace zelk::detail
