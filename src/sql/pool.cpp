// The connection pool and the handles built on it: DB, Conn, Tx, Stmt, Cursor
// and Row.
//
// A connection is either idle (in PoolState::idle) or owned by exactly one
// ConnLease. A lease is shared by the handles that use its connection (a
// Conn, its Tx, their open Cursors); when the last of them lets go, the lease's
// destructor gives the connection back to the pool, which keeps it idle,
// closes it (broken, session not clean, too old, too many idle) or hands it
// to a waiting caller. What decides between keeping and closing is written
// once, in PoolState::Release.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sql/budget.h"
#include "sql/current_row.h"
#include "sql/driver.h"
#include "sql/pool_watch.h"
#include "sql/recycled_block.h"
#include "sql/redact.h"
#include "sql/servers.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {

const Error& ErrNoRows() {
  static const Error e("sql: no rows in result set");
  return e;
}
bool IsNoRows(const Error& err) {
  return err && err == ErrNoRows();
}
const Error& ErrDBClosed() {
  static const Error e("sql: database is closed");
  return e;
}
const Error& ErrConnDone() {
  static const Error e("sql: connection is already closed");
  return e;
}
const Error& ErrTxDone() {
  static const Error e("sql: transaction has already been committed or rolled back");
  return e;
}
const Error& ErrRowsClosed() {
  static const Error e("sql: Rows are closed");
  return e;
}
static constexpr std::string_view kPoolTimeoutPrefix =
    "sql: timed out waiting for a free connection";
bool IsPoolTimeout(const Error& err) {
  return err && err.Message().starts_with(kPoolTimeoutPrefix);
}

Result<long long> ExecResult::LastInsertId() const {
  if (!hasLastId_) return {0, Error("LastInsertId is not supported by this driver")};
  return {lastId_, {}};
}

namespace detail {

using Clock = std::chrono::steady_clock;

namespace {

Args valuesOf(const RecordArgs& args) {
  Args values;
  values.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) values.push_back(args.ValueAt(i));
  return values;
}

}  // namespace

Result<ExecResult> DriverConn::Exec(std::string_view sql, const RecordArgs& args) {
  return Exec(sql, valuesOf(args), false);
}

Result<std::unique_ptr<DriverRows>> DriverConn::Query(std::string_view sql,
                                                      const RecordArgs& args) {
  return Query(sql, valuesOf(args), false);
}

Error DriverConn::QueryInPlace(std::string_view sql, const RecordArgs& args,
                               FunctionRef<Error(DriverRows&)> read) {
  auto [rows, err] = Query(sql, args);
  if (err) return err;
  Error readErr = read(*rows);
  Error closeErr = rows->Close();
  return readErr ? readErr : closeErr;
}

bool SocketReadable(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n != 0;  // readable, hung up, or poll failed: not usable as idle
}

std::string_view IsolationName(IsolationLevel level) {
  switch (level) {
    case IsolationLevel::Default:
      return "";
    case IsolationLevel::ReadUncommitted:
      return "READ UNCOMMITTED";
    case IsolationLevel::ReadCommitted:
      return "READ COMMITTED";
    case IsolationLevel::RepeatableRead:
      return "REPEATABLE READ";
    case IsolationLevel::Serializable:
      return "SERIALIZABLE";
  }
  return "";
}

struct PoolState {
  std::string driver;
  const ServerDriver* server = nullptr;  // the entry of `driver`
  std::unique_ptr<Connector> connector;
  // The password of the connection string, kept out of connect errors.
  std::string secret;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<PooledConn>> idle;  // most recently returned last
  int numOpen = 0;                                // idle + in use + being connected
  int waiters = 0;
  bool closed = false;

  int maxOpen = 0;
  int maxIdle = 2;
  Timeouts timeouts;
  // The server's limit on each statement of this pool's connections (zero:
  // the server's default), set on a connection when it is handed out with
  // another.
  std::chrono::milliseconds statementLimit{0};
  // Shared with the other pools of a server handle; set before first use.
  std::shared_ptr<BudgetState> budget;
  // This pool's place among the budget's pools with idle connections.
  IdleListNode budgetNode;
  // When a connection was last kept idle (read by the budget, see LookAtIdle).
  Clock::time_point lastKept{};
  // This pool's own share of the budget; 0: the budget's.
  int share = 0;
  // Where its events go (see pool_watch.h); set before first use.
  std::shared_ptr<const PoolWatch> watch;
  Clock::duration maxLifetime{0};
  Clock::duration maxIdleTime{0};

  long long waitCount = 0;
  std::chrono::nanoseconds waitDuration{0};
  long long maxIdleClosed = 0;
  long long maxIdleTimeClosed = 0;
  long long maxLifetimeClosed = 0;

  // Takes an idle connection or opens one, waiting while maxOpen are in use
  // (at most timeouts.poolWait), with the session at statement time limit
  // `handOut.limit` (kPoolsLimit: statementLimit).
  Result<std::unique_ptr<PooledConn>> Acquire(const HandOut& handOut = {}) {
    Observer* listener = watch ? watch->listener() : nullptr;
    auto got = listener ? acquireTold(handOut.limit, *listener) : acquire(handOut.limit, nullptr);
    if (!got.err) got.value->restoresRole = handOut.restoresRole;
    return got;
  }
  // Acquire's work; sets `*waited` (when given) if the caller had to wait
  // for room.
  Result<std::unique_ptr<PooledConn>> acquire(std::chrono::milliseconds wanted, bool* waited);
  // Acquire with its events told to `listener`.
  Result<std::unique_ptr<PooledConn>> acquireTold(std::chrono::milliseconds wanted,
                                                  Observer& listener);
  void tellReleased(PooledConn& pc);
  void tellEvicted(const PoolWatch& from) const;
  // Takes a connection back. `heldAsConn`: a caller had it as a Conn, so its
  // session is reset before anyone else gets it.
  void Release(std::unique_ptr<PooledConn> pc, bool heldAsConn = false);
  // Drops idle connections past their limits or beyond maxIdle; the caller
  // destroys the returned ones outside the lock.
  std::vector<std::unique_ptr<PooledConn>> trimLocked(Clock::time_point now);
  Result<std::unique_ptr<PooledConn>> connectCounted(const Timeouts& limits, BudgetSlot slot,
                                                     bool readBudgetLimit, SetupPermit permit = {});
  std::unique_ptr<PooledConn> adoptedEvicted(BudgetState::Grant grant);
  Result<std::unique_ptr<PooledConn>> withStatementLimit(Result<std::unique_ptr<PooledConn>> got,
                                                         std::chrono::milliseconds limit);
  // The connector's Connect and Adopt, counted as set-ups under way while
  // they run (ConnBudget::PeakConnecting).
  Result<std::unique_ptr<DriverConn>> connect(const Timeouts& limits);
  bool adopt(DriverConn& conn, const Timeouts& limits);
  // The most connections this pool may open: its own limit or its share of
  // the budget, whichever is lower (0: no limit); `byShare` tells which.
  int openCapLocked(bool& byShare) const;
  Error poolTimeoutError(bool byShare) const;
  // Above its share or its budget above its limit (one of them was
  // lowered): a connection given back is closed, not kept.
  bool overBudgetLocked() const {
    if (!budget->resized.load(std::memory_order_relaxed)) return false;
    if (budget->overLimit.load(std::memory_order_relaxed)) return true;
    const int ofBudget = share > 0 ? share : budget->shareInForce.load(std::memory_order_relaxed);
    return ofBudget > 0 && numOpen > ofBudget && (maxOpen <= 0 || maxOpen > ofBudget);
  }
  Error budgetTimeoutError(const BudgetState& spent, Clock::duration waited) const;

  PoolState() { budgetNode.pool = this; }
  ~PoolState() {
    if (budget) budget->removePool(budgetNode);
    if (watch && watch->census) {
      std::lock_guard lk(watch->census->mu);
      std::erase(watch->census->pools, this);
    }
  }
  // The give-back rule (see Release).
  static bool fitForReuse(PooledConn& pc, bool heldAsConn);

  // Whether a lifetime or idle-time limit is set: without one, no clock is
  // read to hand a connection out.
  bool timeLimited() const {
    return maxLifetime > Clock::duration::zero() || maxIdleTime > Clock::duration::zero();
  }
  // Whether trimLocked could drop anything: a time limit, or more idle
  // connections than kept. Nearly every give-back finds neither.
  bool trimDue() const { return timeLimited() || int(idle.size()) > std::max(maxIdle, 0); }
  bool tooOld(const PooledConn& pc, Clock::time_point now) const {
    return maxLifetime > Clock::duration::zero() && now - pc.created >= maxLifetime;
  }
  bool idleTooLong(const PooledConn& pc, Clock::time_point now) const {
    return maxIdleTime > Clock::duration::zero() && now - pc.returned >= maxIdleTime;
  }
};

Result<std::unique_ptr<PooledConn>> PoolState::acquireTold(std::chrono::milliseconds wanted,
                                                           Observer& listener) {
  const auto start = Clock::now();
  bool waited = false;
  auto got = acquire(wanted, &waited);
  const auto took = zelk::detail::elapsedSince(start);
  if (got.err) {
    if (IsPoolTimeout(got.err)) {
      listener.OnPoolEvent(
          {PoolEventKind::TimedOut, watch->tenant, watch->server, took, waited, {}});
    }
    return got;
  }
  got.value->lent = Clock::now();
  listener.OnPoolEvent({PoolEventKind::Acquired, watch->tenant, watch->server, took, waited, {}});
  return got;
}

void PoolState::tellReleased(PooledConn& pc) {
  const auto held = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - pc.lent);
  pc.lent = {};
  if (Observer* listener = watch ? watch->listener() : nullptr) {
    listener->OnPoolEvent({PoolEventKind::Released, watch->tenant, watch->server, held, false, {}});
  }
}

void PoolState::tellEvicted(const PoolWatch& from) const {
  if (Observer* listener = from.listener()) {
    listener->OnPoolEvent({PoolEventKind::Evicted, from.tenant, from.server,
                           std::chrono::nanoseconds(0), false, watch ? watch->tenant : ""});
  }
}

Result<std::unique_ptr<PooledConn>> PoolState::acquire(std::chrono::milliseconds wanted,
                                                       bool* waited) {
  std::unique_lock lk(mu);
  bool counted = false;
  auto deadline = Clock::time_point::max();
  for (;;) {
    if (closed) return {nullptr, ErrDBClosed()};
    while (!idle.empty()) {
      auto pc = std::move(idle.back());
      idle.pop_back();
      bool old = false, stale = false;
      if (timeLimited()) {
        auto now = Clock::now();
        old = tooOld(*pc, now);
        stale = idleTooLong(*pc, now);
      }
      if (!old && !stale) {
        const auto limit = wanted == kPoolsLimit ? statementLimit : wanted;
        lk.unlock();
        if (pc->conn->Alive()) {
          if (pc->conn->StatementLimit() == limit) return {std::move(pc), {}};
          return withStatementLimit({std::move(pc), {}}, limit);
        }
        pc.reset();  // the server closed it while it was idle
        lk.lock();
      } else {
        (old ? maxLifetimeClosed : maxIdleTimeClosed)++;
        lk.unlock();
        pc.reset();
        lk.lock();
      }
      --numOpen;
      cv.notify_one();
      if (closed) return {nullptr, ErrDBClosed()};
    }
    bool byShare = false;
    const int cap = openCapLocked(byShare);
    if (cap <= 0 || numOpen < cap) {
      ++numOpen;
      Timeouts limits = timeouts;
      const auto limit = wanted == kPoolsLimit ? statementLimit : wanted;
      std::shared_ptr<BudgetState> shared = budget;
      lk.unlock();
      if (!shared) return withStatementLimit(connectCounted(limits, BudgetSlot(), false), limit);
      // The pool's own limit allows one more; the server's budget must too.
      const auto start = Clock::now();
      if (deadline == Clock::time_point::max() && limits.poolWait > Clock::duration::zero()) {
        deadline = start + limits.poolWait;
      }
      auto grant = shared->acquire(*this, deadline);
      if (waited && grant.waited) *waited = true;
      if (grant.evicted && grant.evicted->evictedFrom) tellEvicted(*grant.evicted->evictedFrom);
      if (grant.outcome == BudgetState::Outcome::Granted && grant.evicted &&
          !tooOld(*grant.evicted, Clock::now()) && adopt(*grant.evicted->conn, limits)) {
        return withStatementLimit({adoptedEvicted(std::move(grant)), {}}, limit);
      }
      grant.evicted.reset();  // closed before its replacement connects
      if (grant.outcome == BudgetState::Outcome::Granted) {
        return withStatementLimit(
            connectCounted(limits, std::move(grant.slot), grant.readLimit, std::move(grant.permit)),
            limit);
      }
      lk.lock();
      --numOpen;
      cv.notify_one();
      if (grant.outcome == BudgetState::Outcome::TimedOut) {
        // The budget takes its pools' locks under its own, so its lock is
        // never taken under this pool's.
        lk.unlock();
        return {nullptr, budgetTimeoutError(*shared, Clock::now() - start)};
      }
      continue;  // an idle connection of this pool came back meanwhile
    }
    if (!counted) {
      ++waitCount;
      counted = true;
      if (waited) *waited = true;
      if (timeouts.poolWait > Clock::duration::zero()) deadline = Clock::now() + timeouts.poolWait;
      if (byShare) {
        // Told outside the lock; what changed meanwhile is looked at again.
        lk.unlock();
        budget->shareReached(*this, cap);
        lk.lock();
        continue;
      }
    }
    ++waiters;
    auto start = Clock::now();
    bool timedOut = false;
    if (deadline == Clock::time_point::max()) {
      cv.wait(lk);
    } else {
      timedOut = cv.wait_until(lk, deadline) == std::cv_status::timeout;
    }
    --waiters;
    waitDuration += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    if (timedOut && !closed && idle.empty()) {
      const int capNow = openCapLocked(byShare);
      if (capNow > 0 && numOpen >= capNow) return {nullptr, poolTimeoutError(byShare)};
    }
  }
}

// Opens a connection for a slot already counted in numOpen; the slot is given
// up again on every way out that yields no connection, exceptions included.
// A budget slot (`slot`) is given back the same way with it; when the slot is
// the one that reads the server's limit, a failure lets the next caller read.
Result<std::unique_ptr<PooledConn>> PoolState::connectCounted(const Timeouts& limits,
                                                              BudgetSlot budgetSlot,
                                                              bool readBudgetLimit,
                                                              SetupPermit permit) {
  struct SlotGuard {
    PoolState* pool;
    BudgetState* probe;
    ~SlotGuard() {
      if (!pool) return;
      if (probe) probe->probeFailed();
      {
        std::lock_guard lk(pool->mu);
        --pool->numOpen;
      }
      pool->cv.notify_one();
    }
  } slot{this, readBudgetLimit ? budget.get() : nullptr};
  auto [conn, err] = connect(limits);
  if (err) return {nullptr, RedactSecret(err, secret)};
  auto pc = std::make_unique<PooledConn>();
  pc->conn = std::move(conn);
  pc->created = pc->returned = Clock::now();
  if (readBudgetLimit) budget->learned(DefaultBudgetFor(*server, *pc->conn));
  pc->slot = std::move(budgetSlot);
  slot.pool = nullptr;
  (void)permit;  // held until here: the limit is read too
  return {std::move(pc), {}};
}

namespace {

// Counts a set-up as under way for as long as it lives.
class SettingUp {
 public:
  explicit SettingUp(BudgetState* budget) : counter_(budget ? &budget->settingUp : nullptr) {
    if (counter_) counter_->enter();
  }
  ~SettingUp() {
    if (counter_) counter_->leave();
  }
  SettingUp(const SettingUp&) = delete;
  SettingUp& operator=(const SettingUp&) = delete;

 private:
  PeakCounter* counter_;
};

}  // namespace

Result<std::unique_ptr<DriverConn>> PoolState::connect(const Timeouts& limits) {
  SettingUp counted(budget.get());
  return connector->Connect(limits);
}

bool PoolState::adopt(DriverConn& conn, const Timeouts& limits) {
  SettingUp counted(budget.get());
  return connector->Adopt(conn, limits);
}

// The idle connection another pool gave up to make room, now on this pool's
// database (see Connector::Adopt): the server keeps counting one session,
// where closing it and connecting would have had it count the closed one
// beside its replacement until the closed one's thread has ended. Its age
// still counts for the lifetime limit.
std::unique_ptr<PooledConn> PoolState::adoptedEvicted(BudgetState::Grant grant) {
  auto pc = std::make_unique<PooledConn>();
  pc->conn = std::move(grant.evicted->conn);
  pc->created = grant.evicted->created;
  pc->returned = Clock::now();
  pc->slot = std::move(grant.slot);
  return pc;
}

// The connection `got` with the session at the pool's statement time limit
// `limit`. Nearly every hand-out finds it so already; a new connection, one
// taken over from another pool, or one last used before the limit changed
// has it set now. One that cannot take it is given back (closed when
// broken) and the caller gets the error.
Result<std::unique_ptr<PooledConn>> PoolState::withStatementLimit(
    Result<std::unique_ptr<PooledConn>> got, std::chrono::milliseconds limit) {
  if (got.err || got.value->conn->StatementLimit() == limit) return got;
  if (Error err = got.value->conn->SetStatementLimit(limit)) {
    Release(std::move(got.value));
    return {nullptr, err};
  }
  return got;
}

int PoolState::openCapLocked(bool& byShare) const {
  byShare = false;
  if (!budget) return maxOpen;
  const int ofBudget = share > 0 ? share : budget->shareInForce.load();
  if (ofBudget <= 0 || (maxOpen > 0 && maxOpen <= ofBudget)) return maxOpen;
  byShare = true;
  return ofBudget;
}

Error PoolState::poolTimeoutError(bool byShare) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.poolWait).count();
  bool unused = false;
  std::string limit = std::to_string(openCapLocked(unused));
  if (byShare) limit += ", this pool's share of the server's connection budget";
  return Error(std::string(kPoolTimeoutPrefix) + " (waited " + std::to_string(ms) + " ms; " +
                   std::to_string(numOpen) + " open, the limit is " + limit + ")",
               ErrorCategory::Timeout);
}

Error PoolState::budgetTimeoutError(const BudgetState& spent, Clock::duration waited) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  int limit = 0, used = 0;
  {
    std::lock_guard lk(spent.mu);
    limit = spent.limitLocked();
    used = spent.used;
  }
  return Error(std::string(kPoolTimeoutPrefix) + " (waited " + std::to_string(ms) +
                   " ms; the server's connection budget is spent: " + std::to_string(used) +
                   " of " + std::to_string(limit) + " connections in use, none idle)",
               ErrorCategory::Timeout);
}

bool HasIdle(PoolState& pool) {
  std::lock_guard lk(pool.mu);
  return !pool.idle.empty();
}

IdleLook LookAtIdle(PoolState& pool, IdleListNode& node) {
  std::lock_guard lk(pool.mu);
  if (pool.idle.empty()) {
    node.listed.store(false);
    return IdleLook::Empty;
  }
  if (pool.lastKept > node.stamp) {
    node.stamp = pool.lastKept;
    return IdleLook::UsedSince;
  }
  return IdleLook::Oldest;
}

std::unique_ptr<PooledConn> TakeOldestIdle(PoolState& pool, IdleListNode& node) {
  std::unique_ptr<PooledConn> pc;
  {
    std::lock_guard lk(pool.mu);
    if (!pool.idle.empty()) {
      pc = std::move(pool.idle.front());
      pool.idle.erase(pool.idle.begin());
      --pool.numOpen;
    }
    if (pool.idle.empty()) node.listed.store(false);
  }
  if (pc) {
    if (pool.watch && pool.watch->listener()) pc->evictedFrom = pool.watch;
    pool.cv.notify_one();  // the pool has room again under its own limit
  }
  return pc;
}

// The give-back rule, the one place that decides whether a connection may
// serve another call: it must not be broken, a session a caller held as a
// Conn must be reset, and the driver must know the session to be clean (no
// transaction open, no result pending, pinned settings in force). A
// connection that fails any of these is closed, never handed out as it is.
// A caller whose statements may have changed the session's role, which no
// check without a round trip sees, has it set back first (a reset does it
// too).
bool PoolState::fitForReuse(PooledConn& pc, bool heldAsConn) {
  DriverConn& conn = *pc.conn;
  if (conn.Broken()) return false;
  if (heldAsConn) {
    if (!conn.ResetSession()) return false;
  } else if (pc.restoresRole && !conn.RestoreRole()) {
    return false;
  }
  return conn.SessionClean();
}

void PoolState::Release(std::unique_ptr<PooledConn> pc, bool heldAsConn) {
  if (pc->lent != Clock::time_point{}) tellReleased(*pc);
  // Outside the lock: a reset talks to the server.
  const bool reusable = fitForReuse(*pc, heldAsConn);
  std::unique_ptr<PooledConn> toClose;
  std::vector<std::unique_ptr<PooledConn>> trimmed;
  bool keptIdle = false;
  bool unlisted = false;
  bool someoneWaits = false;
  Clock::time_point now;
  {
    std::lock_guard lk(mu);
    now = Clock::now();
    if (closed || !reusable) {
      toClose = std::move(pc);
    } else if (tooOld(*pc, now)) {
      ++maxLifetimeClosed;
      toClose = std::move(pc);
    } else if (budget && overBudgetLocked()) {
      toClose = std::move(pc);
    } else if (waiters > 0 || int(idle.size()) < maxIdle) {
      pc->returned = lastKept = now;
      idle.push_back(std::move(pc));
    } else {
      ++maxIdleClosed;
      toClose = std::move(pc);
    }
    if (toClose) --numOpen;
    if (trimDue()) trimmed = trimLocked(now);
    keptIdle = !toClose && budget;
    unlisted = keptIdle && !budgetNode.listed.load(std::memory_order_relaxed);
    someoneWaits = waiters > 0;  // only Acquire waits on cv, counted in `waiters`
  }
  if (someoneWaits) cv.notify_one();
  // The budget may close it for a caller of another pool.
  if (keptIdle) budget->idleKept(budgetNode, now, unlisted);
}

std::vector<std::unique_ptr<PooledConn>> PoolState::trimLocked(Clock::time_point now) {
  std::vector<std::unique_ptr<PooledConn>> out;
  for (auto it = idle.begin(); it != idle.end();) {
    bool old = tooOld(**it, now), stale = idleTooLong(**it, now);
    if (old || stale) {
      (old ? maxLifetimeClosed : maxIdleTimeClosed)++;
      out.push_back(std::move(*it));
      it = idle.erase(it);
    } else {
      ++it;
    }
  }
  int keep = std::max(maxIdle, 0);
  while (int(idle.size()) > keep) {
    ++maxIdleClosed;
    out.push_back(std::move(idle.front()));
    idle.erase(idle.begin());
  }
  numOpen -= int(out.size());
  return out;
}

struct ConnLease {
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<PooledConn> pc;
  // Taken as a Conn: the caller may have changed the session.
  bool heldAsConn = false;

  ConnLease(std::shared_ptr<PoolState> p, std::unique_ptr<PooledConn> c)
      : pool(std::move(p)), pc(std::move(c)) {}
  ~ConnLease() {
    if (pc) pool->Release(std::move(pc), heldAsConn);
  }
  DriverConn* conn() const { return pc->conn.get(); }
};

struct CursorState : RecycledBlock<CursorState> {
  // The connection: shared with the Conn or Tx the query ran on, or, for a
  // query on the pool itself, held here alone (no second allocation).
  std::shared_ptr<ConnLease> lease;
  std::optional<ConnLease> ownLease;
  std::unique_ptr<DriverRows> rows;
  std::optional<CurrentRow> current;  // on `rows` while they are open
  Error err;
  bool closed = false;
  Error closeErr;
  // Told at the close (see pool_watch.h); null unless an observer listens.
  std::unique_ptr<CursorWatch> watch;

  void open(std::unique_ptr<DriverRows> r) {
    rows = std::move(r);
    current.emplace(*rows);
  }
  bool onRow() const { return !closed && current->onRow(); }

  void close() {
    if (closed) return;
    closed = true;
    const long long read = watch ? static_cast<long long>(current->rowsRead()) : 0;
    current.reset();
    closeErr = rows->Close();
    rows.reset();
    lease.reset();
    ownLease.reset();
    if (watch) std::exchange(watch, nullptr)->closed(read, err ? err : closeErr);
  }
};

namespace {

Result<Cursor> makeCursor(std::shared_ptr<ConnLease> lease, std::unique_ptr<DriverRows> rows) {
  auto st = std::make_unique<CursorState>();
  st->lease = std::move(lease);
  st->open(std::move(rows));
  return {Cursor(std::move(st)), {}};
}

Result<Cursor> queryOn(const std::shared_ptr<ConnLease>& lease, std::string_view sql, ArgsView args,
                       bool prepared) {
  auto [rows, err] = lease->conn()->Query(sql, args, prepared);
  if (err) return {Cursor(), err};
  return makeCursor(lease, std::move(rows));
}

// Runs a query (`run` on the driver's connection) on a connection taken
// from the pool for the cursor alone.
template <class Run>
Result<Cursor> queryOnPool(const std::shared_ptr<PoolState>& pool, const HandOut& handOut,
                           Run&& run) {
  if (!pool) return {Cursor(), ErrDBClosed()};
  // Made before the connection is taken: nothing can fail between taking it
  // and handing it to the lease, which gives it back on every way out.
  auto st = std::make_unique<CursorState>();
  auto [pc, err] = pool->Acquire(handOut);
  if (err) return {Cursor(), err};
  ConnLease& lease = st->ownLease.emplace(pool, std::move(pc));
  auto [rows, queryErr] = run(*lease.conn());
  if (queryErr) return {Cursor(), queryErr};
  st->open(std::move(rows));
  return {Cursor(std::move(st)), {}};
}

Row rowFrom(Result<Cursor> r) {
  if (r.err) return Row(std::move(r.err));
  return Row(std::move(r.value));
}

}  // namespace

}  // namespace detail

using detail::ConnLease;
using detail::CursorState;
using detail::PoolState;

// ---------------------------------------------------------------------------
// Cursor

Cursor::Cursor() = default;
Cursor::Cursor(std::unique_ptr<CursorState> state) : s_(std::move(state)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this != &o) {
    (void)Close();  // a cursor given up for another: no caller for its error
    s_ = std::move(o.s_);
  }
  return *this;
}
Cursor::~Cursor() {
  (void)Close();  // an error of an unread rest has no caller left
}

Result<std::vector<std::string>> Cursor::Columns() const {
  if (!s_ || s_->closed) return {{}, ErrRowsClosed()};
  return {s_->rows->Columns(), {}};
}

const std::vector<std::string>& Cursor::ColumnNames() const {
  static const std::vector<std::string> none;
  if (!s_ || s_->closed) return none;
  return s_->rows->Columns();
}

std::size_t Cursor::ColumnCount() const {
  return ColumnNames().size();
}

Result<std::vector<ColumnType>> Cursor::ColumnTypes() const {
  if (!s_ || s_->closed) return {{}, ErrRowsClosed()};
  return {s_->rows->ColumnTypes(), {}};
}

bool Cursor::Next() {
  if (!s_ || s_->closed) return false;
  Error err;
  if (s_->current->next(err)) return true;
  if (err) {
    s_->err = std::move(err);
    s_->close();
  } else if (!s_->rows->HasNextResultSet()) {
    s_->close();
  }
  return false;
}

bool Cursor::NextResultSet() {
  if (!s_ || s_->closed) return false;
  s_->current->leave();
  Error err;
  if (s_->rows->NextResultSet(err)) return true;
  if (err) s_->err = std::move(err);
  s_->close();
  return false;
}

Error Cursor::Err() const {
  return s_ ? s_->err : Error();
}

Error Cursor::Close() {
  if (!s_) return {};
  if (!s_->closed) s_->close();
  return s_->closeErr;
}

namespace {

const Error& scanWithoutRow() {
  static const Error e("sql: Scan called without calling Next");
  return e;
}

}  // namespace

Error Cursor::ScanInto(std::span<const Dest> dest) {
  if (!s_ || s_->closed) return ErrRowsClosed();
  if (!s_->onRow()) return scanWithoutRow();
  return s_->current->scanInto(dest);
}

Error Cursor::ScanColumn(std::size_t i, const Dest& dest) {
  if (!s_ || s_->closed) return ErrRowsClosed();
  if (!s_->onRow()) return scanWithoutRow();
  return s_->current->scanColumn(i, dest);
}

Error Cursor::ScanRecord(const ColumnTargets& targets, void* record) {
  if (!s_ || s_->closed) return ErrRowsClosed();
  if (!s_->onRow()) return scanWithoutRow();
  return s_->current->scanRecord(targets, record);
}

const Value& Cursor::At(std::size_t i) const {
  static const Value null;
  if (!s_ || !s_->onRow() || i >= s_->current->columnCount()) return null;
  return s_->current->value(i);
}

std::size_t Cursor::RemainingRows() const {
  return s_ && !s_->closed ? s_->rows->RemainingRows() : 0;
}

std::size_t Cursor::ExpectedRows() const {
  return s_ && !s_->closed ? s_->rows->ExpectedRows() : 0;
}

bool Cursor::IsNull(std::size_t i) const {
  if (!s_ || !s_->onRow() || i >= s_->current->columnCount()) return true;
  return s_->current->isNull(i);
}

// ---------------------------------------------------------------------------
// Row

Error Row::ScanInto(std::span<const Dest> dest) {
  if (err_) return err_;
  if (used_) return Error("sql: Row already scanned");
  used_ = true;
  if (!rows_.Next()) {
    Error e = rows_.Err();
    (void)rows_.Close();  // the stepping's error is the one to tell
    return e ? e : ErrNoRows();
  }
  Error e = rows_.ScanInto(dest);
  Error c = rows_.Close();
  if (e) return e;
  return c;
}

// ---------------------------------------------------------------------------
// DB

Result<DB> DB::Open(std::string_view driver, std::string_view dsn) {
  const detail::ServerDriver* server = detail::findServerDriver(driver);
  if (!server) return {DB(), Error("sql: unknown driver \"" + std::string(driver) + "\"")};
  Result<std::unique_ptr<detail::Connector>> c = server->newConnector(dsn);
  if (c.err) return {DB(), detail::RedactSecret(c.err, detail::DsnPassword(dsn))};
  DB db;
  db.pool_ = std::make_shared<PoolState>();
  db.pool_->secret = detail::DsnPassword(dsn);
  db.pool_->driver = std::string(driver);
  db.pool_->server = server;
  db.pool_->connector = std::move(c.value);
  return {std::move(db), {}};
}

const std::string& DB::DriverName() const {
  static const std::string none;
  return pool_ ? pool_->driver : none;
}

namespace {

// Runs `fn` on a connection of the pool and gives the connection back.
template <class Fn>
auto withConn(const std::shared_ptr<PoolState>& pool, const detail::HandOut& handOut, Fn&& fn)
    -> decltype(fn(std::declval<detail::DriverConn&>())) {
  using R = decltype(fn(std::declval<detail::DriverConn&>()));
  if (!pool) {
    if constexpr (std::is_same_v<R, Error>) {
      return ErrDBClosed();
    } else {
      return R{{}, ErrDBClosed()};
    }
  }
  auto [pc, err] = pool->Acquire(handOut);
  if (err) {
    if constexpr (std::is_same_v<R, Error>) {
      return err;
    } else {
      return R{{}, err};
    }
  }
  // Given back on every way out, an exception of `fn` included. The
  // caller's handle keeps the pool alive meanwhile: no reference of its own.
  struct GiveBack {
    PoolState& pool;
    std::unique_ptr<detail::PooledConn> pc;
    ~GiveBack() { pool.Release(std::move(pc)); }
  } held{*pool, std::move(pc)};
  return fn(*held.pc->conn);
}

Result<std::shared_ptr<ConnLease>> lease(const std::shared_ptr<PoolState>& pool,
                                         const detail::HandOut& handOut) {
  if (!pool) return {nullptr, ErrDBClosed()};
  auto [pc, err] = pool->Acquire(handOut);
  if (err) return {nullptr, err};
  try {
    return {std::make_shared<ConnLease>(pool, std::move(pc)), {}};
  } catch (...) {
    if (pc) pool->Release(std::move(pc));
    throw;
  }
}

}  // namespace

Error DB::Ping() {
  return withConn(pool_, handOut_, [](detail::DriverConn& c) { return c.Ping(); });
}

Error DB::Close() {
  if (!pool_) return {};
  std::vector<std::unique_ptr<detail::PooledConn>> idle;
  {
    std::lock_guard lk(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->numOpen -= int(idle.size());
  }
  pool_->cv.notify_all();
  return {};
}

bool DB::Closed() const {
  if (!pool_) return true;
  std::lock_guard lk(pool_->mu);
  return pool_->closed;
}

void DB::CloseIdle() {
  if (!pool_) return;
  std::vector<std::unique_ptr<detail::PooledConn>> idle;
  {
    std::lock_guard lk(pool_->mu);
    idle.swap(pool_->idle);
    pool_->numOpen -= int(idle.size());
  }
  pool_->cv.notify_all();
  // The connections close here, outside the lock: closing talks to the
  // server.
}

Result<ExecResult> DB::Exec(std::string_view sql, ArgsView args) {
  return withConn(pool_, handOut_, [&](detail::DriverConn& c) { return c.Exec(sql, args, false); });
}

Result<Cursor> DB::Query(std::string_view sql, ArgsView args) {
  return detail::queryOnPool(pool_, handOut_,
                             [&](detail::DriverConn& c) { return c.Query(sql, args, false); });
}

Result<ExecResult> DB::Exec(std::string_view sql, const RecordArgs& args) {
  return withConn(pool_, handOut_, [&](detail::DriverConn& c) { return c.Exec(sql, args); });
}

Result<Cursor> DB::Query(std::string_view sql, const RecordArgs& args) {
  return detail::queryOnPool(pool_, handOut_,
                             [&](detail::DriverConn& c) { return c.Query(sql, args); });
}

Error DB::QueryEach(std::string_view sql, const RecordArgs& args,
                    FunctionRef<Error(RowView&)> read) {
  return withConn(pool_, handOut_, [&](detail::DriverConn& c) {
    return c.QueryInPlace(sql, args, [&](detail::DriverRows& rows) {
      detail::CurrentRow current(rows);
      RowView row(current);
      Error err;
      while (current.next(err)) {
        if (Error readErr = read(row)) return readErr;
      }
      return err;
    });
  });
}

Row DB::QueryRow(std::string_view sql, ArgsView args) {
  return detail::rowFrom(Query(sql, args));
}

Result<Stmt> DB::Prepare(std::string_view sql) {
  Error err = withConn(pool_, handOut_, [&](detail::DriverConn& c) { return c.Prepare(sql); });
  if (err) return {Stmt(), err};
  return {Stmt(pool_, nullptr, std::string(sql), handOut_), {}};
}

Result<Cursor> DB::QueryPrepared(std::string_view sql, ArgsView args) {
  return detail::queryOnPool(pool_, handOut_,
                             [&](detail::DriverConn& c) { return c.Query(sql, args, true); });
}

Result<Tx> DB::Begin(TxOptions opts) {
  auto [l, err] = lease(pool_, handOut_);
  if (err) return {Tx(), err};
  if (auto e = l->conn()->Begin(opts)) return {Tx(), e};
  return {Tx(std::move(l)), {}};
}

Result<Conn> DB::AcquireConn() {
  auto [l, err] = lease(pool_, handOut_);
  if (err) return {Conn(), err};
  l->heldAsConn = true;
  return {Conn(std::move(l)), {}};
}

void DB::SetMaxOpenConns(int n) {
  if (!pool_) return;
  std::vector<std::unique_ptr<detail::PooledConn>> trimmed;
  {
    std::lock_guard lk(pool_->mu);
    pool_->maxOpen = n > 0 ? n : 0;
    if (n > 0 && pool_->maxIdle > n) pool_->maxIdle = n;
    trimmed = pool_->trimLocked(detail::Clock::now());
  }
  pool_->cv.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  if (!pool_) return;
  std::vector<std::unique_ptr<detail::PooledConn>> trimmed;
  {
    std::lock_guard lk(pool_->mu);
    n = n > 0 ? n : 0;
    if (pool_->maxOpen > 0 && n > pool_->maxOpen) n = pool_->maxOpen;
    pool_->maxIdle = n;
    trimmed = pool_->trimLocked(detail::Clock::now());
  }
  pool_->cv.notify_all();
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  if (!pool_) return;
  std::vector<std::unique_ptr<detail::PooledConn>> trimmed;
  {
    std::lock_guard lk(pool_->mu);
    pool_->maxLifetime = std::chrono::duration_cast<detail::Clock::duration>(d);
    trimmed = pool_->trimLocked(detail::Clock::now());
  }
  pool_->cv.notify_all();
}

void DB::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  if (!pool_) return;
  std::vector<std::unique_ptr<detail::PooledConn>> trimmed;
  {
    std::lock_guard lk(pool_->mu);
    pool_->maxIdleTime = std::chrono::duration_cast<detail::Clock::duration>(d);
    trimmed = pool_->trimLocked(detail::Clock::now());
  }
  pool_->cv.notify_all();
}

void DB::SetTimeouts(const Timeouts& t) {
  if (!pool_) return;
  {
    std::lock_guard lk(pool_->mu);
    pool_->timeouts = t;
  }
  pool_->cv.notify_all();
}

void DB::UseBudget(const std::shared_ptr<ConnBudget>& budget) {
  if (!pool_ || !budget) return;
  std::lock_guard lk(pool_->mu);
  if (!pool_->budget) pool_->budget = budget->State();
}

void DB::SetBudgetShare(int n) {
  if (!pool_) return;
  {
    std::lock_guard lk(pool_->mu);
    const int share = n > 0 ? n : 0;
    if (share == pool_->share) return;
    pool_->share = share;
    if (pool_->budget) pool_->budget->resized.store(true);
  }
  pool_->cv.notify_all();
}

void DB::SetStatementTimeout(std::chrono::milliseconds limit) {
  if (!pool_) return;
  std::lock_guard lk(pool_->mu);
  pool_->statementLimit = std::max(limit, std::chrono::milliseconds::zero());
}

DB DB::WithStatementTimeout(std::chrono::milliseconds limit) const {
  DB view = *this;
  view.handOut_.limit = std::max(limit, std::chrono::milliseconds::zero());
  return view;
}

DB DB::WithRoleRestored() const {
  DB view = *this;
  view.handOut_.restoresRole = true;
  return view;
}

std::chrono::milliseconds DB::StatementTimeout() const {
  if (handOut_.limit != detail::kPoolsLimit) return handOut_.limit;
  if (!pool_) return std::chrono::milliseconds::zero();
  std::lock_guard lk(pool_->mu);
  return pool_->statementLimit;
}

Timeouts DB::GetTimeouts() const {
  if (!pool_) return {};
  std::lock_guard lk(pool_->mu);
  return pool_->timeouts;
}

PoolStats DB::Stats() const {
  PoolStats s;
  if (!pool_) return s;
  std::lock_guard lk(pool_->mu);
  s.maxOpenConnections = pool_->maxOpen;
  s.openConnections = pool_->numOpen;
  s.idle = int(pool_->idle.size());
  s.inUse = pool_->numOpen - s.idle;
  s.waitCount = pool_->waitCount;
  s.waitDuration = pool_->waitDuration;
  s.maxIdleClosed = pool_->maxIdleClosed;
  s.maxIdleTimeClosed = pool_->maxIdleTimeClosed;
  s.maxLifetimeClosed = pool_->maxLifetimeClosed;
  return s;
}

// ---------------------------------------------------------------------------
// Conn

Conn::Conn() = default;
Conn::Conn(std::shared_ptr<ConnLease> lease) : lease_(std::move(lease)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Error Conn::Ping() {
  return lease_ ? lease_->conn()->Ping() : ErrConnDone();
}

Error Conn::Close() {
  if (!lease_) return ErrConnDone();
  lease_.reset();
  return {};
}

Result<ExecResult> Conn::Exec(std::string_view sql, ArgsView args) {
  if (!lease_) return {{}, ErrConnDone()};
  return lease_->conn()->Exec(sql, args, false);
}

Result<Cursor> Conn::Query(std::string_view sql, ArgsView args) {
  if (!lease_) return {Cursor(), ErrConnDone()};
  return detail::queryOn(lease_, sql, args, false);
}

Row Conn::QueryRow(std::string_view sql, ArgsView args) {
  return detail::rowFrom(Query(sql, args));
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!lease_) return {Stmt(), ErrConnDone()};
  if (auto e = lease_->conn()->Prepare(sql)) return {Stmt(), e};
  return {Stmt(nullptr, lease_, std::string(sql)), {}};
}

Result<Tx> Conn::Begin(TxOptions opts) {
  if (!lease_) return {Tx(), ErrConnDone()};
  if (auto e = lease_->conn()->Begin(opts)) return {Tx(), e};
  return {Tx(lease_), {}};
}

// ---------------------------------------------------------------------------
// Tx

Tx::Tx() = default;
Tx::Tx(std::shared_ptr<ConnLease> lease) : lease_(std::move(lease)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // An abandoned transaction: a rollback that fails closes its connection.
    if (lease_) (void)Rollback();
    lease_ = std::move(o.lease_);
  }
  return *this;
}
Tx::~Tx() {
  // An abandoned transaction: a rollback that fails closes its connection.
  if (lease_) (void)Rollback();
}

Error Tx::Commit() {
  if (!lease_) return ErrTxDone();
  Error e = lease_->conn()->Commit();
  lease_.reset();
  return e;
}

Error Tx::Rollback() {
  if (!lease_) return ErrTxDone();
  Error e = lease_->conn()->Rollback();
  lease_.reset();
  return e;
}

Result<ExecResult> Tx::Exec(std::string_view sql, ArgsView args) {
  if (!lease_) return {{}, ErrTxDone()};
  return lease_->conn()->Exec(sql, args, false);
}

Result<Cursor> Tx::Query(std::string_view sql, ArgsView args) {
  if (!lease_) return {Cursor(), ErrTxDone()};
  return detail::queryOn(lease_, sql, args, false);
}

Row Tx::QueryRow(std::string_view sql, ArgsView args) {
  return detail::rowFrom(Query(sql, args));
}

Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (!lease_) return {Stmt(), ErrTxDone()};
  if (auto e = lease_->conn()->Prepare(sql)) return {Stmt(), e};
  return {Stmt(nullptr, lease_, std::string(sql)), {}};
}

// ---------------------------------------------------------------------------
// Stmt

Stmt::Stmt(std::shared_ptr<PoolState> pool, std::shared_ptr<ConnLease> lease, std::string sql,
           detail::HandOut handOut)
    : pool_(std::move(pool)),
      lease_(lease),
      bound_(lease != nullptr),
      sql_(std::move(sql)),
      handOut_(handOut) {}

Result<ExecResult> Stmt::Exec(ArgsView args) {
  if (bound_) {
    auto l = lease_.lock();
    if (!l) return {{}, ErrConnDone()};
    return l->conn()->Exec(sql_, args, true);
  }
  return withConn(pool_, handOut_, [&](detail::DriverConn& c) { return c.Exec(sql_, args, true); });
}

Result<Cursor> Stmt::Query(ArgsView args) {
  if (!bound_) {
    return detail::queryOnPool(pool_, handOut_,
                               [&](detail::DriverConn& c) { return c.Query(sql_, args, true); });
  }
  std::shared_ptr<ConnLease> l = lease_.lock();
  if (!l) return {Cursor(), ErrConnDone()};
  return detail::queryOn(l, sql_, args, true);
}

Row Stmt::QueryRow(ArgsView args) {
  return detail::rowFrom(Query(args));
}

Error Stmt::Close() {
  pool_.reset();
  lease_.reset();
  bound_ = false;
  return {};
}

// ---------------------------------------------------------------------------
// Events

namespace detail {

void WatchPool(DB& db, std::shared_ptr<const PoolWatch> watch) {
  PoolState* pool = db.pool_.get();
  if (!pool || !watch) return;
  {
    std::lock_guard lk(pool->mu);
    if (pool->watch) return;
    pool->watch = watch;
  }
  if (watch->census) {
    std::lock_guard lk(watch->census->mu);
    watch->census->pools.push_back(pool);
  }
}

void TellCapReached(const PoolState& pool) {
  const PoolWatch* watch = pool.watch.get();
  if (Observer* listener = watch ? watch->listener() : nullptr) {
    listener->OnPoolEvent({PoolEventKind::CapReached,
                           watch->tenant,
                           watch->server,
                           std::chrono::nanoseconds(0),
                           true,
                           {}});
  }
}

void WatchCursor(Cursor& cursor, std::unique_ptr<CursorWatch> watch) {
  if (!watch) return;
  CursorState* st = cursor.s_.get();
  if (!st || st->closed) {
    watch->closed(0, st ? (st->err ? st->err : st->closeErr) : Error());
    return;
  }
  st->watch = std::move(watch);
}

BudgetConnections CountConnections(PoolCensus& census, const ConnBudget& budget) {
  BudgetConnections counts;
  counts.limit = budget.Limit();
  // Callers waiting for room in the budget; those waiting under their own
  // pool's limit are counted with the pool.
  counts.pending = budget.State()->waiters.load();
  std::lock_guard lk(census.mu);
  for (PoolState* pool : census.pools) {
    std::lock_guard plk(pool->mu);
    const long long idle = static_cast<long long>(pool->idle.size());
    counts.idle += idle;
    counts.used += pool->numOpen - idle;
    counts.pending += pool->waiters;
  }
  return counts;
}

}  // namespace detail

}  // namespace zelk::sql
