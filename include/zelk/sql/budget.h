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
// timeout error (IsPoolTimeout), which names the budget. Each pool's own
// limits (SetMaxOpenConns ...) still hold inside the budget.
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

  const std::shared_ptr<detail::BudgetState>& State() const { return state_; }

 private:
  std::shared_ptr<detail::BudgetState> state_;
};

}  // namespace zelk::sql
