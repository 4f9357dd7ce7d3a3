#include "sql/statement_watch.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::sql::detail {

// What a watch shares with the watchdog and with its cancel task, which may
// outlive the watch: held by shared_ptr on every side.
struct StatementWatch::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> cancel;  // under mu
  int socket = -1;
  // Of the cancelled call in flight, under mu. `generation` counts settled
  // calls, so that a late step of the watchdog never touches a later call.
  std::uint64_t generation = 0;
  bool ended = false;       // its owner is in settle()
  bool cancelDone = false;  // the cancel task has run
  bool broken = false;      // the socket was shut down
};

namespace {

using Clock = std::chrono::steady_clock;

// A cancelled call whose link is broken at `breakAt` unless it has ended.
struct Pending {
  std::shared_ptr<StatementWatch::Shared> shared;
  std::uint64_t generation;
  std::int64_t breakAt;
};

}  // namespace

// The process's watchdog: one thread, started with the first watch.
class Watchdog {
 public:
  static Watchdog& Get() {
    // Never destroyed: watches may be closed from static destructors.
    static Watchdog* dog = new Watchdog;
    return *dog;
  }

  void Add(StatementWatch* w) {
    std::lock_guard lock(mu_);
    watches_.push_back(w);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();  // its limit may be the shortest
  }

  void Remove(StatementWatch* w) {
    std::lock_guard lock(mu_);
    std::erase(watches_, w);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      const std::int64_t now = StatementWatch::CoarseNowMs();
      // A call that starts after this scan ends no earlier than one limit
      // from now: sleeping that long misses no deadline.
      std::int64_t wake = INT64_MAX;
      for (StatementWatch* w : watches_) {
        wake = std::min(wake, now + w->limitMs_);
        std::int64_t d = w->deadline_.load(std::memory_order_acquire);
        if (d == 0 || d == StatementWatch::kFired) continue;
        if (d > now) {
          wake = std::min(wake, d);
        } else if (w->deadline_.compare_exchange_strong(d, StatementWatch::kFired)) {
          fire(w->shared_, now);
        }
      }
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->breakAt > now) {
          wake = std::min(wake, it->breakAt);
          ++it;
          continue;
        }
        breakLink(*it);
        it = pending_.erase(it);
      }
      if (wake == INT64_MAX) {
        cv_.wait(lock);
      } else {
        cv_.wait_for(lock, std::chrono::milliseconds(wake - now));
      }
    }
  }

  // Starts the cancel task of the call of `s`, which is past its deadline,
  // on a thread of its own.
  void fire(const std::shared_ptr<StatementWatch::Shared>& s, std::int64_t now) {
    std::function<void()> cancel;
    std::uint64_t generation;
    {
      std::lock_guard lock(s->mu);
      cancel = s->cancel;
      generation = s->generation;
    }
    pending_.push_back({s, generation, now + kCancelGrace.count()});
    auto task = [s, cancel = std::move(cancel)] {
      if (cancel) cancel();
      std::lock_guard lock(s->mu);
      s->cancelDone = true;
      s->cv.notify_all();
    };
    try {
      std::thread(std::move(task)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the link is broken at the end of the grace.
      std::lock_guard lock(s->mu);
      s->cancelDone = true;
    }
  }

  // The grace of a cancelled call is over: its link is shut down unless the
  // call has ended by itself.
  static void breakLink(const Pending& p) {
    StatementWatch::Shared& s = *p.shared;
    std::lock_guard lock(s.mu);
    if (s.generation != p.generation || s.ended || s.socket < 0) return;
    // The call is still blocked on the socket, which stays open until it
    // has returned and settled (under mu).
    ::shutdown(s.socket, SHUT_RDWR);
    s.broken = true;
    s.cv.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StatementWatch*> watches_;
  std::vector<Pending> pending_;
  bool started_ = false;
};

StatementWatch::StatementWatch(std::chrono::milliseconds limit, int socket)
    : limit_(limit), limitMs_(std::max<std::int64_t>(0, limit.count())) {
  if (limitMs_ <= 0) return;
  shared_ = std::make_shared<Shared>();
  shared_->socket = socket;
  Watchdog::Get().Add(this);
}

StatementWatch::~StatementWatch() {
  if (shared_) Watchdog::Get().Remove(this);
}

void StatementWatch::SetCancel(std::function<void()> cancel) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->cancel = std::move(cancel);
}

WatchOutcome StatementWatch::settle() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  s.ended = true;
  // The socket is not shut down once the call has ended: a cancel task
  // still running is waited for instead (at most its own bounded waits).
  s.cv.wait(lock, [&] { return s.cancelDone || s.broken; });
  const WatchOutcome outcome = s.broken ? WatchOutcome::Broken : WatchOutcome::Cancelled;
  ++s.generation;
  s.ended = s.cancelDone = s.broken = false;
  return outcome;
}

Error OverrunError(std::string_view prefix, std::chrono::milliseconds limit, const Error& cause,
                   bool kept) {
  std::string msg(prefix);
  msg += ": the statement ran past the time limit of " + std::to_string(limit.count()) +
         " ms and was cancelled";
  if (!kept) msg += "; the connection is closed";
  if (cause) msg += " (" + cause.Message() + ")";
  Error late =
      Error::Server(std::move(msg), cause.SqlState(), cause.Number(), ErrorCategory::Timeout);
  // Unless the server confirmed that it stopped the statement, it may have
  // taken effect: it ended by itself after all (though the caller is told
  // of an error), or the link went with it.
  const bool unknown = cause.OutcomeUnknown() || !kept;
  return unknown ? late.WithOutcomeUnknown() : late;
}

Error ServerLimitError(std::string_view prefix, std::chrono::milliseconds limit,
                       const Error& cause) {
  std::string msg(prefix);
  msg += ": the statement ran past the statement time limit of " + std::to_string(limit.count()) +
         " ms and the server ended it (" + cause.Message() + ")";
  return Error::Server(std::move(msg), cause.SqlState(), cause.Number(), ErrorCategory::Timeout);
}

bool RunDetached(std::function<void()> task, Clock::time_point until) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([done, task = std::move(task)] {
      task();
      std::lock_guard lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(done->mu);
  return done->cv.wait_until(lock, until, [&] { return done->done; });
}

std::int64_t StatementWatch::CoarseNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace zelk::sql::detail
