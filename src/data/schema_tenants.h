// Tenants as schemas of one shared PostgreSQL database (Placement::Schema).
//
// Every tenant handle of a server handle (and of its copies) draws from one
// pool on the shared database: any of its connections serves any tenant,
// since the compiler qualifies every table by the tenant's schema, so a
// tenant without a connection of its own costs none. The pool lives while
// a handle that may use it does, and is closed with the last one.
#pragma once

#include <memory>
#include <string>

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

// The pool on the shared database `dsn` of the handles that draw from
// `budget`: the one that lives, or a new one (not connected yet) with the
// time limits `timeouts`.
Result<std::shared_ptr<SharedSchemaPool>> sharedSchemaPool(
    const std::string& driver, const std::string& dsn,
    const std::shared_ptr<sql::ConnBudget>& budget, const sql::Timeouts& timeouts,
    std::shared_ptr<const sql::detail::PoolWatch> watch = nullptr);

}  // namespace zelk::detail
