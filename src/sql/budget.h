// The shared state behind ConnBudget and the slot every budgeted connection
// holds. The pool (pool.cpp) asks for a slot before it connects and keeps it
// in the connection; the slot gives its count back when the connection is
// destroyed, so the count is right on every path that closes one.
//
// Locking: a budget's mutex may be held while a pool's mutex is taken (to
// look at its idle connections and close one), never the other way round;
// pools call into the budget only with their own mutex released, and read
// the few figures they need under their own (the share in force, whether
// they are listed) from atomics. No user code runs under either mutex.
//
// Room for a new connection comes from the pools' idle connections: the
// budget keeps the pools that have idle connections in a list, least
// recently used first, so that finding the one to close costs the same
// whatever the number of pools. A pool goes on the list when it keeps an
// idle connection while off it, and comes off when the budget finds it with
// none (a pool takes its own idle connections without telling the budget:
// the list is brought up to date by whoever looks at it, and each pool's
// coming on or going off it costs one step once). A pool used since it took
// its place is moved to the end instead of giving up a connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "sql/driver.h"
#include "zelk/sql/budget.h"

namespace zelk::sql::detail {

using Clock = std::chrono::steady_clock;

struct PoolState;
struct BudgetState;
struct ServerDriver;
struct PoolWatch;

// What the holds below give back (a slot, a set-up permit).
void GiveBackSlot(BudgetState& budget);
void GiveBackPermit(BudgetState& budget);
// Empties `held` and gives back what it held with `giveBack`: out of line,
// so that destroying an empty hold stays a test.
void GiveBackHeld(std::shared_ptr<BudgetState>& held, void (*giveBack)(BudgetState&));

// One thing held of a budget, given back with `GiveBack` when destroyed;
// empty for a pool without a budget.
template <void (*GiveBack)(BudgetState&)>
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(std::shared_ptr<BudgetState> budget) : budget_(std::move(budget)) {}
  BudgetHold(BudgetHold&& o) noexcept = default;
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      giveBack();
      budget_ = std::move(o.budget_);
    }
    return *this;
  }
  ~BudgetHold() { giveBack(); }

  explicit operator bool() const { return budget_ != nullptr; }
  // Passes the hold on without giving it back (a closed idle connection's
  // slot taken over by the connection that replaces it).
  BudgetHold transfer() { return BudgetHold(std::move(budget_)); }

 private:
  void giveBack() {
    if (budget_) GiveBackHeld(budget_, GiveBack);
  }
  std::shared_ptr<BudgetState> budget_;
};

// One connection's share of a budget: the pool asks for it before it
// connects and keeps it in the connection.
using BudgetSlot = BudgetHold<&GiveBackSlot>;
// Leave to set a connection up (connect, or move an idle one to another
// database) while at most ConnBudget::MaxConnecting() others do.
using SetupPermit = BudgetHold<&GiveBackPermit>;

// A connection as the pool keeps it.
struct PooledConn {
  // First, so that it is given back after the connection is closed.
  BudgetSlot slot;
  std::unique_ptr<DriverConn> conn;
  Clock::time_point created;
  Clock::time_point returned;
  // When it was handed to its caller, while an observer listens (zero
  // otherwise): how long it was held is told when it comes back.
  Clock::time_point lent{};
  // The pool it was closed for room from, while an observer listens.
  std::shared_ptr<const PoolWatch> evictedFrom;
  // Its caller's statements may have changed the session's role: set back
  // when it comes back (see DB::WithRoleRestored).
  bool restoresRole = false;
};

// A pool's place in its budget's list of pools with idle connections.
struct IdleListNode {
  PoolState* pool = nullptr;
  IdleListNode* prev = nullptr;  // the budget's mutex
  IdleListNode* next = nullptr;  // the budget's mutex
  // The pool's last give-back when it took its place (the budget's mutex):
  // a later one means it was used since.
  Clock::time_point stamp{};
  // On the list: changed under the budget's mutex (and the pool's when it
  // comes off), read by the pool under its own mutex alone.
  std::atomic<bool> listed{false};
};

// Pools with idle connections, least recently used first (the budget's mutex).
class IdleList {
 public:
  IdleListNode* front() const { return head_; }
  void pushBack(IdleListNode& n);
  void remove(IdleListNode& n);
  void moveToBack(IdleListNode& n) {
    remove(n);
    pushBack(n);
  }

 private:
  IdleListNode* head_ = nullptr;
  IdleListNode* tail_ = nullptr;
};

// A count of things under way with the most seen at once.
struct PeakCounter {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter();
  void leave() { now.fetch_sub(1); }
};

struct BudgetState : std::enable_shared_from_this<BudgetState> {
  mutable std::mutex mu;
  std::condition_variable cv;          // room, an idle connection, a set-up permit
  std::condition_variable creationCv;  // a tenant creation's turn
  int limit = 0;                       // set by the application; 0: use `derived`
  int derived = 0;                     // from the server; 0 while not known
  bool probing = false;                // a connection that reads the server's limit is out
  int used = 0;                        // slots held
  long long evictions = 0;
  int tenantShare = 0;          // set by the application; 0: half the limit
  int maxConnecting = 0;        // set by the application; 0: a quarter of the limit
  int connecting = 0;           // set-up permits held
  int creations = 0;            // tenant creations under way
  std::atomic<int> waiters{0};  // read without the lock on the give-back path
  // More slots held than the limit (it was lowered), as pools read it when
  // a connection is given back.
  std::atomic<bool> overLimit{false};
  // The limit or a share was set since the budget was made: a pool may
  // hold more than it now may, so give-backs look (until then they need not).
  std::atomic<bool> resized{false};
  // The share of a pool without one of its own, as pools read it under
  // their own mutex (0: none, while the limit is not known).
  std::atomic<int> shareInForce{0};
  std::atomic<long long> shareWaits{0};
  // Connections being set up and tenants being created, counted where the
  // work is done (not where leave is given), at most MaxConnecting() each.
  PeakCounter settingUp;
  PeakCounter creating;
  IdleList idlePools;

  int limitLocked() const { return limit > 0 ? limit : derived; }
  int maxConnectingLocked() const;
  // After a change of the limit or of the share.
  void recomputeShareLocked();
  // After a change of the limit or of the slots held.
  void noteUsedLocked() {
    const int lim = limitLocked();
    overLimit.store(lim > 0 && used > lim, std::memory_order_relaxed);
  }

  // A pool goes away: it leaves the list.
  void removePool(IdleListNode& node);

  enum class Outcome { Granted, OwnIdle, TimedOut };
  struct Grant {
    Outcome outcome = Outcome::TimedOut;
    BudgetSlot slot;
    // Set when the slot was freed by closing another pool's idle connection:
    // the caller destroys it (outside every lock) before connecting.
    std::unique_ptr<PooledConn> evicted;
    // The first connection of a budget without a known limit reads it.
    bool readLimit = false;
    // Held until the new connection is made or the evicted one adopted.
    SetupPermit permit;
    // The caller waited for room.
    bool waited = false;
  };
  // A slot and a set-up permit for a new connection of `self`, waiting
  // until `deadline` at most. OwnIdle: `self` has an idle connection now;
  // take that instead.
  Grant acquire(PoolState& self, Clock::time_point deadline);

  // The outcome of reading the server's limit on a probe connection (`n` <= 0:
  // could not be read; the fallback applies).
  void learned(int n);
  // The probe connection could not be opened: the next caller tries.
  void probeFailed();

  // A pool kept an idle connection at `when`; `unlisted`: it was off the
  // list. Wakes a waiter, for whom it may be closed.
  void idleKept(IdleListNode& node, Clock::time_point when, bool unlisted) {
    if (unlisted || waiters.load() > 0) listAndWake(node, when, unlisted);
  }

  // A pool of `share` connections wants one more: it waits for one of its
  // own. The one place that hears of a tenant held at its share.
  void shareReached(const PoolState& pool, int share);

  // A tenant creation's turn: waits while MaxConnecting() creations are
  // under way (no deadline: a creation's own statements have theirs).
  void beginCreation();
  void endCreation();

  void giveBackOne();
  void permitBack();

 private:
  // Closes the idle connection of the pool used least recently, if one has
  // any: its list brought up to date on the way.
  std::unique_ptr<PooledConn> evictLocked();
  void listAndWake(IdleListNode& node, Clock::time_point when, bool unlisted);
};

// A tenant creation's turn under a budget, counted as under way while it
// lives (ConnBudget::PeakCreating); nothing for a handle without a budget.
class CreationTurn {
 public:
  explicit CreationTurn(const std::shared_ptr<ConnBudget>& budget);
  ~CreationTurn();
  CreationTurn(const CreationTurn&) = delete;
  CreationTurn& operator=(const CreationTurn&) = delete;

 private:
  std::shared_ptr<BudgetState> budget_;
};

// Reads the server's connection limit for ordinary clients on `conn` and
// returns the default budget derived from it; 0 when it cannot be read.
int DefaultBudgetFor(const ServerDriver& server, DriverConn& conn);

// What the budget asks of a pool, under the pool's mutex (the budget's is
// held); defined with the pool.
//
// Whether `pool` has an idle connection now.
bool HasIdle(PoolState& pool);
// The budget met `node` at the front of its list: when the pool has no idle
// connection, it is marked off the list (the caller takes it off) and
// Empty is returned; when it kept one since `node.stamp`, the stamp moves to
// that time and UsedSince is returned; otherwise Oldest.
enum class IdleLook { Empty, UsedSince, Oldest };
IdleLook LookAtIdle(PoolState& pool, IdleListNode& node);
// Takes the oldest idle connection of `pool` (its open count is lowered);
// `node` is marked off the list when none is left (the caller takes it off).
std::unique_ptr<PooledConn> TakeOldestIdle(PoolState& pool, IdleListNode& node);

}  // namespace zelk::sql::detail
