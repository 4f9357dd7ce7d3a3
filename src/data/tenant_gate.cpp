#include "data/tenant_gate.h"

#include <algorithm>
#include <thread>

namespace zelk::detail {

void TenantGate::set(Refusing& which, TenantSuspension level, std::string movedTo) {
  std::lock_guard lock(levelMu_);
  which = {level, std::move(movedTo)};
  level_.store(std::max(own_.level, record_.level), std::memory_order_seq_cst);
}

void TenantGate::SetDropping() {
  drop_.store(DropState::Dropping, std::memory_order_relaxed);
  // A source dropped after its tenant moved keeps saying where it went.
  std::lock_guard lock(levelMu_);
  own_.level = TenantSuspension::All;
  level_.store(TenantSuspension::All, std::memory_order_seq_cst);
}

Error TenantGate::refusal(TenantSuspension level) const {
  const DropState drop = drop_.load(std::memory_order_relaxed);
  if (level == TenantSuspension::All) {
    std::lock_guard lock(levelMu_);
    const std::string& movedTo = own_.movedTo.empty() ? record_.movedTo : own_.movedTo;
    if (!movedTo.empty()) {
      return Error("tenant \"" + dbName_ + "\" was moved to server \"" + movedTo +
                       "\": get it again to reach it there",
                   ErrorCategory::TenantUnavailable);
    }
  }
  const char* why = drop == DropState::Dropped          ? "was dropped"
                    : drop == DropState::Dropping       ? "is being dropped"
                    : level == TenantSuspension::Writes ? "is suspended for writes"
                                                        : "is suspended";
  return Error("tenant \"" + dbName_ + "\" " + std::string(why), ErrorCategory::TenantUnavailable);
}

namespace {

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TenantGate::Watch(std::function<void()> recheck, std::chrono::milliseconds every) {
  {
    std::lock_guard lock(watchMu_);
    recheck_ = std::move(recheck);
    recheckEvery_ = every;
  }
  nextRecheck_.store(steadyNanos() + std::chrono::nanoseconds(every).count(),
                     std::memory_order_relaxed);
  watched_.store(true, std::memory_order_release);
}

void TenantGate::recheckIfDue() {
  const std::int64_t now = steadyNanos();
  std::int64_t due = nextRecheck_.load(std::memory_order_relaxed);
  if (now < due) return;
  std::function<void()> recheck;
  {
    std::lock_guard lock(watchMu_);
    // One call rechecks; the others that came at the same moment go on
    // with what is known.
    if (!nextRecheck_.compare_exchange_strong(due, now + recheckEvery_.count(),
                                              std::memory_order_relaxed)) {
      return;
    }
    recheck = recheck_;
  }
  if (recheck) recheck();
}

Error TenantGate::Drain(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto running = [&] {
    const TenantSuspension level = Level();
    std::int64_t n = 0;
    if (level != TenantSuspension::None) n += writes_.load(std::memory_order_acquire);
    if (level == TenantSuspension::All) n += reads_.load(std::memory_order_acquire);
    return n;
  };
  // Calls are statements: most end within milliseconds, so the wait looks
  // often at first and less so later.
  auto pause = std::chrono::microseconds(100);
  for (std::int64_t n = running(); n > 0; n = running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("tenant \"" + dbName_ + "\": " + std::to_string(n) +
                       " call(s) still running after " + std::to_string(limit.count()) + " ms",
                   ErrorCategory::Timeout);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
  return Error();
}

void TenantGate::AddPool(const sql::DB& pool) {
  if (!pool.valid()) return;
  std::lock_guard lock(poolsMu_);
  // Pools closed since are let go, so that the list follows open handles.
  std::erase_if(pools_, [&](const sql::DB& kept) { return kept == pool || kept.Closed(); });
  pools_.push_back(pool);
}

void TenantGate::CloseIdleConnections() {
  std::vector<sql::DB> pools;
  {
    std::lock_guard lock(poolsMu_);
    pools = pools_;
  }
  // Outside the lock: closing talks to the server.
  for (sql::DB& pool : pools) pool.CloseIdle();
}

void TenantGate::ClosePools() {
  std::vector<sql::DB> pools;
  {
    std::lock_guard lock(poolsMu_);
    pools.swap(pools_);
  }
  for (sql::DB& pool : pools) (void)pool.Close();  // the tenant is going: nobody to tell
}

}  // namespace zelk::detail
