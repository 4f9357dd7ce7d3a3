// The shared state behind ConnBudget and the slot every budgeted connection
// holds. The pool (pool.cpp) asks for a slot before it connects and keeps it
// in the connection; the slot gives its count back when the connection is
// destroyed, so the count is right on every path that closes one.
//
// Locking: a budget's mutex may be held while a pool's mutex is taken (to find
// an idle connection to close), never the other way round; pools call into
// the budget only with their own mutex released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/driver.h"
#include "zelk/sql/budget.h"

namespace zelk::sql::detail {

using Clock = std::chrono::steady_clock;

struct PoolState;
struct BudgetState;
struct ServerDriver;

// One connection's share of a budget; empty for a pool without one.
class BudgetSlot {
 public:
  BudgetSlot() = default;
  explicit BudgetSlot(std::shared_ptr<BudgetState> budget) : budget_(std::move(budget)) {}
  BudgetSlot(BudgetSlot&& o) noexcept = default;
  BudgetSlot& operator=(BudgetSlot&& o) noexcept {
    if (this != &o) {
      giveBack();
      budget_ = std::move(o.budget_);
    }
    return *this;
  }
  ~BudgetSlot() { giveBack(); }

  explicit operator bool() const { return budget_ != nullptr; }
  // Passes the count on without giving it back (a closed idle connection's
  // slot taken over by the connection that replaces it).
  BudgetSlot transfer() { return BudgetSlot(std::move(budget_)); }

 private:
  void giveBack();
  std::shared_ptr<BudgetState> budget_;
};

// A connection as the pool keeps it.
struct PooledConn {
  // First, so that it is given back after the connection is closed.
  BudgetSlot slot;
  std::unique_ptr<DriverConn> conn;
  Clock::time_point created;
  Clock::time_point returned;
};

struct BudgetState : std::enable_shared_from_this<BudgetState> {
  mutable std::mutex mu;
  std::condition_variable cv;
  int limit = 0;         // set by the application; 0: use `derived`
  int derived = 0;       // from the server; 0 while not known
  bool probing = false;  // a connection that reads the server's limit is out
  int used = 0;          // slots held
  long long evictions = 0;
  std::atomic<int> waiters{0};  // read without the lock on the give-back path
  // The pools drawing from the budget; a pool takes itself out when destroyed.
  std::vector<PoolState*> pools;

  int limitLocked() const { return limit > 0 ? limit : derived; }

  void addPool(PoolState* pool);
  void removePool(PoolState* pool);

  enum class Outcome { Granted, OwnIdle, TimedOut };
  struct Grant {
    Outcome outcome = Outcome::TimedOut;
    BudgetSlot slot;
    // Set when the slot was freed by closing another pool's idle connection:
    // the caller destroys it (outside every lock) before connecting.
    std::unique_ptr<PooledConn> evicted;
    // The first connection of a budget without a known limit reads it.
    bool readLimit = false;
  };
  // A slot for a new connection of `self`, waiting until `deadline` at most.
  // OwnIdle: `self` has an idle connection now; take that instead.
  Grant acquire(PoolState& self, Clock::time_point deadline);

  // The outcome of reading the server's limit on a probe connection (`n` <= 0:
  // could not be read; the fallback applies).
  void learned(int n);
  // The probe connection could not be opened: the next caller tries.
  void probeFailed();

  // Wakes a waiter: a pool kept an idle connection that may be closed for it.
  void idleAvailable();

  void giveBackOne();
};

// Reads the server's connection limit for ordinary clients on `conn` and
// returns the default budget derived from it; 0 when it cannot be read.
int DefaultBudgetFor(const ServerDriver& server, DriverConn& conn);

// Takes the oldest idle connection of `pool` if it has one (its open count is
// lowered); the caller holds the budget's mutex. Defined with the pool.
std::unique_ptr<PooledConn> TakeOldestIdle(PoolState& pool);
// When `pool` last gave a connection back to its idle list, if it holds one
// now; false when its idle list is empty. The caller holds the budget's mutex.
bool IdleLastUse(PoolState& pool, Clock::time_point& lastUse);

}  // namespace zelk::sql::detail
