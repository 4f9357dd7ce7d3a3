// A connection budget: one limit on the connections that several pools on the
// same server hold together (the pools of every tenant of a server handle).
//
//   auto budget = std::make_shared<zelk::sql::ConnBudget>(20);
//   tenantA.UseBudget(budget);
//   tenantB.UseBudget(budget);
//
// A pool that needs a new connection while the budget is spent closes an idle
// connection of the pool used least recently (its own idle ones are taken as
// they are); when no pool has an idle connection, the caller waits for one up
// to its pool's wait limit (Timeouts::poolWait) and then fails with the pool
// timeout error (IsPoolTimeout), which names the budget. Finding that
// connection costs the same whatever the number of pools. Each pool's own
// limits (SetMaxOpenConns ...) still hold inside the budget.
//
// A share per pool: no pool holds more than its share of the budget (by
// default half of it, at least one; SetTenantShare for every pool,
// DB::SetBudgetShare for one). A caller of a pool at its share waits for one
// of that pool's own connections, however much of the budget is free: a
// connection given out cannot be taken back when another pool needs it (it
// may be held in a transaction for minutes), so letting one pool take more
// while the others are quiet would have them wait for it as soon as they
// are not. Each tenant handle has a pool of its own: one busy tenant leaves
// the other half of the budget to the others.
//
// Set-ups bounded: at most MaxConnecting() connections are being set up at
// once (connected, or an idle connection moved to another database), and at
// most as many tenant databases created at once (GetTenant), so that a wave
// of cold tenants cannot take the whole budget into set-ups while tenants
// with work wait. A caller waits for its turn before it takes room in the
// budget (no idle connection is closed for it meanwhile).
//
// Without a limit of its own, the budget reads the server's connection limit
// on its first connection and takes half of what ordinary clients may use
// (PostgreSQL: max_connections less superuser_reserved_connections; MySQL:
// max_connections): the other half stays for other processes of the
// application, administrators and tools. Until that is known, one
// connection is opened at a time.
//
// Whether a connection can serve another database depends on the driver. A
// PostgreSQL or SQL Server connection belongs to one database for its whole
// life. A MySQL/MariaDB idle connection taken for room may instead move to the
// waiting pool's database, when both pools connect with the same login and
// settings: it is reset first (COM_RESET_CONNECTION: its prepared statements,
// temporary tables, user variables and session settings go, and the
// connection's statement cache is cleared), then changes database and gets
// the session settings of a new connection. Nothing that one tenant's
// statements left in a session reaches the next tenant.
#pragma once

#include <memory>

namespace zelk::sql {

namespace detail {
struct BudgetState;
}

// Threads: every method may run on many threads at once. Lifetime: kept
// alive by every pool that draws from it.
class ConnBudget {
 public:
  // `limit` <= 0: derived from the server's own limit (see above).
  explicit ConnBudget(int limit = 0);
  ~ConnBudget();
  ConnBudget(const ConnBudget&) = delete;
  ConnBudget& operator=(const ConnBudget&) = delete;

  // A new limit; <= 0 goes back to the one derived from the server. Lowering
  // it closes nothing at once: connections above it are closed as they are
  // given back or taken for room.
  void SetLimit(int n);
  // The limit in force; 0 while it is still to be read from the server.
  int Limit() const;
  // Connections open (or being opened) under the budget now.
  int Open() const;
  // Idle connections closed to make room for another pool's.
  long long Evictions() const;

  // The share of the budget that a pool may hold: `n` connections, or n <= 0
  // for half the limit (at least 1). A pool's own share (DB::SetBudgetShare)
  // comes first. Pools at their share when it is raised take more at their
  // next call; above it when it is lowered, they close connections as they
  // are given back until they are within it.
  void SetTenantShare(int n);
  // The share in force for a pool without one of its own; 0 while the limit
  // is still to be read from the server.
  int TenantShare() const;
  // How many connections may be set up at once, and tenant databases
  // created at once: `n`, or n <= 0 for a quarter of the limit (at least 1).
  void SetMaxConnecting(int n);
  int MaxConnecting() const;
  // The most connections being set up at once, and tenant databases being
  // created at once, since the budget was made.
  int PeakConnecting() const;
  int PeakCreating() const;
  // Calls that waited because their pool held its share.
  long long ShareWaits() const;

  const std::shared_ptr<detail::BudgetState>& State() const { return state_; }

 private:
  std::shared_ptr<detail::BudgetState> state_;
};

}  // namespace zelk::sql
