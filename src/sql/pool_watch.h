// What a pool tells its handle's observer (see zelk/observer.h): connections
// handed out and given back, waits that timed out, idle connections closed
// for another pool, and a tenant held at its share of the budget. And what
// a cursor tells at its close, so that a query's end is seen when its rows
// have been read.
//
// A pool without a watch, or whose hub has no listener, reads one pointer
// more per connection handed out and given back than one without events.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/observer_hub.h"
#include "zelk/sql/budget.h"
#include "zelk/sql/sql.h"

namespace zelk::sql::detail {

struct PoolState;

// The pools of one server handle and of its tenant handles, for counting
// their connections: a pool joins when it is watched and leaves when it is
// destroyed. Its mutex is taken before a pool's, never under one.
struct PoolCensus {
  std::mutex mu;
  std::vector<PoolState*> pools;
};

// The pool's name in events, and where they go.
struct PoolWatch {
  std::shared_ptr<zelk::detail::ObserverHub> hub;
  std::string tenant;  // empty for a server handle's own pool
  std::string server;
  std::shared_ptr<PoolCensus> census;

  Observer* listener() const { return hub ? hub->current() : nullptr; }
};

// Sets the watch of `pool`; call before the pool's first use (a pool keeps
// its first watch).
void WatchPool(DB& pool, std::shared_ptr<const PoolWatch> watch);

// Tells the observer of `pool` that it holds its share of the budget while
// others wait (PoolEventKind::CapReached). Called by the budget with no lock
// held.
void TellCapReached(const PoolState& pool);

// Told once when a cursor closes (read to the end, closed, or destroyed):
// the rows it stepped over, and the error that ended the reading or the
// closing, if any.
class CursorWatch {
 public:
  virtual ~CursorWatch() = default;
  virtual void closed(long long rows, const Error& err) noexcept = 0;
};

// Hands `watch` to an open cursor; a closed or empty cursor tells it at once
// with no rows.
void WatchCursor(Cursor& cursor, std::unique_ptr<CursorWatch> watch);

// The connections of every pool of `census`, the callers waiting for one,
// and the limit of `budget`.
struct BudgetConnections {
  long long idle = 0;
  long long used = 0;
  long long pending = 0;
  long long limit = 0;
};
BudgetConnections CountConnections(PoolCensus& census, const ConnBudget& budget);

}  // namespace zelk::sql::detail
