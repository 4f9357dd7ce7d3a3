// Server and tenant handles: opening pools, creating and migrating tenant
// databases, and compiling the statements that run on a tenant.
#include "zelk/dbcontext.h"

#include <deque>
#include <mutex>
#include <utility>

#include "compiler/dialect.h"
#include "data/known_databases.h"
#include "data/model_compiler.h"
#include "data/registered_model.h"
#include "data/servers.h"
#include "schema/tenant_login.h"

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

// A pool on `dsn` that draws from the handle's connection budget and keeps
// the handle's time limits.
Result<sql::DB> openPool(const std::string& driver, const std::string& dsn,
                         const std::shared_ptr<sql::ConnBudget>& budget,
                         const sql::Timeouts& timeouts) {
  auto opened = sql::DB::Open(driver, dsn);
  if (!opened.err) {
    opened.value.UseBudget(budget);
    opened.value.SetTimeouts(timeouts);
  }
  return opened;
}

// How the compiler of a tenant loads the catalogue when a statement names
// something it lacks: through the pool it is given, or a pool of its own on
// the tenant database. The first load of a database's catalogue is kept for
// the process (newCompiler); `anew` reads it again, into a compiler of the
// caller's own, for a compiler that read it before (a table may have been
// made since).
detail::ModelCompiler::LoadCatalogue catalogueLoader(const detail::ServerKind* server,
                                                     std::string serverKey, std::string dbName,
                                                     std::string driver, std::string dsn,
                                                     std::shared_ptr<sql::ConnBudget> budget,
                                                     sql::Timeouts timeouts, bool anew = false) {
  return [=](sql::DB* through) -> std::shared_ptr<ICompiler> {
    sql::DB pool;
    if (through) {
      pool = *through;
    } else {
      auto [opened, err] = openPool(driver, dsn, budget, timeouts);
      if (err) return nullptr;
      pool = std::move(opened);
    }
    std::shared_ptr<ICompiler> compiler;
    if (anew) {
      const Compiler* dictionary = nullptr;
      compiler = server->compilerOfRows({}, dictionary);
      if (compiler->LoadDbDictionary(dbName, pool)) compiler = nullptr;
    } else {
      compiler = server->newCompiler(dbName, pool, serverKey);
      // newCompiler keeps the compilers whose catalogue load succeeded.
      if (server->keptCompiler(serverKey, dbName) != compiler) compiler = nullptr;
    }
    if (!through) (void)pool.Close();  // only the compiler it loaded is wanted
    return compiler;
  };
}

ConcurrentMap<std::string, std::shared_ptr<detail::ModelCompiler>, StringHash>&
reloadingCompilers() {
  static ConcurrentMap<std::string, std::shared_ptr<detail::ModelCompiler>, StringHash> compilers;
  return compilers;
}

// A tenant's compiler that read the whole catalogue already: it answers
// until a statement names a table it lacks, which then reads the catalogue
// once more (the table may have been made since) before it is refused, and
// again after each table this process makes there. One per database and
// process, as the compiler it starts from.
std::shared_ptr<ICompiler> catalogueRereadingCompiler(const std::string& serverKey,
                                                      const std::string& dbName,
                                                      std::shared_ptr<ICompiler> loaded,
                                                      detail::ModelCompiler::LoadCatalogue anew) {
  auto& compilers = reloadingCompilers();
  std::string key = dialect::compilerCacheKey(serverKey, dbName);
  if (auto hit = compilers.Load(std::string_view(key)); hit && (*hit)->StartsFrom(loaded.get())) {
    return *hit;
  }
  auto readAgain = anew;
  auto compiler = std::make_shared<detail::ModelCompiler>(std::move(loaded), nullptr,
                                                          std::move(anew), std::move(readAgain),
                                                          detail::TablesMadeIn(serverKey, dbName));
  compilers.Store(std::move(key), compiler);
  return compiler;
}

// The compiler of a tenant database that holds `model` (its fingerprint is
// stored there): the one kept for the database when its catalogue was
// loaded in this process already, otherwise one that starts from the
// model's tables and columns (nothing to read from the server) and loads
// the catalogue when a statement names something else. One per database
// and process: every tenant handle of the database shares it.
ConcurrentMap<std::string, std::shared_ptr<detail::ModelCompiler>, StringHash>& modelCompilers() {
  static ConcurrentMap<std::string, std::shared_ptr<detail::ModelCompiler>, StringHash> compilers;
  return compilers;
}

std::shared_ptr<ICompiler> migratedTenantCompiler(const detail::ServerKind& server,
                                                  const std::string& serverKey,
                                                  const std::string& dbName,
                                                  const TenantModel& model,
                                                  detail::ModelCompiler::LoadCatalogue load,
                                                  detail::ModelCompiler::LoadCatalogue anew) {
  if (auto kept = server.keptCompiler(serverKey, dbName)) {
    return catalogueRereadingCompiler(serverKey, dbName, std::move(kept), std::move(anew));
  }
  auto& compilers = modelCompilers();
  std::string key = dialect::compilerCacheKey(serverKey, dbName);
  if (auto hit = compilers.Load(std::string_view(key))) return *hit;
  const Compiler* dictionary = nullptr;
  auto modelOnly = server.compilerOfRows(model.catalogue, dictionary);
  auto compiler = std::make_shared<detail::ModelCompiler>(std::move(modelOnly), dictionary,
                                                          std::move(load), std::move(anew),
                                                          detail::TablesMadeIn(serverKey, dbName));
  return compilers.LoadOrStore(std::move(key), std::move(compiler));
}

// Forgets everything this process remembers of database `dbName` of the
// executor's server: known to exist, created, migrated, its compilers.
void forgetDatabase(const detail::ServerKind& server, const IExecutor& executor,
                    const std::string& dbName) {
  detail::forgetDatabase(executor, dbName);
  executor.forgetDatabase(dbName);
  server.forgetCompiler(executor.ServerKey(), dbName);
  const std::string key = dialect::compilerCacheKey(executor.ServerKey(), dbName);
  modelCompilers().Erase(key);
  reloadingCompilers().Erase(key);
}

// Whether the probe found the model's fingerprint in a database whose
// tables need no other check. A server that compares folded names but stores
// them as given (MySQL's lower_case_table_names=2) has the catalogue checked
// by createDb.
bool holdsModel(const TenantProbe& probe) {
  return !probe.err && probe.migrated && probe.folding != 2;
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

// The login of tenant `dbName` under the handle's settings.
TenantLogin tenantLoginOf(const Cfg& cfg, const IExecutor& executor, const std::string& dbName) {
  return detail::deriveTenantLogin(cfg.TenantLoginSecret, cfg.Driver, dbName,
                                   executor.maxLoginNameLength());
}

}  // namespace

std::shared_ptr<ZELK> NewZELK(const Cfg& cfg) {
  auto handle = std::make_shared<ZELK>();
  handle->server_ = &detail::serverKindFor(cfg.Driver);
  handle->cfg_ = cfg;
  handle->dns_ = cfg.dns("");
  handle->executor_ =
      handle->server_->newExecutor(serverKeyOf(cfg), !cfg.TenantLoginSecret.empty());
  handle->budget_ = std::make_shared<sql::ConnBudget>();
  return handle;
}

Error ZELK::Open() {
  if (Error err = cfg_.Validate()) return err;
  if (dns_.empty()) dns_ = cfg_.dns("");
  if (auto parked = std::exchange(parked_, nullptr)) {
    // The pool that GetTenant connected, on this same connection string.
    sql::DB pool = parked->take();
    if (pool.valid()) {
      pool_ = std::move(pool);
      return Error();
    }
  }
  auto [pool, err] = openPool(cfg_.Driver, dns_, budget_, timeouts_);
  if (err) return err;
  pool_ = std::move(pool);
  return Error();
}

std::string ZELK::TenantLoginName(const std::string& dbName) const {
  if (cfg_.TenantLoginSecret.empty() || !executor_) return {};
  return tenantLoginOf(cfg_, *executor_, dbName).Name;
}

Result<sql::DB> ZELK::openServerLoginPool() const {
  return openPool(cfg_.Driver, serverLoginDns_.empty() ? dns_ : serverLoginDns_, budget_,
                  timeouts_);
}

Error ZELK::Ping() {
  if (!pool_.valid()) return Error("Call Open() before Ping()");
  return pool_.Ping();
}

Result<sql::ExecResult> ZELK::Exec(std::string_view query, sql::ArgsView args) {
  return pool_.Exec(query, args);
}

Result<sql::Cursor> ZELK::Query(std::string_view query, sql::ArgsView args) {
  return pool_.Query(query, args);
}

sql::Row ZELK::QueryRow(std::string_view query, sql::ArgsView args) {
  return pool_.QueryRow(query, args);
}

// A tenant database whose fingerprint shows that it holds the registered
// model costs one connection and one round trip (its compiler starts from
// the model's names, see migratedTenantCompiler); that connection is the
// one the tenant's Open takes. On a server where trying to connect to a
// missing database costs a connection, the database is first looked up
// through this handle's open pool (see known_databases.h). Any other
// database is created when missing (through this handle's pool, or a pool
// of its own when that is not open) and migrated, and then gets the model's
// fingerprint.
//
// What this process remembers of databases is a hint: a database dropped
// behind its back, which the server then says does not exist, has those
// facts forgotten and is got once more, from the start.
Result<std::shared_ptr<ZELKTenant>> ZELK::GetTenant(const std::string& dbName) const {
  if (Error err = cfg_.Validate()) return {nullptr, err};
  if (Error err = executor_->checkTenantName(dbName)) return {nullptr, err};
  auto [registered, modelErr] = detail::registeredModel(executor_);
  if (modelErr) return {nullptr, modelErr};
  auto got = getTenantOnce(dbName, *registered);
  if (got.err && server_->databaseMissing(got.err)) {
    forgetDatabase(*server_, *executor_, dbName);
    got = getTenantOnce(dbName, *registered);
  }
  return got;
}

Result<std::shared_ptr<ZELKTenant>> ZELK::getTenantOnce(const std::string& dbName,
                                                        const TenantModel& model) const {
  auto tenant = std::make_shared<ZELKTenant>();
  tenant->cfg_ = cfg_;
  tenant->server_ = server_;
  const bool ownLogin = !cfg_.TenantLoginSecret.empty();
  if (ownLogin) {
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

  auto [pool, openErr] = openPool(cfg_.Driver, tenant->dns_, budget_, timeouts_);
  if (openErr) return {nullptr, openErr};
  ClosePoolOnExit closeTenant{pool};

  TenantProbe probe;
  const bool missing = detail::missingOnServer(*server_, pool_, *executor_, dbName);
  if (missing) {
    probe.err = Error("database " + dbName + " does not exist");
  } else {
    probe = executor_->probeTenant(pool, model);
  }
  if (!probe.err && probe.database != dbName) {
    // The server took the name for a database of another spelling.
    return {nullptr, tenantNameCollision(dbName, probe.database)};
  }
  const bool heldModel = holdsModel(probe);
  if (!heldModel) {
    Error err = ownLogin ? prepareWithServerLogin(dbName, model, missing, pool, probe)
                         : createAndMigrate(dbName, model, pool, probe);
    if (err) return {nullptr, err};
  }
  detail::rememberDatabase(*executor_, dbName);
  if (holdsModel(probe)) {
    // Found so, or made now as a copy of the model's template: its tables
    // and columns are spelt as the model spells them.
    if (heldModel) executor_->rememberMigrated(dbName, model);
    tenant->compiler_ =
        migratedTenantCompiler(*server_, executor_->ServerKey(), dbName, model,
                               catalogueLoader(server_, executor_->ServerKey(), dbName, cfg_.Driver,
                                               tenant->dns_, budget_, timeouts_),
                               catalogueLoader(server_, executor_->ServerKey(), dbName, cfg_.Driver,
                                               tenant->dns_, budget_, timeouts_, /*anew=*/true));
  } else {
    // One database name on two servers is two catalogues: the compiler is
    // the one of this server's database.
    tenant->compiler_ = catalogueRereadingCompiler(
        executor_->ServerKey(), dbName, server_->newCompiler(dbName, pool, executor_->ServerKey()),
        catalogueLoader(server_, executor_->ServerKey(), dbName, cfg_.Driver, tenant->dns_, budget_,
                        timeouts_, /*anew=*/true));
  }

  tenant->parked_ = detail::park(pool);
  closeTenant.handedOn = true;
  return {tenant, Error()};
}

Error ZELK::prepareWithServerLogin(const std::string& dbName, const TenantModel& model,
                                   bool missing, sql::DB& tenantPool, TenantProbe& probe) const {
  auto [admin, openErr] = openPool(cfg_.Driver, cfg_.dns(dbName), budget_, timeouts_);
  if (openErr) return openErr;
  ClosePoolOnExit closeAdmin{admin};
  // The tenant's login fails where it is missing (a tenant made before the
  // secret was set) or has another password (the secret changed): the
  // database is asked again with the server's login.
  if (probe.err && !missing) {
    probe = executor_->probeTenant(admin, model);
    if (!probe.err && probe.database != dbName) return tenantNameCollision(dbName, probe.database);
  }
  if (!holdsModel(probe)) {
    if (Error err = createAndMigrate(dbName, model, admin, probe)) return err;
  }
  const TenantLogin login = tenantLoginOf(cfg_, *executor_, dbName);
  if (Error err = executor_->createTenantLogin(dbName, login)(admin)) return err;
  // Told now rather than at the tenant's first statement: a server whose
  // client authentication rules do not let the new login in.
  return tenantPool.Ping();
}

Error ZELK::createAndMigrate(const std::string& dbName, const TenantModel& model,
                             sql::DB& tenantPool, TenantProbe& probe) const {
  // The database-creation action borrows the tenant pool; GetTenant keeps it.
  OpenTenantPool openTenant = [&tenantPool]() -> Result<sql::DB> { return {tenantPool, Error()}; };
  OpenDatabasePool openDatabase = [cfg = cfg_, budget = budget_,
                                   timeouts = timeouts_](const std::string& name) {
    return openPool(cfg.Driver, cfg.dns(name), budget, timeouts);
  };
  bool madeHoldingModel = false;
  const CreateDbAction createDb =
      executor_->createDbFor(dbName, model, openDatabase, &madeHoldingModel);
  // Through this handle's pool when it is open: its connection is there
  // already, and the action only runs statements on it. Otherwise through a
  // pool of a copy of this handle: the server as a whole for a server
  // handle, the tenant's own database for a tenant handle.
  // A tenant handle whose pool logs in as its own login has a copy with
  // the server's login do it.
  const bool serverLogin = serverLoginDns_.empty();
  Error err = pool_.valid() && serverLogin ? createDb(pool_, openTenant) : sql::ErrDBClosed();
  if (err == sql::ErrDBClosed()) {
    ZELK server = *this;
    server.parked_.reset();
    if (!serverLogin) server.dns_ = serverLoginDns_;
    if (Error openErr = server.Open()) return openErr;
    ClosePoolOnExit closeServer{server.pool_};
    err = createDb(server.pool_, openTenant);
  }
  if (err) return err;

  // A database made just now may be a copy that holds the model already:
  // known so (nothing to ask, and nothing connects before the tenant is
  // used), or to be asked.
  if (probe.err && madeHoldingModel) {
    probe = TenantProbe{Error(), dbName, 0, true};
  } else if (probe.err) {
    probe = executor_->probeTenant(tenantPool, model);
  }
  if (!probe.err && probe.migrated) {
    executor_->rememberMigrated(dbName, model);
    return Error();
  }
  return executor_->migrateModel(dbName, model, tenantPool);
}

// ---------------------------------------------------------------------------
// Compiled statements.

namespace {

// A compiled query on the tenant's pool; see
// ServerKind::prepareArgumentlessQueries.
Result<sql::Cursor> queryCompiled(sql::DB& pool, std::string_view compiled, sql::ArgsView args,
                                  const detail::ServerKind* server) {
  if (!args.empty() || !server || !server->prepareArgumentlessQueries) {
    return pool.Query(compiled, args);
  }
  return pool.QueryPrepared(compiled);
}

}  // namespace

Result<sql::ExecResult> ZELKTenant::Exec(std::string_view query, sql::ArgsView args) {
  if (!compiler_) return {{}, Error("compiler is nil")};
  auto [compiled, err] = compiler_->Parse(query);
  if (err) return {{}, err};
  return pool_.Exec(compiled, args);
}

Result<Rows> ZELKTenant::Query(std::string_view query, sql::ArgsView args) {
  if (!compiler_) return {Rows(), Error("compiler is nil")};
  auto [compiled, err] = compiler_->Parse(query);
  if (err) return {Rows(), err};
  auto [cursor, runErr] = queryCompiled(pool_, compiled, args, server_);
  if (runErr) return {Rows(), runErr};
  return {Rows(std::move(cursor)), Error()};
}

sql::Row ZELKTenant::QueryRow(std::string_view query, sql::ArgsView args) {
  if (!compiler_) return sql::Row(Error("compiler is nil"));
  auto [compiled, err] = compiler_->Parse(query);
  // A statement that does not compile gives a row without data whose Scan
  // reports the compile error.
  if (err) return sql::Row(err);
  auto [rows, runErr] = queryCompiled(pool_, compiled, args, server_);
  return runErr ? sql::Row(runErr) : sql::Row(std::move(rows));
}

}  // namespace zelk
