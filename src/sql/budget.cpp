// ConnBudget: counting, waiting for room, and closing another pool's idle
// connection to make room (see budget.h for the locking rules).
#include "sql/budget.h"

#include <algorithm>
#include <charconv>

#include "sql/current_row.h"
#include "sql/driver.h"
#include "sql/pool_watch.h"
#include "sql/servers.h"

namespace zelk::sql {

ConnBudget::ConnBudget(int limit) : state_(std::make_shared<detail::BudgetState>()) {
  state_->limit = limit > 0 ? limit : 0;
  state_->recomputeShareLocked();  // not shared yet
}

ConnBudget::~ConnBudget() = default;

void ConnBudget::SetLimit(int n) {
  {
    std::lock_guard lk(state_->mu);
    const int limit = n > 0 ? n : 0;
    if (limit != state_->limit) state_->resized.store(true);
    state_->limit = limit;
    state_->recomputeShareLocked();
    state_->noteUsedLocked();
  }
  state_->cv.notify_all();
  state_->creationCv.notify_all();
}

void ConnBudget::SetTenantShare(int n) {
  std::lock_guard lk(state_->mu);
  const int share = n > 0 ? n : 0;
  if (share != state_->tenantShare) state_->resized.store(true);
  state_->tenantShare = share;
  state_->recomputeShareLocked();
}

int ConnBudget::TenantShare() const {
  return state_->shareInForce.load();
}

void ConnBudget::SetMaxConnecting(int n) {
  {
    std::lock_guard lk(state_->mu);
    state_->maxConnecting = n > 0 ? n : 0;
  }
  state_->cv.notify_all();
  state_->creationCv.notify_all();
}

int ConnBudget::MaxConnecting() const {
  std::lock_guard lk(state_->mu);
  return state_->maxConnectingLocked();
}

int ConnBudget::PeakConnecting() const {
  return state_->settingUp.peak.load();
}

int ConnBudget::PeakCreating() const {
  return state_->creating.peak.load();
}

long long ConnBudget::ShareWaits() const {
  return state_->shareWaits.load();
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

void GiveBackSlot(BudgetState& budget) {
  budget.giveBackOne();
}

void GiveBackPermit(BudgetState& budget) {
  budget.permitBack();
}

void GiveBackHeld(std::shared_ptr<BudgetState>& held, void (*giveBack)(BudgetState&)) {
  const std::shared_ptr<BudgetState> budget = std::move(held);
  giveBack(*budget);
}

void IdleList::pushBack(IdleListNode& n) {
  n.prev = tail_;
  n.next = nullptr;
  (tail_ ? tail_->next : head_) = &n;
  tail_ = &n;
}

void IdleList::remove(IdleListNode& n) {
  (n.prev ? n.prev->next : head_) = n.next;
  (n.next ? n.next->prev : tail_) = n.prev;
  n.prev = n.next = nullptr;
}

void PeakCounter::enter() {
  const int n = now.fetch_add(1) + 1;
  int seen = peak.load();
  while (n > seen && !peak.compare_exchange_weak(seen, n)) {
  }
}

int BudgetState::maxConnectingLocked() const {
  if (maxConnecting > 0) return maxConnecting;
  // A quarter of the budget: the other three quarters keep serving while a
  // wave of cold tenants connects.
  return std::max(1, limitLocked() / 4);
}

void BudgetState::recomputeShareLocked() {
  const int lim = limitLocked();
  int share = tenantShare > 0 ? tenantShare : lim / 2;
  if (lim > 0) share = std::clamp(share, 1, lim);
  shareInForce.store(lim > 0 ? share : 0);
}

void BudgetState::giveBackOne() {
  {
    std::lock_guard lk(mu);
    --used;
    noteUsedLocked();
  }
  cv.notify_one();
}

void BudgetState::permitBack() {
  {
    std::lock_guard lk(mu);
    --connecting;
  }
  cv.notify_one();
}

void BudgetState::removePool(IdleListNode& node) {
  std::lock_guard lk(mu);
  if (node.listed.load()) {
    idlePools.remove(node);
    node.listed.store(false);
  }
}

void BudgetState::listAndWake(IdleListNode& node, Clock::time_point when, bool unlisted) {
  {
    // Taking the mutex also orders a wake-up after a waiter's look at the
    // idle connections, so it is not lost.
    std::lock_guard lk(mu);
    if (unlisted && !node.listed.load()) {
      node.stamp = when;
      idlePools.pushBack(node);
      node.listed.store(true);
    }
  }
  if (waiters.load() > 0) cv.notify_all();
}

void BudgetState::shareReached(const PoolState& pool, int /*share*/) {
  shareWaits.fetch_add(1);
  TellCapReached(pool);
}

void BudgetState::learned(int n) {
  {
    std::lock_guard lk(mu);
    probing = false;
    derived = n > 0 ? n : kFallbackBudget;
    recomputeShareLocked();
    noteUsedLocked();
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

void BudgetState::beginCreation() {
  std::unique_lock lk(mu);
  creationCv.wait(lk, [&] { return creations < maxConnectingLocked(); });
  ++creations;
}

void BudgetState::endCreation() {
  {
    std::lock_guard lk(mu);
    --creations;
  }
  creationCv.notify_one();
}

CreationTurn::CreationTurn(const std::shared_ptr<ConnBudget>& budget)
    : budget_(budget ? budget->State() : nullptr) {
  if (!budget_) return;
  budget_->beginCreation();
  budget_->creating.enter();
}

CreationTurn::~CreationTurn() {
  if (!budget_) return;
  budget_->creating.leave();
  budget_->endCreation();
}

std::unique_ptr<PooledConn> BudgetState::evictLocked() {
  // Each step takes a pool off the list or moves it to the end: both are
  // paid for by the pool's coming on the list or being used since, so the
  // walk costs a few steps per call on average whatever the number of pools.
  while (IdleListNode* node = idlePools.front()) {
    switch (LookAtIdle(*node->pool, *node)) {
      case IdleLook::Empty:
        idlePools.remove(*node);
        continue;
      case IdleLook::UsedSince:
        idlePools.moveToBack(*node);
        continue;
      case IdleLook::Oldest:
        break;
    }
    auto pc = TakeOldestIdle(*node->pool, *node);
    if (!node->listed.load()) idlePools.remove(*node);
    if (pc) return pc;
  }
  return nullptr;
}

BudgetState::Grant BudgetState::acquire(PoolState& self, Clock::time_point deadline) {
  Grant grant;
  std::unique_lock lk(mu);
  // Counted before the idle lists are looked at: a pool that keeps an idle
  // connection after that look sees the waiter and wakes it.
  ++waiters;
  bool lastTry = false;
  for (;;) {
    const int lim = limitLocked();
    if (lim == 0) {
      if (!probing) {
        probing = true;
        ++used;
        ++connecting;
        grant.slot = BudgetSlot(shared_from_this());
        grant.permit = SetupPermit(shared_from_this());
        grant.readLimit = true;
        grant.outcome = Outcome::Granted;
        break;
      }
    } else {
      const bool mayConnect = connecting < maxConnectingLocked();
      if (mayConnect && used < lim) {
        ++used;
        ++connecting;
        grant.slot = BudgetSlot(shared_from_this());
        grant.permit = SetupPermit(shared_from_this());
        grant.outcome = Outcome::Granted;
        break;
      }
      if (HasIdle(self)) {  // its own idle connection came back meanwhile
        grant.outcome = Outcome::OwnIdle;
        break;
      }
      if (mayConnect) {
        if (auto pc = evictLocked()) {
          ++evictions;
          ++connecting;
          // Its slot passes to the new connection (a connection opened
          // before the pool joined the budget had none: count one now).
          if (pc->slot) {
            grant.slot = pc->slot.transfer();
          } else {
            ++used;
            grant.slot = BudgetSlot(shared_from_this());
          }
          grant.permit = SetupPermit(shared_from_this());
          grant.evicted = std::move(pc);
          grant.outcome = Outcome::Granted;
          break;
        }
      }
    }
    if (lastTry) {
      grant.outcome = Outcome::TimedOut;
      break;
    }
    grant.waited = true;
    if (deadline == Clock::time_point::max()) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      lastTry = true;
    }
  }
  noteUsedLocked();  // a connection opened before its pool joined counts now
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
