// Server and tenant handles: opening pools, creating and migrating tenant
// databases, and compiling the statements that run on a tenant.
#include "zelk/dbcontext.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "core/observer_hub.h"
#include "data/metrics_recorder.h"
#include "data/registered_model.h"
#include "data/schema_tenants.h"
#include "data/server_state.h"
#include "data/servers.h"
#include "data/tenant_gate.h"
#include "data/told_events.h"
#include "schema/tenant_login.h"
#include "sql/pool_watch.h"

namespace zelk {

namespace detail {

// A pool that GetTenant opened on the tenant database and left connected, for
// the tenant's Open to take instead of connecting again. Closed with the
// last handle that shares it when no Open took it, or earlier (see park).
class ParkedPool {
 public:
  explicit ParkedPool(sql::DB pool) : pool_(std::move(pool)) {}
  ~ParkedPool() { release(); }
  ParkedPool(const ParkedPool&) = delete;
  ParkedPool& operator=(const ParkedPool&) = delete;

  // The pool for the first caller; a pool handle without a pool afterwards
  // (and when the pool was released): Open then opens a new one.
  sql::DB take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pool_, sql::DB());
  }

  // Closes the pool unless an Open took it.
  void release() {
    sql::DB pool = take();
    if (pool.valid()) (void)pool.Close();  // a pool nobody uses: closing it cannot fail usefully
  }

 private:
  std::mutex mutex_;
  sql::DB pool_;
};

namespace {

// An application may get many tenant handles and open them later, or never:
// each parked pool holds a server connection, so only the most recent ones
// stay parked, and an older one is closed when a new one comes.
constexpr std::size_t kMaxParkedPools = 16;

std::shared_ptr<ParkedPool> park(sql::DB pool) {
  static std::mutex mutex;
  static std::deque<std::weak_ptr<ParkedPool>> parked;
  auto entry = std::make_shared<ParkedPool>(std::move(pool));
  std::shared_ptr<ParkedPool> oldest;
  {
    std::lock_guard lock(mutex);
    std::erase_if(parked, [](const auto& p) { return p.expired(); });
    parked.push_back(entry);
    if (parked.size() > kMaxParkedPools) {
      oldest = parked.front().lock();
      parked.pop_front();
    }
  }
  // Outside the lock: closing talks to the server.
  if (oldest) oldest->release();
  return entry;
}

}  // namespace

}  // namespace detail

namespace {

// The server a handle's settings name: its caches of migrated databases are
// kept apart from those of every other server.
std::string serverKeyOf(const Cfg& cfg) {
  return cfg.Driver + "://" + cfg.Host + ":" + std::to_string(cfg.Port);
}

using PoolWatchRef = std::shared_ptr<const sql::detail::PoolWatch>;

// The pools of database `dbName` of the server that `base` names, in the
// events and connection counts of the same server handle.
PoolWatchRef watchFor(const PoolWatchRef& base, const std::string& dbName) {
  if (!base) return nullptr;
  return std::make_shared<const sql::detail::PoolWatch>(
      sql::detail::PoolWatch{base->hub, dbName, base->server, base->census});
}

// A pool on `dsn` that draws from the handle's connection budget, keeps
// the handle's time limits and tells its events as `watch` names it.
Result<sql::DB> openPool(const std::string& driver, const std::string& dsn,
                         const std::shared_ptr<sql::ConnBudget>& budget,
                         const sql::Timeouts& timeouts, const PoolWatchRef& watch) {
  auto opened = sql::DB::Open(driver, dsn);
  if (!opened.err) {
    opened.value.UseBudget(budget);
    opened.value.SetTimeouts(timeouts);
    sql::detail::WatchPool(opened.value, watch);
  }
  return opened;
}

// How the compiler of a tenant loads the catalogue when a statement names
// something it lacks: through the pool it is given, or a pool of its own on
// the tenant database. The first load of a database's catalogue is kept for
// the process (ServerState::CatalogueCompiler); `anew` reads it again, into
// a compiler of the caller's own, for a compiler that read it before (a
// table may have been made since).
detail::ServerState::LoadCatalogue catalogueLoader(const detail::ServerKind* server,
                                                   detail::ServerState* state, std::string dbName,
                                                   std::string driver, std::string dsn,
                                                   std::shared_ptr<sql::ConnBudget> budget,
                                                   sql::Timeouts timeouts, PoolWatchRef watch,
                                                   bool anew = false) {
  return [=](sql::DB* through) -> std::shared_ptr<ICompiler> {
    sql::DB pool;
    if (through) {
      pool = *through;
    } else {
      auto [opened, err] = openPool(driver, dsn, budget, timeouts, watch);
      if (err) return nullptr;
      pool = std::move(opened);
    }
    std::shared_ptr<ICompiler> compiler;
    if (anew) {
      const Compiler* dictionary = nullptr;
      compiler = server->compilerOfRows({}, dictionary);
      if (compiler->LoadDbDictionary(dbName, pool)) compiler = nullptr;
    } else {
      compiler = state->CatalogueCompiler(*server, dbName, pool);
      // Only a compiler whose catalogue load succeeded is kept.
      if (state->KeptCompiler(dbName) != compiler) compiler = nullptr;
    }
    if (!through) (void)pool.Close();  // only the compiler it loaded is wanted
    return compiler;
  };
}

// The login of tenant `dbName` under the handle's settings.
TenantLogin tenantLoginOf(const Cfg& cfg, const IExecutor& executor, const std::string& dbName) {
  return detail::deriveTenantLogin(cfg.TenantLoginSecret, cfg.Driver, dbName,
                                   executor.maxLoginNameLength());
}

// Closes a pool that an operation opened, on every way out of it, unless
// it was handed on.
struct ClosePoolOnExit {
  sql::DB& pool;
  bool handedOn = false;
  ~ClosePoolOnExit() {
    if (!handedOn && pool.valid()) (void)pool.Close();  // the operation's own error is told
  }
};

}  // namespace

std::shared_ptr<ZELK> NewZELK(const Cfg& cfg) {
  auto handle = std::make_shared<ZELK>();
  handle->server_ = &detail::serverKindFor(cfg.Driver);
  const std::string serverKey = serverKeyOf(cfg);
  handle->state_ = &detail::ServerState::For(serverKey);
  handle->cfg_ = cfg;
  handle->dns_ = cfg.dns("");
  handle->executor_ = handle->server_->newExecutor(serverKey, !cfg.TenantLoginSecret.empty(),
                                                   &handle->state_->Migrations());
  handle->budget_ = std::make_shared<sql::ConnBudget>();
  handle->keptSchemaPool_ = std::make_shared<detail::KeptSchemaPool>();
  handle->events_ = std::make_shared<detail::ObserverHub>();
  handle->watch_ = std::make_shared<const sql::detail::PoolWatch>(
      sql::detail::PoolWatch{handle->events_, "", handle->executor_->ServerKey(),
                             std::make_shared<sql::detail::PoolCensus>()});
  return handle;
}

Observer* ZELK::listener() const {
  return events_ ? events_->current() : nullptr;
}

std::string_view ZELK::serverName() const {
  // The handle's own pool names the server alike for every placement (a
  // tenant's executor may name the shared database's schemas).
  if (watch_) return watch_->server;
  return executor_ ? std::string_view(executor_->ServerKey()) : std::string_view();
}

std::shared_ptr<const sql::detail::PoolWatch> ZELK::poolWatch(const std::string& dbName) const {
  return watchFor(watch_, dbName);
}

void ZELK::SetObserver(std::shared_ptr<Observer> observer) {
  if (events_) events_->setObserver(std::move(observer));
}

void ZELK::EnableMetrics(const MetricsOptions& options) {
  if (events_) events_->setRecorder(std::make_shared<detail::MetricsRecorder>(options));
}

void ZELK::DisableMetrics() {
  if (events_) events_->setRecorder(nullptr);
}

void ZELK::TellFleetProgress(const FleetProgressEvent& event) const {
  if (Observer* l = listener()) l->OnFleetProgress(event);
}

MetricsSnapshot ZELK::Metrics() const {
  MetricsSnapshot snapshot;
  snapshot.Server = std::string(serverName());
  if (budget_ && watch_ && watch_->census) {
    const sql::detail::BudgetConnections counts =
        sql::detail::CountConnections(*watch_->census, *budget_);
    snapshot.ConnectionsIdle = counts.idle;
    snapshot.ConnectionsUsed = counts.used;
    snapshot.ConnectionsMax = counts.limit;
    snapshot.PendingRequests = counts.pending;
  }
  auto recorder = events_ ? events_->recorder() : nullptr;
  if (recorder) static_cast<const detail::MetricsRecorder&>(*recorder).fill(snapshot);
  return snapshot;
}

Error ZELK::Open() {
  if (Error err = cfg_.Validate()) return err;
  if (sharedPool_) {
    sharedStatements_ = sharedPool_->Pool().WithStatementTimeout(statementLimit_);
    pool_ = sharedStatements_.WithRoleRestored();
    return Error();
  }
  if (dns_.empty()) dns_ = cfg_.dns("");
  if (auto parked = std::exchange(parked_, nullptr)) {
    // The pool that GetTenant connected, on this same connection string.
    sql::DB pool = parked->take();
    if (pool.valid()) {
      pool_ = std::move(pool);
      if (tenantHandle_) pool_.SetStatementTimeout(statementLimit_);
      pool_.SetBudgetShare(connShare_);
      return Error();
    }
  }
  auto [pool, err] = openPool(cfg_.Driver, dns_, budget_, timeouts_, watch_);
  if (err) return err;
  pool_ = std::move(pool);
  if (tenantHandle_) pool_.SetStatementTimeout(statementLimit_);
  pool_.SetBudgetShare(connShare_);
  if (gate_) gate_->AddPool(pool_);
  return Error();
}

std::string ZELK::TenantLoginName(const std::string& dbName) const {
  if (cfg_.TenantLoginSecret.empty() || !executor_) return {};
  return tenantLoginOf(cfg_, *executor_, dbName).Name;
}

Result<sql::DB> ZELK::openServerLoginPool() const {
  return openPool(cfg_.Driver, serverLoginDns_.empty() ? dns_ : serverLoginDns_, budget_, timeouts_,
                  watch_);
}

void ZELK::SetStatementTimeout(std::chrono::milliseconds limit) {
  statementLimit_ = std::max(limit, std::chrono::milliseconds::zero());
  if (!pool_.valid()) return;
  if (sharedPool_) {
    // The shared pool's own limit stays none: creating and migrating
    // schemas run on it.
    sharedStatements_ = sharedStatements_.WithStatementTimeout(statementLimit_);
    pool_ = pool_.WithStatementTimeout(statementLimit_);
  } else if (tenantHandle_) {
    pool_.SetStatementTimeout(statementLimit_);
  }
}

Error ZELK::Close() {
  if (keptSchemaPool_) keptSchemaPool_->Release();
  if (sharedPool_) {
    pool_ = sql::DB();
    sharedStatements_ = sql::DB();
    return Error();
  }
  return pool_.Close();
}

Error ZELK::Ping() {
  if (!pool_.valid()) return Error("Call Open() before Ping()");
  return pool_.Ping();
}

namespace {

long long rowsChanged(const Result<sql::ExecResult>& result) {
  return result.err ? 0 : result.value.RowsAffected().value;
}

}  // namespace

Result<sql::ExecResult> ZELK::Exec(std::string_view query, sql::ArgsView args) {
  if (Observer* l = listener()) {
    detail::ToldStatement told(*l, {{}, serverName(), StatementKind::Exec, false, query});
    auto result = pool_.Exec(query, args);
    told.finish(rowsChanged(result), result.err);
    return result;
  }
  return pool_.Exec(query, args);
}

namespace {

// A statement sent as written, told to `listener`; its end comes when its
// rows are closed.
Result<sql::Cursor> queryTold(Observer& listener, const std::shared_ptr<detail::ObserverHub>& hub,
                              StatementInfo info, sql::DB& pool, sql::ArgsView args) {
  detail::ToldStatement told(listener, info);
  auto result = pool.Query(info.text, args);
  if (result.err) {
    told.finish(0, result.err);
  } else {
    told.finishAtClose(result.value, hub);
  }
  return result;
}

}  // namespace

Result<sql::Cursor> ZELK::Query(std::string_view query, sql::ArgsView args) {
  if (Observer* l = listener()) {
    return queryTold(*l, events_, {{}, serverName(), StatementKind::Query, false, query}, pool_,
                     args);
  }
  return pool_.Query(query, args);
}

sql::Row ZELK::QueryRow(std::string_view query, sql::ArgsView args) {
  if (Observer* l = listener()) {
    auto [cursor, err] = queryTold(
        *l, events_, {{}, serverName(), StatementKind::QueryRow, false, query}, pool_, args);
    return err ? sql::Row(err) : sql::Row(std::move(cursor));
  }
  return pool_.QueryRow(query, args);
}

// A tenant database whose fingerprint shows that it holds the registered
// model costs one connection and one round trip (its compiler starts from
// the model's names); that connection is the one the tenant's Open takes.
// Any other database is created when missing and migrated, and then gets
// the model's fingerprint: see ServerState::PrepareTenant.
//
// What this process remembers of databases is a hint: a database dropped
// behind its back, which the server then says does not exist, has those
// facts forgotten and is got once more, from the start.
Result<std::shared_ptr<ZELKTenant>> ZELK::GetTenant(const std::string& dbName) const {
  if (Error err = cfg_.Validate()) return {nullptr, err};
  if (cfg_.Placement == Placement::Schema) return getSchemaTenant(dbName);
  if (Error err = executor_->checkTenantName(dbName)) return {nullptr, err};
  auto [registered, modelErr] = detail::registeredModel(executor_);
  if (modelErr) return {nullptr, modelErr};
  auto got = getTenantOnce(dbName, *registered);
  if (got.err && server_->databaseMissing(got.err)) {
    state_->ForgetDatabase(dbName);
    got = getTenantOnce(dbName, *registered);
  }
  return got;
}

Result<std::shared_ptr<ZELKTenant>> ZELK::getTenantOnce(const std::string& dbName,
                                                        const TenantModel& model) const {
  auto tenant = tenantHandle(dbName);
  // Before the compiler is looked up: the state keeps it while a handle holds this.
  tenant->tenantHold_ = state_->HoldTenant(dbName);
  auto [pool, openErr] = openPool(cfg_.Driver, tenant->dns_, budget_, timeouts_, tenant->watch_);
  if (openErr) return {nullptr, openErr};
  ClosePoolOnExit closeTenant{pool};

  auto [holdsModel, err] = state_->PrepareTenant(serverAccess(tenant->watch_), dbName, model, pool);
  if (err) return {nullptr, err};
  auto loader = [&](bool anew) {
    return catalogueLoader(server_, state_, dbName, cfg_.Driver, tenant->dns_, budget_, timeouts_,
                           tenant->watch_, anew);
  };
  tenant->compiler_ = state_->TenantCompiler(*server_, dbName, model, holdsModel, pool,
                                             loader(false), loader(true));

  tenant->gate_ = state_->Gate(dbName);
  tenant->gate_->AddPool(pool);  // a suspension closes its idle connection too
  tenant->parked_ = detail::park(pool);
  closeTenant.handedOn = true;
  return {tenant, Error()};
}

detail::ServerAccess ZELK::serverAccess(std::shared_ptr<const sql::detail::PoolWatch> watch) const {
  return {
      .kind = server_,
      .executor = executor_.get(),
      .cfg = &cfg_,
      .handlePool = pool_,
      .handleHasServerLogin = serverLoginDns_.empty(),
      .handleServerLoginDsn = serverLoginDns_.empty() ? dns_ : serverLoginDns_,
      .open =
          [driver = cfg_.Driver, budget = budget_, timeouts = timeouts_, watch = std::move(watch)](
              const std::string& dsn) { return openPool(driver, dsn, budget, timeouts, watch); },
      .budget = budget_,
      .listener = listener(),
  };
}

Error ZELK::SuspendTenant(const std::string& dbName, const SuspendOptions& options) const {
  if (cfg_.Placement == Placement::Schema) {
    if (Error err = executorPostgres::checkSchemaName(dbName)) return err;
    return schemaState().SuspendTenant(dbName, options);
  }
  if (Error err = executor_->checkTenantName(dbName)) return err;
  return state_->SuspendTenant(dbName, options);
}

Error ZELK::ResumeTenant(const std::string& dbName) const {
  if (cfg_.Placement == Placement::Schema) {
    if (Error err = executorPostgres::checkSchemaName(dbName)) return err;
    return schemaState().ResumeTenant(dbName);
  }
  if (Error err = executor_->checkTenantName(dbName)) return err;
  return state_->ResumeTenant(dbName);
}

Error ZELK::DropTenant(const std::string& dbName, const DropOptions& options) const {
  if (Error err = cfg_.Validate()) return err;
  if (cfg_.Placement == Placement::Schema) {
    if (Error err = executorPostgres::checkSchemaName(dbName)) return err;
    return dropSchemaTenant(dbName, options);
  }
  // Never the server's own databases nor the library's templates.
  if (Error err = executor_->checkTenantName(dbName)) return err;
  if (dbName.empty()) return Error("tenant name is empty");
  return state_->DropTenant(serverAccess(watch_), dbName, options);
}

std::shared_ptr<ZELKTenant> ZELK::tenantHandle(const std::string& dbName) const {
  auto tenant = std::make_shared<ZELKTenant>();
  tenant->cfg_ = cfg_;
  tenant->server_ = server_;
  tenant->state_ = state_;
  if (!cfg_.TenantLoginSecret.empty()) {
    const TenantLogin login = tenantLoginOf(cfg_, *executor_, dbName);
    Cfg asTenant = cfg_;
    asTenant.User = login.Name;
    asTenant.Password = login.Password;
    tenant->dns_ = asTenant.dns(dbName);
    tenant->serverLoginDns_ = cfg_.dns(dbName);
  } else {
    tenant->dns_ = cfg_.dns(dbName);
  }
  tenant->executor_ = executor_;
  tenant->TenantDbName = dbName;
  tenant->budget_ = budget_;
  tenant->timeouts_ = timeouts_;
  tenant->statementLimit_ = statementLimit_;
  tenant->tenantHandle_ = true;
  tenant->events_ = events_;
  tenant->watch_ = poolWatch(dbName);
  return tenant;
}

// ---------------------------------------------------------------------------
// Compiled statements.

namespace {

// A compiled query on the tenant's pool; see
// ServerKind::prepareArgumentlessQueries.
Result<sql::Cursor> runCompiledQuery(sql::DB& pool, std::string_view compiled, sql::ArgsView args,
                                     const detail::ServerKind* server) {
  if (!args.empty() || !server || !server->prepareArgumentlessQueries) {
    return pool.Query(compiled, args);
  }
  return pool.QueryPrepared(compiled);
}

// Whether a compiled statement may write: anything but a SELECT (a WITH
// may hold a write on some servers, and counts as one).
bool mayWrite(std::string_view compiled) {
  constexpr std::string_view kSelect = "SELECT";
  std::size_t at = compiled.find_first_not_of(" \t\r\n(");
  if (at == std::string_view::npos || compiled.size() - at < kSelect.size()) return true;
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if ((compiled[at + i] & ~0x20) != kSelect[i]) return true;
  }
  return false;
}

}  // namespace

Result<sql::ExecResult> ZELKTenant::execCompiled(std::string_view query, sql::ArgsView args) {
  if (!compiler_) return {{}, Error("compiler is nil")};
  auto [compiled, err] = compiler_->Parse(query);
  if (err) return {{}, err};
  const detail::GatePass pass(gate_.get(), /*write=*/true);
  if (pass.Refused()) return {{}, pass.Refused()};
  sql::DB& pool = statementPool();
  if (!tenantRole_.empty()) return detail::execAsRole(pool, tenantRole_, compiled, args);
  return pool.Exec(compiled, args);
}

Result<sql::Cursor> ZELKTenant::queryCompiled(std::string_view query, sql::ArgsView args) {
  if (!compiler_) return {sql::Cursor(), Error("compiler is nil")};
  auto [compiled, err] = compiler_->Parse(query);
  if (err) return {sql::Cursor(), err};
  const detail::GatePass pass(gate_.get(), mayWrite(compiled));
  if (pass.Refused()) return {sql::Cursor(), pass.Refused()};
  sql::DB& pool = statementPool();
  if (!tenantRole_.empty()) return detail::queryAsRole(pool, tenantRole_, compiled, args);
  return runCompiledQuery(pool, compiled, args, server_);
}

Result<sql::Cursor> ZELKTenant::queryTold(Observer& listener, StatementKind kind,
                                          std::string_view query, sql::ArgsView args) {
  detail::ToldStatement told(listener, {TenantDbName, serverName(), kind, true, query});
  auto result = queryCompiled(query, args);
  if (result.err) {
    told.finish(0, result.err);
  } else {
    told.finishAtClose(result.value, events_);
  }
  return result;
}

Result<sql::ExecResult> ZELKTenant::Exec(std::string_view query, sql::ArgsView args) {
  if (Observer* l = listener()) {
    detail::ToldStatement told(*l, {TenantDbName, serverName(), StatementKind::Exec, true, query});
    auto result = execCompiled(query, args);
    told.finish(rowsChanged(result), result.err);
    return result;
  }
  return execCompiled(query, args);
}

Result<Rows> ZELKTenant::Query(std::string_view query, sql::ArgsView args) {
  Observer* l = listener();
  auto [cursor, err] =
      l ? queryTold(*l, StatementKind::Query, query, args) : queryCompiled(query, args);
  if (err) return {Rows(), err};
  return {Rows(std::move(cursor)), Error()};
}

sql::Row ZELKTenant::QueryRow(std::string_view query, sql::ArgsView args) {
  Observer* l = listener();
  // A statement that does not compile gives a row without data whose Scan
  // reports the compile error.
  auto [cursor, err] =
      l ? queryTold(*l, StatementKind::QueryRow, query, args) : queryCompiled(query, args);
  return err ? sql::Row(err) : sql::Row(std::move(cursor));
}

}  // namespace zelk
