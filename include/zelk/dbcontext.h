// Server handles, tenant handles, and the results of their queries.
//
//   zelk::AddEntities(demo::Employees{}, demo::Departments{});
//   auto server = zelk::NewZELK({.Driver = "postgres", .Host = "127.0.0.1", .Port = 5432,
//                                .User = user, .Password = password});
//   if (auto err = server->Open()) ...;
//   auto [tenant, err] = server->GetTenant("acme");   // creates and migrates "acme"
//   tenant->Open();                                   // tenants come back closed
//   demo::Employees e{.Code = "E1"};
//   tenant->Insert(e);                                // e.EmployeeId now holds the key
//   auto [list, err2] = zelk::Find<demo::Employees>("len(code)>=?", 2)(*tenant);
//   auto [rows, err3] = tenant->Query("SELECT code, title FROM employees WHERE id > ?", {7});
//   auto [json, err4] = rows.ToJSON();
//
// Statements given to a tenant's Exec, Query and QueryRow are written in the
// portable dialect (MySQL syntax, "?" placeholders) and compiled for the
// tenant's server first; the pool's own operations (Pool(), Begin, Prepare, a
// server handle's Exec/Query/QueryRow) send their text as written.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/cfg.h"
#include "zelk/compiler.h"
#include "zelk/dbscaner.h"
#include "zelk/entity_type.h"
#include "zelk/error.h"
#include "zelk/reflect.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace zelk {

// ---------------------------------------------------------------------------
// Query results.

// One row as column name -> value.
using RowMap = std::map<std::string, sql::Value>;

// A query's result cursor. The owner closes it (the destructor does too).
class Rows {
 public:
  Rows() = default;
  explicit Rows(sql::Rows cursor) : cursor_(std::move(cursor)) {}

  Error Close() { return cursor_.Close(); }
  Result<std::vector<sql::ColumnType>> ColumnTypes() const { return cursor_.ColumnTypes(); }
  Result<std::vector<std::string>> Columns() const { return cursor_.Columns(); }
  Error Err() const { return cursor_.Err(); }
  bool Next() { return cursor_.Next(); }
  bool NextResultSet() { return cursor_.NextResultSet(); }

  // Appends one record per remaining row to `*dest`. Records appended before
  // a failing row stay; the error of the row, or the one that ended the
  // stepping, is returned.
  template <class T>
  Error Scan(std::vector<T>* dest) {
    return scanInto(TypeOf<std::vector<T>>(), dest);
  }

  // Every remaining row as a map; byte strings become text. On failure the
  // rows read so far are dropped and the error is returned.
  Result<std::vector<RowMap>> ToMap();
  // Every remaining row as a JSON array of objects: members sorted by name,
  // two-space indentation, "<", ">", "&" escaped, times in RFC 3339. "[]"
  // when there are no rows. Reading errors are returned, not hidden.
  Result<std::string> ToJSON();

  sql::Rows& Cursor() { return cursor_; }

 private:
  Error scanInto(TypeInfo listType, void* list);
  sql::Rows cursor_;
};

// JSON text of rows as Rows::ToJSON writes it.
std::string RowsToJSON(const std::vector<RowMap>& rows);

// ---------------------------------------------------------------------------
// Handles.

class ZELKTenant;
namespace detail {
class ParkedPool;
}

// The handle of one database server (or, inside a tenant handle, of one
// tenant database). Copies share the pool.
class ZELK {
 public:
  // The pool on the handle's connection string; replaces (does not close) a
  // pool held before. On error the handle keeps its former pool.
  Error Open();
  // "Call Open() before Ping()" when the handle has no pool.
  Error Ping();
  const IExecutor* GetExecutor() const { return executor_.get(); }
  std::shared_ptr<ICompiler> GetCompiler() const { return compiler_; }

  // Creates database `dbName` when missing, brings the tables of every
  // registered entity type up to date, and returns its handle with its pool
  // closed: call Open on it before use. This handle is not changed.
  //
  // A database that this model was migrated into before (by any process)
  // is recognised by the model's fingerprint, which migration stores in its
  // table "zelk-model-fingerprint": then GetTenant costs one connection and
  // one query, and Open takes that connection over.
  //
  // Refused before anything is created: names with white space at either
  // end, the server's own databases, and names that the server would fold
  // onto an existing database of another spelling ("tenant name "Acme"
  // collides with existing database "acme"").
  Result<std::shared_ptr<ZELKTenant>> GetTenant(const std::string& dbName) const;

  // The pool's own operations; statements are sent as written.
  sql::DB& Pool() { return pool_; }
  const sql::DB& Pool() const { return pool_; }
  Error Close() { return pool_.Close(); }
  Result<sql::ExecResult> Exec(std::string_view query, sql::ArgsView args = {});
  Result<sql::Rows> Query(std::string_view query, sql::ArgsView args = {});
  sql::Row QueryRow(std::string_view query, sql::ArgsView args = {});
  Result<sql::Tx> Begin(sql::TxOptions opts = {}) { return pool_.Begin(opts); }
  Result<sql::Conn> AcquireConn() { return pool_.AcquireConn(); }
  Result<sql::Stmt> Prepare(std::string_view query) { return pool_.Prepare(query); }
  void SetMaxOpenConns(int n) { pool_.SetMaxOpenConns(n); }
  void SetMaxIdleConns(int n) { pool_.SetMaxIdleConns(n); }
  void SetConnMaxLifetime(std::chrono::nanoseconds d) { pool_.SetConnMaxLifetime(d); }
  void SetConnMaxIdleTime(std::chrono::nanoseconds d) { pool_.SetConnMaxIdleTime(d); }
  sql::PoolStats Stats() const { return pool_.Stats(); }
  // The connection budget that every pool of this handle, of its copies and
  // of the tenant handles it gives draws from (see sql::ConnBudget): `n`
  // connections, or n <= 0 for half of what the server allows.
  void SetConnBudget(int n) {
    if (budget_) budget_->SetLimit(n);
  }
  const std::shared_ptr<sql::ConnBudget>& Budget() const { return budget_; }
  // The time limits (connect, one exchange with the server, waiting for a
  // free connection) of this handle's pool and of every pool it opens later:
  // the tenant handles it gives keep them. Defaults: see sql::Timeouts.
  void SetTimeouts(const sql::Timeouts& t) {
    timeouts_ = t;
    if (pool_.valid()) pool_.SetTimeouts(t);
  }
  const sql::Timeouts& Timeouts() const { return timeouts_; }

  // The client in use: the driver name the pool was opened with.
  const std::string& Driver() const { return cfg_.Driver; }
  const Cfg& Config() const { return cfg_; }
  const std::string& ConnectionString() const { return dns_; }

 protected:
  friend std::shared_ptr<ZELK> NewZELK(const Cfg& cfg);
  sql::DB pool_;
  Cfg cfg_;
  std::string dns_;
  std::shared_ptr<const IExecutor> executor_;
  std::shared_ptr<ICompiler> compiler_;
  std::shared_ptr<sql::ConnBudget> budget_;
  sql::Timeouts timeouts_;
  // The connected pool that GetTenant left for Open (tenant handles only).
  std::shared_ptr<detail::ParkedPool> parked_;

 private:
  Error createAndMigrate(const std::string& dbName, const TenantModel& model, sql::DB& tenantPool,
                         TenantProbe probe) const;
};

// A server handle for `cfg`, not yet connected. Raises Failure
// "unsupported driver <Driver>" for a driver other than "mssql", "mysql",
// "postgres".
std::shared_ptr<ZELK> NewZELK(const Cfg& cfg);

// The handle of one tenant database.
class ZELKTenant : public ZELK {
 public:
  std::string TenantDbName;

  // Compiles `query` for the tenant's server and runs it with `args`.
  Result<sql::ExecResult> Exec(std::string_view query, sql::ArgsView args = {});
  Result<Rows> Query(std::string_view query, sql::ArgsView args = {});
  // A row whose Scan reports the compile error, or the query's error, or
  // the absence of a row.
  sql::Row QueryRow(std::string_view query, sql::ArgsView args = {});

  // Stores `record` as a new row of its table (creating the table when
  // needed) and writes the key that the server generated back into it.
  // Accepts a record, or a std::shared_ptr / pointer to one. A const record
  // whose key the server generates is refused before anything is sent,
  // since the key could not be written back.
  template <class T>
  Error Insert(T& record) {
    return insertAny(recordTypeOf<T>(), recordAddress(record), !std::is_const_v<T>);
  }
  template <class T>
  Error Insert(const T& record) {
    return insertAny(recordTypeOf<T>(), recordAddress(const_cast<T&>(record)), false);
  }

 private:
  friend class ZELK;
  template <class T>
  static TypeInfo recordTypeOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_pointer_v<U>)
      return TypeOf<std::remove_cv_t<std::remove_pointer_t<U>>>();
    else if constexpr (detail::RefTraits<U>::value)
      return TypeOf<typename detail::RefTraits<U>::Target>();
    else
      return TypeOf<U>();
  }
  template <class T>
  static void* recordAddress(T& record) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_pointer_v<U>)
      return const_cast<void*>(static_cast<const void*>(record));
    else if constexpr (detail::RefTraits<U>::value)
      return const_cast<U&>(record) ? &*const_cast<U&>(record) : nullptr;
    else
      return const_cast<void*>(static_cast<const void*>(&record));
  }
  Error insertAny(TypeInfo type, void* record, bool writable);
  Error migrateEntity(TypeInfo type);
  Error mssqlInsert(const EntityFieldRef& key, const parseInsertInfo& info, const sql::Args& params,
                    void* record);
  Error mysqlInsert(const EntityFieldRef& key, const parseInsertInfo& info, const sql::Args& params,
                    void* record);
  Error pgInsert(const EntityType& entity, const parseInsertInfo& info, const sql::Args& params,
                 void* record, bool writable);
};

// The value of the field called `name` (fields of embedded records included)
// of `record`, a record of type `type`; a null reference gives NULL.
Result<sql::Value> getStructFieldValue(TypeInfo type, const void* record, std::string_view name);

// ---------------------------------------------------------------------------
// Reading records.

// `name` in backquotes (a backquote inside doubled): the portable spelling of
// a table or column name that may be a reserved word ("Order", "Key"). The
// compiler resolves it like a bare name and prints it in the server's quotes.
std::string BackquoteName(std::string_view name);

// The set fields of a record, in field order (embedded records' fields under
// their own names; a later field of the same name replaces an earlier one).
// Fields at the zero value of their type are left out; a set nullable field
// gives the value it holds.
std::vector<std::pair<std::string, sql::Value>> getSetValues(TypeInfo type, const void* record);

template <class T>
using FindOperation = std::function<Result<std::vector<T>>(ZELKTenant& tenant)>;

namespace detail {

// One argument of Find, as the form checks see it.
struct FindArg {
  Kind kind = Kind::Invalid;    // kind of the argument (Reference for pointers)
  TypeInfo target;              // the type, or the type a reference refers to
  const void* value = nullptr;  // the argument, or what it refers to (null: null reference)
  sql::Value bound;             // the argument as a statement argument (not for plain text)
  std::string text;             // the argument written out, for messages
  bool isText = false;          // plain text (std::string, string_view, const char*)
};

template <class A>
FindArg findArg(const A& a);

// The statement and arguments of one Find, or the error it reports.
struct FindPlan {
  std::string sql;
  sql::Args args;
  Error err;
};

// Decides the form; writes the diagnostic lines of a single argument.
FindPlan planFind(TypeInfo record, const std::vector<FindArg>& args);
// The text form: rows of `record`'s table matching `filter`.
FindPlan planTextFind(TypeInfo record, std::string_view filter, sql::Args args);

Result<sql::Rows> runFind(ZELKTenant& tenant, const FindPlan& plan);

template <class T>
FindOperation<T> makeFindOperation(FindPlan plan) {
  auto shared = std::make_shared<const FindPlan>(std::move(plan));
  return [shared](ZELKTenant& tenant) -> Result<std::vector<T>> {
    if (shared->err) return {{}, shared->err};
    auto [cursor, err] = runFind(tenant, *shared);
    if (err) return {{}, err};
    return fetchAllRows<T>(std::move(cursor));
  };
}

}  // namespace detail

// A query operation that reads the rows of T's table, run on a tenant:
//   Find<T>()                         every row
//   Find<T>("code = ? AND x > ?", a, b) rows matching a portable condition
//   Find<T>(sample)                   rows equal to the sample's set fields
//
// The statement is built when Find is called (a sample record is read then,
// so the operation does not refer to it later); running the operation runs
// the statement once.
template <class T, class... A>
FindOperation<T> Find(const A&... args) {
  std::vector<detail::FindArg> list;  // built in place: a braced list would copy each
  list.reserve(sizeof...(A));
  (list.push_back(detail::findArg(args)), ...);
  return detail::makeFindOperation<T>(detail::planFind(TypeOf<T>(), list));
}

// The text form on its own: rows of T matching `filter` with `args`.
template <class T>
FindOperation<T> doFindEntities(std::string_view filter, sql::Args args);

}  // namespace zelk

#include "zelk/detail/find_args.h"
