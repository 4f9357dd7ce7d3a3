// Tenants as schemas of one shared PostgreSQL database (Placement::Schema).
//
// Every tenant handle of a server handle (and of its copies) draws from one
// pool on the shared database: any of its connections serves any tenant,
// since the compiler qualifies every table by the tenant's schema, so a
// tenant without a connection of its own costs none. The pool lives while
// a handle that may use it does, and is closed with the last one.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "data/insert.h"
#include "zelk/sql/budget.h"
#include "zelk/sql/sql.h"

namespace zelk::sql::detail {
struct PoolWatch;
}  // namespace zelk::sql::detail

namespace zelk::detail {

class SharedSchemaPool {
 public:
  explicit SharedSchemaPool(sql::DB pool) : pool_(std::move(pool)) {}
  ~SharedSchemaPool();
  SharedSchemaPool(const SharedSchemaPool&) = delete;
  SharedSchemaPool& operator=(const SharedSchemaPool&) = delete;

  sql::DB& Pool() { return pool_; }

 private:
  sql::DB pool_;
};

// The shared pool that a server handle keeps while it is open, so that
// tenants it gives one after another, each let go before the next, reuse its
// connections instead of each making the pool and its first connection
// anew. Shared by the handle's copies. Threads: made to be shared.
class KeptSchemaPool {
 public:
  void Keep(const std::shared_ptr<SharedSchemaPool>& pool) {
    std::lock_guard lock(mutex_);
    pool_ = pool;
  }
  // The pool closes once no tenant handle holds it either.
  void Release() {
    std::shared_ptr<SharedSchemaPool> released;
    std::lock_guard lock(mutex_);
    released.swap(pool_);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<SharedSchemaPool> pool_;
};

// The pool on the shared database `dsn` of the handles that draw from
// `budget`: the one that lives, or a new one (not connected yet) with the
// time limits `timeouts`.
Result<std::shared_ptr<SharedSchemaPool>> sharedSchemaPool(
    const std::string& driver, const std::string& dsn,
    const std::shared_ptr<sql::ConnBudget>& budget, const sql::Timeouts& timeouts,
    std::shared_ptr<const sql::detail::PoolWatch> watch = nullptr);

// A transaction on `pool` that has taken the tenant role `role` as it
// began (SET LOCAL ROLE, in the BEGIN's exchange): it holds the role until
// it ends.
Result<sql::Tx> beginAsRole(sql::DB& pool, const std::string& role);

// A tenant's compiled statement under its role, in a transaction of its
// own. A query's transaction is committed before its rows are read: the
// server has sent them all by then (a compiled text is one statement, whose
// whole result the PostgreSQL driver holds).
Result<sql::ExecResult> execAsRole(sql::DB& pool, const std::string& role,
                                   std::string_view compiled, sql::ArgsView args);
Result<sql::Cursor> queryAsRole(sql::DB& pool, const std::string& role, std::string_view compiled,
                                sql::ArgsView args);

// A tenant's Insert under its role: the row is stored, and the values the
// server generated read back into `record` (when `writable`), in one
// transaction, so that a row whose key cannot be written back is not kept.
Error insertAsRole(sql::DB& pool, const std::string& role, const InsertPlan& plan,
                   const sql::RecordArgs& args, void* record, bool writable);

}  // namespace zelk::detail
