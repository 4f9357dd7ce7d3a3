// Whether a tenant takes new work, and the work it has taken: every call of
// a tenant handle (a statement, an insert, a Find) passes its gate, which
// refuses it while the tenant is suspended and counts it while it runs, so
// that a suspension can wait for the calls already running to end. One gate
// per tenant database of a server and process (ServerState::Gate), shared by
// every handle of the tenant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zelk/error.h"
#include "zelk/handles.h"
#include "zelk/sql/sql.h"

namespace zelk::detail {

// Threads: every operation may run on many threads at once.
class TenantGate {
 public:
  explicit TenantGate(std::string dbName) : dbName_(std::move(dbName)) {}
  TenantGate(const TenantGate&) = delete;
  TenantGate& operator=(const TenantGate&) = delete;

  // Lets one call in, or refuses it (TenantUnavailable) when the tenant is
  // suspended for calls that `write`. A call let in is counted until Leave.
  // Counted before the level is read: a suspension set meanwhile either
  // sees the call running or the call sees the suspension.
  Error Enter(bool write) {
    if (watched_.load(std::memory_order_relaxed)) [[unlikely]] {
      recheckIfDue();
    }
    std::atomic<std::int64_t>& running = write ? writes_ : reads_;
    running.fetch_add(1, std::memory_order_seq_cst);
    const TenantSuspension level = level_.load(std::memory_order_seq_cst);
    if (level == TenantSuspension::None || (level == TenantSuspension::Writes && !write))
        [[likely]] {
      return Error();
    }
    running.fetch_sub(1, std::memory_order_release);
    return refusal(level);
  }
  void Leave(bool write) { (write ? writes_ : reads_).fetch_sub(1, std::memory_order_release); }

  // The refusal a call that `write` would meet now, without letting it in.
  Error RefusalFor(bool write) const {
    const TenantSuspension level = Level();
    if (level == TenantSuspension::None || (level == TenantSuspension::Writes && !write)) {
      return Error();
    }
    return refusal(level);
  }

  // RefusalFor, after the recheck that Watch asks for when it is due.
  Error Admission(bool write) {
    if (watched_.load(std::memory_order_relaxed)) recheckIfDue();
    return RefusalFor(write);
  }

  // The gate refuses what the stricter of two levels refuses: this
  // process's own (Suspend, MarkMoved: a suspension or a move made here)
  // and the record's (Follow, FollowMoved: what the fleet's directory says,
  // read now and then). A record read before a suspension made here and
  // followed after it cannot undo that suspension.
  //
  // The calls `level` refuses are refused from now on, by this process.
  void Suspend(TenantSuspension level) { set(own_, level, {}); }
  // This process moved the tenant to server `toServer`: every call is
  // refused, saying so, until Suspend sets another level.
  void MarkMoved(const std::string& toServer) { set(own_, TenantSuspension::All, toServer); }
  // The record says the tenant refuses what `level` refuses.
  void Follow(TenantSuspension level) { set(record_, level, {}); }
  // The record names another server (`toServer`) for the tenant.
  void FollowMoved(const std::string& toServer) { set(record_, TenantSuspension::All, toServer); }
  TenantSuspension Level() const { return level_.load(std::memory_order_acquire); }
  // The tenant is being dropped: every call is refused, for good.
  void SetDropping();
  // The drop is through: the refusals say so.
  void MarkDropped() { drop_.store(DropState::Dropped, std::memory_order_relaxed); }
  bool Dropping() const { return drop_.load(std::memory_order_relaxed) != DropState::None; }
  // Refuses nothing and is no drop's: one made anew would do the same.
  bool Idle() const { return Level() == TenantSuspension::None && !Dropping(); }

  // Has a call that comes when the last recheck is `every` old run
  // `recheck` first (one call at a time; it may change the level): the
  // level follows a record kept elsewhere (a fleet's directory).
  void Watch(std::function<void()> recheck, std::chrono::milliseconds every);

  // Waits until no call that the current level refuses is running, for at
  // most `limit`; the error (Timeout) says how many still run.
  Error Drain(std::chrono::milliseconds limit) const;

  // The pools that handles of this tenant opened: a suspension closes their
  // idle connections (so that the tenant holds none of the server's while
  // it does no work), a drop closes them. Closed pools are let go.
  void AddPool(const sql::DB& pool);
  void CloseIdleConnections();
  void ClosePools();

 private:
  Error refusal(TenantSuspension level) const;
  void recheckIfDue();

  struct Refusing {
    TenantSuspension level = TenantSuspension::None;
    std::string movedTo;  // the server the tenant went to, when it moved
  };
  void set(Refusing& which, TenantSuspension level, std::string movedTo);

  const std::string dbName_;
  mutable std::mutex levelMu_;  // guards own_ and record_; calls read level_ alone
  Refusing own_, record_;
  // The stricter of own_ and record_.
  std::atomic<TenantSuspension> level_{TenantSuspension::None};
  enum class DropState : std::uint8_t { None, Dropping, Dropped };
  std::atomic<DropState> drop_{DropState::None};
  std::atomic<std::int64_t> reads_{0};
  std::atomic<std::int64_t> writes_{0};
  std::atomic<bool> watched_{false};
  std::atomic<std::int64_t> nextRecheck_{0};  // steady clock, nanoseconds
  std::mutex watchMu_;
  std::function<void()> recheck_;
  std::chrono::nanoseconds recheckEvery_{0};
  std::mutex poolsMu_;
  std::vector<sql::DB> pools_;
};

// One call through a gate (none when the handle has no gate): let in or
// refused at construction, counted out at destruction.
class GatePass {
 public:
  GatePass(TenantGate* gate, bool write) : gate_(gate), write_(write) {
    if (gate_) {
      err_ = gate_->Enter(write_);
      if (err_) gate_ = nullptr;
    }
  }
  ~GatePass() {
    if (gate_) gate_->Leave(write_);
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  // The refusal; success when the call may go on.
  const Error& Refused() const { return err_; }

 private:
  TenantGate* gate_;
  bool write_;
  Error err_;
};

}  // namespace zelk::detail
