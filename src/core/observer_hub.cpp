// The hub of a server handle's events, and the names of the event kinds.
#include "core/observer_hub.h"

#include <utility>

namespace zelk {

std::string_view StatementKindName(StatementKind kind) noexcept {
  switch (kind) {
    case StatementKind::Query:
      return "Query";
    case StatementKind::QueryRow:
      return "QueryRow";
    case StatementKind::Exec:
      return "Exec";
    case StatementKind::Insert:
      return "Insert";
    case StatementKind::Find:
      return "Find";
  }
  return "Query";
}

std::string_view PoolEventKindName(PoolEventKind kind) noexcept {
  switch (kind) {
    case PoolEventKind::Acquired:
      return "Acquired";
    case PoolEventKind::Released:
      return "Released";
    case PoolEventKind::TimedOut:
      return "TimedOut";
    case PoolEventKind::Evicted:
      return "Evicted";
    case PoolEventKind::CapReached:
      return "CapReached";
  }
  return "Acquired";
}

namespace detail {

namespace {

// Both of a hub's listeners, each told of every event: the observer first.
class BothListeners final : public Observer {
 public:
  BothListeners(std::shared_ptr<Observer> first, std::shared_ptr<Observer> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  void OnStatementStart(const StatementInfo& s) override {
    first_->OnStatementStart(s);
    second_->OnStatementStart(s);
  }
  void OnStatementEnd(const StatementInfo& s, const StatementResult& r) override {
    first_->OnStatementEnd(s, r);
    second_->OnStatementEnd(s, r);
  }
  void OnPoolEvent(const PoolEvent& e) override {
    first_->OnPoolEvent(e);
    second_->OnPoolEvent(e);
  }
  void OnMigration(const MigrationEvent& e) override {
    first_->OnMigration(e);
    second_->OnMigration(e);
  }
  void OnFleetProgress(const FleetProgressEvent& e) override {
    first_->OnFleetProgress(e);
    second_->OnFleetProgress(e);
  }

 private:
  std::shared_ptr<Observer> first_, second_;
};

}  // namespace

void ObserverHub::setObserver(std::shared_ptr<Observer> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
  publishLocked();
}

void ObserverHub::setRecorder(std::shared_ptr<Observer> recorder) {
  std::lock_guard lock(mu_);
  recorder_ = std::move(recorder);
  publishLocked();
}

std::shared_ptr<Observer> ObserverHub::recorder() const {
  std::lock_guard lock(mu_);
  return recorder_;
}

void ObserverHub::publishLocked() {
  std::shared_ptr<Observer> listener;
  if (observer_ && recorder_) {
    listener = std::make_shared<BothListeners>(observer_, recorder_);
  } else {
    listener = observer_ ? observer_ : recorder_;
  }
  if (listener) kept_.push_back(listener);
  current_.store(listener.get(), std::memory_order_release);
}

std::uint64_t ObserverHub::nextStatementId() noexcept {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace detail

}  // namespace zelk
