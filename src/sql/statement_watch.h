// Time limits of calls into client libraries that block the calling thread
// until the server answers (MariaDB Connector/C, ODBC).
//
// A connection's StatementWatch is armed for each call to the server (Arm)
// and disarmed after it (Disarm). One watchdog thread per process keeps the
// watches of every open connection and sleeps until the earliest deadline;
// a call still running at its deadline is cancelled from outside: the
// connection's cancel task (KILL QUERY on a connection of its own, or
// SQLCancel) runs on a thread of its own, and the blocked call then returns
// with the server's error. A call that the server has not ended kCancelGrace
// after the deadline has its link broken (the socket shut down), which ends
// the blocked call at once and closes the connection.
//
// The call that the watch cancelled learns it from Disarm, which first waits
// until the cancel task is done (or the link is broken): a cancel request
// that reached the server late would otherwise stop the connection's next
// statement.
//
// Arming costs a read of the coarse monotonic clock and a store; disarming
// one atomic exchange. Nothing else is shared with the watchdog on the
// statement path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "zelk/error.h"

namespace zelk::sql::detail {

// How long a cancelled call is waited for before its link is broken.
inline constexpr std::chrono::milliseconds kCancelGrace{1000};

// How a watched call ended.
enum class WatchOutcome {
  InTime,     // before its deadline
  Cancelled,  // past it: the cancel task ran; the link is as the server left it
  Broken,     // past it, and the server did not end it in time: the link is shut
};

class StatementWatch {
 public:
  // `limit` zero or less: calls are not watched. `socket`: the connection's
  // socket, shut down when a cancelled call does not end in time (-1: never;
  // the call is then waited for until the cancel task is done).
  StatementWatch(std::chrono::milliseconds limit, int socket);
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // The task that asks the server to stop the call in flight. It runs on a
  // thread of its own, may outlive the connection (so it holds copies of
  // what it needs, never the connection itself) and must bound its own
  // waits. Set by the connection's own thread between calls.
  void SetCancel(std::function<void()> cancel);

  std::chrono::milliseconds Limit() const { return limit_; }
  // The server's own limit on the same statements (a session setting, see
  // DriverConn::SetStatementLimit; zero: none), carried to where the
  // errors of the statements the server ended at it are made, which name
  // it. The watch itself does nothing with it.
  void SetServerLimit(std::chrono::milliseconds limit) { serverLimit_ = limit; }
  std::chrono::milliseconds ServerLimit() const { return serverLimit_; }

  // A call to the server begins; calls nested in it share its deadline.
  void Arm() {
    if (depth_++ == 0 && limitMs_ > 0) {
      deadline_.store(CoarseNowMs() + limitMs_, std::memory_order_release);
    }
  }
  // The call has returned: how. Cancelled or Broken only once the cancel
  // task is done or the link is shut.
  WatchOutcome Disarm() {
    if (--depth_ != 0 || limitMs_ <= 0) return WatchOutcome::InTime;
    if (deadline_.exchange(0, std::memory_order_acq_rel) != kFired) return WatchOutcome::InTime;
    return settle();
  }

  // Milliseconds of CLOCK_MONOTONIC_COARSE (a few milliseconds' precision,
  // read without a system call).
  static std::int64_t CoarseNowMs();

  // The watchdog's side; internal to statement_watch.cpp.
  struct Shared;

 private:
  static constexpr std::int64_t kFired = -1;

  WatchOutcome settle();

  const std::chrono::milliseconds limit_;
  const std::int64_t limitMs_;
  int depth_ = 0;                             // the connection's thread only
  std::chrono::milliseconds serverLimit_{0};  // the connection's thread only
  // 0: no call in flight; kFired: the watchdog cancelled it; otherwise the
  // call's deadline in CoarseNowMs.
  std::atomic<std::int64_t> deadline_{0};
  std::shared_ptr<Shared> shared_;
  friend class Watchdog;
};

// Runs `call`, one exchange with the server that returns an Error or a
// Result, under `watch`. When the watch had to cancel it, the caller gets
// `overran(err, outcome)` instead of the call's own result, `err` being the
// call's own error (none when it ended by itself just then).
template <class Call, class Overran>
auto RunWatched(StatementWatch& watch, Call&& call, Overran&& overran) {
  watch.Arm();
  auto r = call();
  if (WatchOutcome o = watch.Disarm(); o != WatchOutcome::InTime) {
    if constexpr (std::is_same_v<decltype(r), Error>) {
      r = overran(r, o);
    } else {
      r = {{}, overran(r.err, o)};
    }
  }
  return r;
}

// The error of a statement cancelled at time limit `limit`, from `cause`,
// the error the call ended with (kept as its code; none when it ended by
// itself just then); `kept`: whether the connection stays usable. `prefix`
// names the driver ("pq", "mysql"). Of unknown outcome when the statement
// may have taken effect.
Error OverrunError(std::string_view prefix, std::chrono::milliseconds limit, const Error& cause,
                   bool kept);

// The error of a statement that the server itself ended at the session's
// statement time limit `limit` (DriverConn::SetStatementLimit), from
// `cause`, the server's own error, whose code it keeps. The server stopped
// the statement (and undid what it did), so the outcome is known and the
// connection stays usable.
Error ServerLimitError(std::string_view prefix, std::chrono::milliseconds limit,
                       const Error& cause);

// Runs `task` on a thread of its own and waits for it until `until`: true
// when it finished by then. The task may outlive the call (it must own what
// it uses); false as well when no thread could be started.
bool RunDetached(std::function<void()> task, std::chrono::steady_clock::time_point until);

}  // namespace zelk::sql::detail
