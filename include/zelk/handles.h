// Server handles and tenant handles.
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
// tenant's server first: they name only the tenant's own tables and harmless
// functions, and text that does not compile comes back as an Error, never
// raised. The pool's own operations (Pool(), Begin, Prepare, a server
// handle's Exec/Query/QueryRow) send their text as written.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "zelk/cfg.h"
#include "zelk/compiler.h"
#include "zelk/entity_type.h"
#include "zelk/error.h"
#include "zelk/metrics.h"
#include "zelk/observer.h"
#include "zelk/reflect.h"
#include "zelk/rows.h"
#include "zelk/sql/budget.h"
#include "zelk/sql/sql.h"
#include "zelk/transfer.h"
#include "zelk/types.h"

namespace zelk {

class ZELK;
class ZELKTenant;
namespace sql::detail {
struct PoolWatch;
}
namespace detail {
class ParkedPool;
class ServerState;
class SharedSchemaPool;
class KeptSchemaPool;
class ObserverHub;
struct FindPlan;
class TenantGate;
struct ServerAccess;
struct ServerKind;
Result<sql::Cursor> runFind(ZELKTenant& tenant, const FindPlan& plan);
// The state that keeps tenant `tenant`'s gate among the tenants of `server`'s
// placement (the server's databases, or the schemas of its shared database).
std::shared_ptr<TenantGate> tenantGate(const ZELK& server, const std::string& tenant);
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

// How far a tenant is suspended (ZELK::SuspendTenant).
enum class TenantSuspension : std::uint8_t {
  None,    // every call goes on
  Writes,  // calls that may write are refused; reads go on
  All,     // every call is refused
};

struct SuspendOptions {
  TenantSuspension Level = TenantSuspension::All;
  // How long the calls already running that the level refuses have to end.
  std::chrono::milliseconds Drain{5000};
};

struct DropOptions {
  // How long the tenant's calls already running have to end before its
  // database is dropped.
  std::chrono::milliseconds Drain{5000};
};

// The handle of one database server (or, inside a tenant handle, of one
// tenant database). Copies share the pool.
// Threads: statements, Ping, GetTenant and the pool's operations may run on
// many threads at once; Open, SetTimeouts, SetStatementTimeout and Close
// must not overlap other calls on the same handle. Lifetime: copies share the pool until Close.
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
  // Closes the handle's pool. A tenant that is a schema of the shared
  // database (Placement::Schema) lets go of the pool it shares with the
  // other tenants instead; that pool closes with the last handle.
  Error Close();
  Result<sql::ExecResult> Exec(std::string_view query, sql::ArgsView args = {});
  Result<sql::Cursor> Query(std::string_view query, sql::ArgsView args = {});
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
  // The most connections of that budget that one tenant handle's pool may
  // hold at once (its share): `n`, or n <= 0 for half the budget (at least
  // 1). A tenant's own share comes first (ZELKTenant::SetConnShare). See
  // docs/production.md, "The connection budget".
  void SetTenantShare(int n) {
    if (budget_) budget_->SetTenantShare(n);
  }
  // How many connections may be set up at once under that budget, and how
  // many tenant databases GetTenant may be creating at once: `n`, or n <= 0
  // for a quarter of the budget (at least 1).
  void SetMaxConnecting(int n) {
    if (budget_) budget_->SetMaxConnecting(n);
  }
  // The time limits (connect, one exchange with the server, waiting for a
  // free connection) of this handle's pool and of every pool it opens later:
  // the tenant handles it gives keep them. Defaults: see sql::Timeouts.
  void SetTimeouts(const sql::Timeouts& t) {
    timeouts_ = t;
    if (pool_.valid()) pool_.SetTimeouts(t);
  }
  const sql::Timeouts& Timeouts() const { return timeouts_; }
  // The server's own time limit on each statement of the tenants (see
  // sql::DB::SetStatementTimeout): the server ends a statement that runs
  // longer, with a Timeout error naming the limit, and the connection
  // serves the next one. On a server handle it is the limit of the tenant
  // handles it gives from now on; its own pool, which creates databases, is
  // not limited. On a tenant handle it is the limit of that tenant alone,
  // for its pool at once (each connection from its next statement) and
  // after a later Open. Creating, migrating and copying databases never run
  // under it. Zero or less (the default): the server's own default. A
  // tenant that is a schema of the shared database keeps its own limit on
  // the pool it shares with the other tenants.
  void SetStatementTimeout(std::chrono::milliseconds limit);
  std::chrono::milliseconds StatementTimeout() const { return statementLimit_; }

  // Events (see zelk/observer.h): `observer` is told of the statements and
  // pools of this handle, of its copies and of every tenant handle it gives
  // (those given before included); nullptr stops the events. May be called
  // while statements run on other threads.
  void SetObserver(std::shared_ptr<Observer> observer);
  // Metrics (see zelk/metrics.h): counting starts now, for this handle and
  // its tenant handles; enabling again starts from zero.
  void EnableMetrics(const MetricsOptions& options = {});
  void DisableMetrics();
  // The metrics of this server handle now: connection gauges always, and
  // counters, histograms and tenant rows while metrics are enabled. A tenant
  // handle gives the snapshot of the server handle it came from.
  MetricsSnapshot Metrics() const;
  // Tells the observer of a fleet operation's step on this server (the
  // fleet's operations call it).
  void TellFleetProgress(const FleetProgressEvent& event) const;

  // The client in use: the driver name the pool was opened with.
  const std::string& Driver() const { return cfg_.Driver; }
  const Cfg& Config() const { return cfg_; }
  const std::string& ConnectionString() const { return dns_; }

  // The name of the login that tenant `dbName` gets on this server when
  // Cfg::TenantLoginSecret is set (GetTenant makes it); empty otherwise.
  std::string TenantLoginName(const std::string& dbName) const;

  // Suspends tenant `dbName` in this process: its handles (those given
  // before and after) refuse the calls `options.Level` refuses, with
  // ErrorCategory::TenantUnavailable, and GetTenant refuses it (at Writes,
  // only when it would migrate). Then waits up to `options.Drain` for such
  // calls already running to end (a Timeout error says how many still run;
  // the suspension holds all the same), closes the idle connections of the
  // tenant's pools and forgets its compilers. Other processes are not told:
  // a fleet records suspensions in its directory (Fleet::SuspendTenant).
  // Calls refused: Exec, Query, QueryRow, Insert, Find; a Query or QueryRow
  // that is not a SELECT counts as a write. The pool's own operations
  // (Pool(), Begin, Prepare, AcquireConn) are not refused.
  Error SuspendTenant(const std::string& dbName, const SuspendOptions& options = {}) const;
  // A tenant placed as a schema (Placement::Schema) is suspended alike;
  // the pool it shares with the other tenants keeps its connections.
  // Lifts the suspension of `dbName` in this process.
  Error ResumeTenant(const std::string& dbName) const;
  // Drops tenant `dbName`: refuses its calls from now on, waits up to
  // `options.Drain` for those running (a Timeout error then, with nothing
  // dropped: run it again), closes every pool of its handles in this
  // process, drops its database (ending other sessions on it) and its own
  // login (Cfg::TenantLoginSecret), and forgets all this process knew of
  // it. Its handles refuse every call afterwards; the next GetTenant of the
  // name creates a new, empty tenant. Dropping a tenant that does not exist
  // succeeds, and a drop that stopped half-way (the process died) is
  // finished by running it again. A tenant placed as a schema has its
  // schema dropped with everything in it, and its role; the shared database
  // and the other tenants' schemas stay.
  Error DropTenant(const std::string& dbName, const DropOptions& options = {}) const;

  // Writes every row of tenant `dbName` (every table of the registered
  // model) to the export file `path`, read in one snapshot while writes go
  // on; the file appears at `path` only once it is whole. Refuses a tenant
  // that does not exist or does not hold the registered model. PostgreSQL
  // and MySQL/MariaDB servers.
  Result<TransferSummary> ExportTenant(const std::string& dbName, const std::string& path,
                                       const TransferOptions& options = {}) const;
  // Creates and migrates tenant `dbName` when missing (as GetTenant) and
  // loads the rows of export file `path` into it, keys as they are, in one
  // transaction; generated keys continue past the highest key loaded.
  // Refuses a file of another model (its portable fingerprint), a damaged
  // file (counts, digests, structure) and a tenant holding rows already;
  // nothing is loaded then.
  Result<TransferSummary> ImportTenant(const std::string& dbName, const std::string& path,
                                       const TransferOptions& options = {}) const;

 protected:
  friend std::shared_ptr<ZELK> NewZELK(const Cfg& cfg);
  friend std::shared_ptr<detail::TenantGate> detail::tenantGate(const ZELK& server,
                                                                const std::string& tenant);
  sql::DB pool_;
  Cfg cfg_;
  std::string dns_;
  // What differs between the servers, chosen by the driver name once.
  const detail::ServerKind* server_ = nullptr;
  // What this process knows of the server (shared by every handle of it).
  detail::ServerState* state_ = nullptr;
  std::shared_ptr<const IExecutor> executor_;
  std::shared_ptr<ICompiler> compiler_;
  std::shared_ptr<sql::ConnBudget> budget_;
  // This handle's own share of the budget (0: the budget's), kept by Open.
  int connShare_ = 0;
  // Tenant handles: what lets the tenant's calls in (see SuspendTenant).
  std::shared_ptr<detail::TenantGate> gate_;
  sql::Timeouts timeouts_;
  // See SetStatementTimeout; set on the pool of a tenant handle only.
  std::chrono::milliseconds statementLimit_{0};
  bool tenantHandle_ = false;
  // The connected pool that GetTenant left for Open (tenant handles only).
  std::shared_ptr<detail::ParkedPool> parked_;
  // A tenant that is a schema of the shared database: the pool its Open
  // takes, which every such tenant of the server shares.
  std::shared_ptr<detail::SharedSchemaPool> sharedPool_;
  // Such a tenant's compiled statements run through this handle on the
  // shared pool; pool_, which the application's own statements use (Pool(),
  // Begin, Prepare), has the session's role set back when each of its
  // connections comes back (sql::DB::WithRoleRestored): a SET ROLE sent
  // there never reaches another tenant's work.
  sql::DB sharedStatements_;
  // The pool a tenant's compiled statements run on.
  sql::DB& statementPool() { return sharedPool_ ? sharedStatements_ : pool_; }
  // A server handle's: the shared pool of the schemas it gave tenants of,
  // kept until Close (see detail::KeptSchemaPool).
  std::shared_ptr<detail::KeptSchemaPool> keptSchemaPool_;
  // Such a tenant's executor_ writes its schema's tables; this is the
  // server's, which GetTenant on the tenant handle works with.
  std::shared_ptr<const IExecutor> serverExecutor_;
  // Such a tenant with a login of its own (Cfg::TenantLoginSecret): its
  // role, taken at the start of the transaction each of its statements runs
  // in (SET LOCAL ROLE, with the BEGIN), so that the server checks the
  // tenant's rights on a connection every tenant shares, and the role ends
  // with the transaction. Empty: statements run as the pool's login.
  std::string tenantRole_;
  // Where the events of this handle, its copies and its tenants go, and
  // the name its own pools have in them.
  std::shared_ptr<detail::ObserverHub> events_;
  std::shared_ptr<const sql::detail::PoolWatch> watch_;
  // The tenant's share in what the server's state keeps for its handles
  // (tenant handles only; see detail::ServerState::HoldTenant).
  std::shared_ptr<const void> tenantHold_;
  // The connection string of this handle's database with the server's login
  // (cfg_): empty where dns_ is that; set on a tenant handle whose pool logs
  // in as the tenant's own login, for what only the server login may do
  // (creating databases, migrating).
  std::string serverLoginDns_;

  // A pool with the server's login on this handle's database (see
  // serverLoginDns_); the caller closes it.
  Result<sql::DB> openServerLoginPool() const;

  // Who is told of events now; null when nobody listens.
  Observer* listener() const;
  // The server as events name it ("driver://host:port").
  std::string_view serverName() const;
  // The pools of this handle in events: named for `dbName` (empty: the
  // server as a whole).
  std::shared_ptr<const sql::detail::PoolWatch> poolWatch(const std::string& dbName) const;

 private:
  // GetTenant where the tenant is the schema `schema` of the shared
  // database (Placement::Schema): the schema is created and migrated when it
  // does not hold `model`.
  Result<std::shared_ptr<ZELKTenant>> getSchemaTenant(const std::string& schema) const;
  Result<std::shared_ptr<ZELKTenant>> getSchemaTenantOnce(const std::string& schema,
                                                          const IExecutor& serverExecutor,
                                                          const TenantModel& model) const;
  // Where what this process knows of tenants placed as schemas is kept:
  // the state of the shared database, apart from the server's databases.
  detail::ServerState& schemaState() const;
  // DropTenant of the schema `schema`: the schema with its tables and the
  // tenant's role (Cfg::TenantLoginSecret); the shared pool stays.
  Error dropSchemaTenant(const std::string& schema, const DropOptions& options) const;
  // GetTenant's work for `dbName` and `model`, once.
  Result<std::shared_ptr<ZELKTenant>> getTenantOnce(const std::string& dbName,
                                                    const TenantModel& model) const;
  // The tenant handle of `dbName`, its pool not opened yet.
  std::shared_ptr<ZELKTenant> tenantHandle(const std::string& dbName) const;
  // How the tenant lifecycle reaches the server through this handle.
  detail::ServerAccess serverAccess(std::shared_ptr<const sql::detail::PoolWatch> watch) const;
};

// A server handle for `cfg`, not yet connected. Raises Failure
// "unsupported driver <Driver>" for a driver other than "mssql", "mysql",
// "postgres".
std::shared_ptr<ZELK> NewZELK(const Cfg& cfg);

// The handle of one tenant database.
// Threads: as ZELK; Insert, Find and the statements may run on many threads
// at once. Lifetime: needs nothing of the server handle that gave it.
class ZELKTenant : public ZELK {
 public:
  std::string TenantDbName;

  // Compiles `query` for the tenant's server and runs it with `args`. Text
  // that does not compile, or that names a table outside the tenant's
  // catalogue or a refused function, gives its Error and sends nothing.
  Result<sql::ExecResult> Exec(std::string_view query, sql::ArgsView args = {});
  Result<Rows> Query(std::string_view query, sql::ArgsView args = {});
  // A row whose Scan reports the compile error, or the query's error, or
  // the absence of a row.
  sql::Row QueryRow(std::string_view query, sql::ArgsView args = {});

  // This tenant's own share of the server's connection budget: the most
  // connections its pool holds at once, `n`, or n <= 0 for the server
  // handle's (SetTenantShare). Kept when the handle is opened again. Not
  // for tenants placed as schemas, which share one pool (Placement::Schema).
  void SetConnShare(int n) {
    connShare_ = n > 0 ? n : 0;
    if (!sharedPool_) pool_.SetBudgetShare(connShare_);
  }

  // Stores `record` as a new row of its table (creating the table when
  // needed) and writes the key that the server generated back into it.
  // Accepts a record, or a std::shared_ptr / pointer to one. A const record
  // whose key the server generates is refused before anything is sent,
  // since the key could not be written back.
  template <class T>
  Error Insert(T& record) {
    return insertAny(recordTypeOf<T>(), recordAddress(record), writableRecord<T>());
  }
  template <class T>
  Error Insert(const T& record) {
    return insertAny(recordTypeOf<T>(), recordAddress(const_cast<T&>(record)),
                     writableRecord<const T>());
  }

 private:
  friend class ZELK;
  template <class T>
  static TypeInfo recordTypeOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_pointer_v<U>)
      return TypeOf<std::remove_cv_t<std::remove_pointer_t<U>>>();
    else if constexpr (detail::RefTraits<U>::value)
      return TypeOf<std::remove_cv_t<typename detail::RefTraits<U>::Target>>();
    else
      return TypeOf<U>();
  }
  // Whether the key may be written into the record that `T` is or points
  // to. A pointer or shared_ptr says so by what it points to, not by its
  // own constness: `Insert(&record)` passes a temporary pointer to a record
  // that may be written, and a pointer to a const record may not.
  template <class T>
  static constexpr bool writableRecord() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_pointer_v<U>)
      return !std::is_const_v<std::remove_pointer_t<U>>;
    else if constexpr (detail::IsSharedPtr<U>::value)
      return !std::is_const_v<typename U::element_type>;
    else
      return !std::is_const_v<std::remove_reference_t<T>>;
  }
  template <class T>
  static void* recordAddress(T& record) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_pointer_v<U>)
      return const_cast<void*>(static_cast<const void*>(record));
    else if constexpr (detail::RefTraits<U>::value)
      return record ? const_cast<void*>(static_cast<const void*>(&*record)) : nullptr;
    else
      return const_cast<void*>(static_cast<const void*>(&record));
  }
  friend Result<sql::Cursor> detail::runFind(ZELKTenant& tenant, const detail::FindPlan& plan);
  Error insertAny(TypeInfo type, void* record, bool writable);
  Error insertRecord(TypeInfo type, void* record, bool writable);
  Error migrateEntity(TypeInfo type);
  // The statements without events, and with them told to `listener`.
  Result<sql::ExecResult> execCompiled(std::string_view query, sql::ArgsView args);
  Result<sql::Cursor> queryCompiled(std::string_view query, sql::ArgsView args);
  Result<sql::Cursor> queryTold(Observer& listener, StatementKind kind, std::string_view query,
                                sql::ArgsView args);
};

}  // namespace zelk
