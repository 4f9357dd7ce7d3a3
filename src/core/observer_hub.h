// Where a server handle's events go: the observer set on it (SetObserver),
// its metrics recorder (EnableMetrics), or both. One hub is shared by a
// server handle, its copies, the tenant handles it gives and the pools they
// open, so that setting an observer once reaches all of them.
//
// The statement path reads one atomic pointer (current()): null when nothing
// listens, which is the whole cost of events that are not wanted. Observers
// that are replaced stay alive as long as the hub (a call on another thread
// may still be in one); a handle replaces its observer rarely, so the few it
// keeps cost nothing that matters.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "zelk/observer.h"

namespace zelk::detail {

class ObserverHub {
 public:
  // Whoever is told of events now; null when nobody listens.
  Observer* current() const noexcept { return current_.load(std::memory_order_acquire); }

  // The application's observer (null: none).
  void setObserver(std::shared_ptr<Observer> observer);
  // The metrics recorder (null: none).
  void setRecorder(std::shared_ptr<Observer> recorder);
  std::shared_ptr<Observer> recorder() const;

  // Numbers a statement (StatementInfo::id).
  static std::uint64_t nextStatementId() noexcept;

 private:
  void publishLocked();

  std::atomic<Observer*> current_{nullptr};
  mutable std::mutex mu_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<Observer> recorder_;
  // Everything ever published, kept for calls still running in them.
  std::vector<std::shared_ptr<Observer>> kept_;
};

// Nanoseconds between two points of the steady clock.
inline std::chrono::nanoseconds elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start);
}

}  // namespace zelk::detail
