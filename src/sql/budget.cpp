// ConnBudget: counting, waiting for room, and closing another pool's idle
// connection to make room (see budget.h for the locking rules).
#include "sql/budget.h"

#include <algorithm>
#include <charconv>

#include "sql/current_row.h"
#include "sql/driver.h"
#include "sql/servers.h"

namespace zelk::sql {

ConnBudget::ConnBudget(int limit) : state_(std::make_shared<detail::BudgetState>()) {
  state_->limit = limit > 0 ? limit : 0;
}

ConnBudget::~ConnBudget() = default;

void ConnBudget::SetLimit(int n) {
  {
    std::lock_guard lk(state_->mu);
    state_->limit = n > 0 ? n : 0;
  }
  state_->cv.notify_all();
}

int ConnBudget::Limit() const {
  std::lock_guard lk(state_->mu);
  return state_->limitLocked();
}

int ConnBudget::Open() const {
  std::lock_guard lk(state_->mu);
  return state_->used;
}

long long ConnBudget::Evictions() const {
  std::lock_guard lk(state_->mu);
  return state_->evictions;
}

namespace detail {

namespace {

// The budget when the server's limit cannot be read (a role without the
// right to see it, a server that does not say).
constexpr int kFallbackBudget = 10;

long long integerOf(const Value& v) {
  switch (v.Type()) {
    case ValueType::Int:
      return v.Int();
    case ValueType::Uint:
      return static_cast<long long>(v.Uint());
    case ValueType::Text: {
      long long n = 0;
      const std::string& t = v.Text();
      std::from_chars(t.data(), t.data() + t.size(), n);
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace

void BudgetSlot::giveBack() {
  if (auto b = std::move(budget_)) b->giveBackOne();
}

void BudgetState::giveBackOne() {
  {
    std::lock_guard lk(mu);
    --used;
  }
  cv.notify_one();
}

void BudgetState::addPool(PoolState* pool) {
  std::lock_guard lk(mu);
  pools.push_back(pool);
}

void BudgetState::removePool(PoolState* pool) {
  std::lock_guard lk(mu);
  std::erase(pools, pool);
}

void BudgetState::idleAvailable() {
  if (waiters.load() == 0) return;
  // Taking the mutex orders this wake-up after a waiter's look at the idle
  // lists, so it is not lost.
  { std::lock_guard lk(mu); }
  cv.notify_all();
}

void BudgetState::learned(int n) {
  {
    std::lock_guard lk(mu);
    probing = false;
    derived = n > 0 ? n : kFallbackBudget;
  }
  cv.notify_all();
}

void BudgetState::probeFailed() {
  {
    std::lock_guard lk(mu);
    probing = false;
  }
  cv.notify_all();
}

BudgetState::Grant BudgetState::acquire(PoolState& self, Clock::time_point deadline) {
  Grant grant;
  std::unique_lock lk(mu);
  // Counted before the idle lists are looked at: a pool that keeps an idle
  // connection after that look sees the waiter and wakes it.
  ++waiters;
  bool lastTry = false;
  for (;;) {
    const int limit = limitLocked();
    if (limit == 0 && !probing) {
      probing = true;
      ++used;
      grant.slot = BudgetSlot(shared_from_this());
      grant.readLimit = true;
      grant.outcome = Outcome::Granted;
      break;
    }
    if (limit > 0 && used < limit) {
      ++used;
      grant.slot = BudgetSlot(shared_from_this());
      grant.outcome = Outcome::Granted;
      break;
    }
    if (limit > 0) {
      // Room from the pool whose idle connections have waited longest.
      PoolState* victim = nullptr;
      Clock::time_point victimUse = Clock::time_point::max();
      for (PoolState* pool : pools) {
        Clock::time_point lastUse;
        if (!IdleLastUse(*pool, lastUse)) continue;
        if (pool == &self) {  // its own idle connection came back meanwhile
          victim = pool;
          break;
        }
        if (lastUse < victimUse) {
          victim = pool;
          victimUse = lastUse;
        }
      }
      if (victim == &self) {
        grant.outcome = Outcome::OwnIdle;
        break;
      }
      if (victim) {
        if (auto pc = TakeOldestIdle(*victim)) {
          ++evictions;
          // Its slot passes to the new connection (a connection opened
          // before the pool joined the budget had none: count one now).
          if (pc->slot) {
            grant.slot = pc->slot.transfer();
          } else {
            ++used;
            grant.slot = BudgetSlot(shared_from_this());
          }
          grant.evicted = std::move(pc);
          grant.outcome = Outcome::Granted;
          break;
        }
        continue;
      }
    }
    if (lastTry) {
      grant.outcome = Outcome::TimedOut;
      break;
    }
    if (deadline == Clock::time_point::max()) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      lastTry = true;
    }
  }
  --waiters;
  return grant;
}

int DefaultBudgetFor(const ServerDriver& server, DriverConn& conn) {
  const std::string_view query = server.connectionLimitQuery;
  if (query.empty()) return 0;
  auto [rows, err] = conn.Query(query, {}, false);
  if (err || !rows) return 0;
  CurrentRow row(*rows);
  Error rowErr;
  long long usable = 0;
  if (row.next(rowErr) && row.columnCount() > 0) {
    usable = integerOf(row.value(0));
    while (row.next(rowErr)) {
    }
  }
  (void)rows->Close();  // the limit is read; a broken connection is the pool's to find
  if (usable <= 0) return 0;
  // Half for this handle's tenants, half for everyone else.
  return static_cast<int>(std::clamp(usable / 2, 1LL, 1'000'000LL));
}

}  // namespace detail

}  // namespace zelk::sql
