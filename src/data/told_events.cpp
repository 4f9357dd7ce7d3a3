// Statements and migrations told to a handle's observer.
#include "data/told_events.h"

#include <utility>

namespace zelk::detail {

namespace {

StatementResult resultOf(std::chrono::steady_clock::time_point start, long long rows,
                         const Error& err) {
  return {elapsedSince(start), err ? 0 : rows, err, err.Category(), err.OutcomeUnknown()};
}

// The end of a query, told when its cursor closes: owns what the event's
// views show, since the caller's text and the handle may be gone by then.
class EndAtClose final : public sql::detail::CursorWatch {
 public:
  EndAtClose(std::shared_ptr<ObserverHub> hub, Observer& listener, const StatementInfo& info,
             std::chrono::steady_clock::time_point start)
      : hub_(std::move(hub)),
        listener_(listener),
        tenant_(info.tenant),
        server_(info.server),
        text_(info.text),
        info_(info),
        start_(start) {
    info_.tenant = tenant_;
    info_.server = server_;
    info_.text = text_;
  }

  void closed(long long rows, const Error& err) noexcept override {
    listener_.OnStatementEnd(info_, resultOf(start_, rows, err));
  }

 private:
  std::shared_ptr<ObserverHub> hub_;
  Observer& listener_;
  std::string tenant_, server_, text_;
  StatementInfo info_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

ToldStatement::ToldStatement(Observer& listener, StatementInfo info)
    : listener_(listener), info_(info), start_(std::chrono::steady_clock::now()) {
  info_.id = ObserverHub::nextStatementId();
  listener_.OnStatementStart(info_);
}

void ToldStatement::finish(long long rows, const Error& err) {
  listener_.OnStatementEnd(info_, resultOf(start_, rows, err));
}

void ToldStatement::finishAtClose(sql::Cursor& cursor, std::shared_ptr<ObserverHub> hub) {
  sql::detail::WatchCursor(cursor,
                           std::make_unique<EndAtClose>(std::move(hub), listener_, info_, start_));
}

ToldMigration::ToldMigration(Observer* listener, std::string_view tenant, std::string_view server)
    : listener_(listener), tenant_(tenant), server_(server) {
  if (!listener_) return;
  start_ = std::chrono::steady_clock::now();
  listener_->OnMigration({MigrationPhase::Started, tenant_, server_, {}, Error()});
}

void ToldMigration::finish(const Error& err) {
  if (!listener_) return;
  listener_->OnMigration({MigrationPhase::Finished, tenant_, server_, elapsedSince(start_), err});
}

}  // namespace zelk::detail
