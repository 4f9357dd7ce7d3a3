// Tenants as schemas of one shared PostgreSQL database: the shared pool, and
// GetTenant's steps for a schema (create the shared database once, probe the
// schema's fingerprint, create and migrate it when it lacks the model, and
// give the tenant its schema's compiler).
#include "data/schema_tenants.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/sha256.h"
#include "data/model_compiler.h"
#include "data/registered_model.h"
#include "data/server_state.h"
#include "data/servers.h"
#include "data/tenant_drop.h"
#include "data/tenant_gate.h"
#include "data/tenant_login_steps.h"
#include "data/told_events.h"
#include "schema/ddl_text.h"
#include "schema/tenant_login.h"
#include "sql/pool_watch.h"
#include "zelk/compiler_postgres.h"
#include "zelk/dbcontext.h"
#include "zelk/dbscaner.h"

namespace zelk {

namespace detail {

SharedSchemaPool::~SharedSchemaPool() {
  if (pool_.valid()) (void)pool_.Close();  // nobody is left to tell
}

namespace {

// Every idle connection may stay: the budget bounds them all, and each
// serves any tenant.
constexpr int kSharedPoolIdle = 1 << 20;

struct SharedPools {
  std::mutex mutex;
  // By budget and connection string.
  std::unordered_map<std::string, std::weak_ptr<SharedSchemaPool>> pools;
};

SharedPools& sharedPools() {
  static SharedPools& pools = *new SharedPools;  // outlives the handles of static objects
  return pools;
}

}  // namespace

Result<std::shared_ptr<SharedSchemaPool>> sharedSchemaPool(
    const std::string& driver, const std::string& dsn,
    const std::shared_ptr<sql::ConnBudget>& budget, const sql::Timeouts& timeouts,
    std::shared_ptr<const sql::detail::PoolWatch> watch) {
  // A live pool keeps its budget alive: the address names one budget.
  char address[2 + 2 * sizeof(void*) + 1];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(budget.get()));
  std::string key = std::string(address) + '\0' + dsn;
  SharedPools& shared = sharedPools();
  std::lock_guard lock(shared.mutex);
  if (auto live = shared.pools[key].lock()) return {live, Error()};
  std::erase_if(shared.pools, [](const auto& entry) { return entry.second.expired(); });
  auto [pool, err] = sql::DB::Open(driver, dsn);
  if (err) return {nullptr, err};
  pool.UseBudget(budget);
  // The one pool of every tenant: the whole budget is its share.
  pool.SetBudgetShare(std::numeric_limits<int>::max());
  pool.SetTimeouts(timeouts);
  pool.SetMaxIdleConns(kSharedPoolIdle);
  sql::detail::WatchPool(pool, std::move(watch));
  auto made = std::make_shared<SharedSchemaPool>(std::move(pool));
  shared.pools[std::move(key)] = made;
  return {made, Error()};
}

Result<sql::Tx> beginAsRole(sql::DB& pool, const std::string& role) {
  sql::TxOptions options;
  options.role = role;
  return pool.Begin(options);
}

Result<sql::ExecResult> execAsRole(sql::DB& pool, const std::string& role,
                                   std::string_view compiled, sql::ArgsView args) {
  auto [tx, err] = beginAsRole(pool, role);
  if (err) return {{}, err};
  auto done = tx.Exec(compiled, args);
  if (done.err) {
    (void)tx.Rollback();  // the statement's error is the one told
    return done;
  }
  if (Error commitErr = tx.Commit()) return {{}, commitErr};
  return done;
}

Result<sql::Cursor> queryAsRole(sql::DB& pool, const std::string& role, std::string_view compiled,
                                sql::ArgsView args) {
  auto [tx, err] = beginAsRole(pool, role);
  if (err) return {sql::Cursor(), err};
  auto [rows, runErr] = tx.Query(compiled, args);
  if (runErr) {
    (void)tx.Rollback();  // the statement's error is the one told
    return {sql::Cursor(), runErr};
  }
  if (Error commitErr = tx.Commit()) return {sql::Cursor(), commitErr};
  return {std::move(rows), Error()};
}

Error insertAsRole(sql::DB& pool, const std::string& role, const InsertPlan& plan,
                   const sql::RecordArgs& args, void* record, bool writable) {
  auto [tx, err] = beginAsRole(pool, role);
  if (err) return err;
  sql::Args values;
  values.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) values.push_back(args.ValueAt(i));
  auto [rows, runErr] = tx.Query(plan.statement, values);
  Error failed = runErr;
  if (!failed && writable && rows.Next()) {
    failed = scanRowToStruct(rows, plan.entity->Type(), record, rows.ColumnNames());
  }
  if (!failed) failed = rows.Err();
  if (Error closeErr = rows.Close(); !failed) failed = closeErr;
  if (failed) {
    (void)tx.Rollback();  // the row goes with the transaction; its error is the one told
    return failed;
  }
  return tx.Commit();
}

namespace {

// Logins made (or brought up to date) by this process, by the shared
// database's state, schema, login and password (schemaLoginKey): made once
// per process, and again after the tenant is dropped.
FlagCache& madeSchemaLogins() {
  static FlagCache made;
  return made;
}

std::string schemaLoginKey(const ServerState& schemas, const std::string& schema,
                           const TenantLogin& login) {
  std::string key = schemas.Key();
  for (const std::string& part : {schema, login.Name, Sha256Hex(login.Password)}) {
    key.push_back('\0');
    key += part;
  }
  return key;
}

// A compiler of `schema` that knows the (table, column) rows given.
std::shared_ptr<CompilerPostgres> schemaCompiler(
    const std::string& schema, const std::vector<std::pair<std::string, std::string>>& rows) {
  auto compiler = std::make_shared<CompilerPostgres>();
  compiler->compiler.OwnTablesOnly = true;
  compiler->compiler.Schema = schema;
  for (const auto& [table, column] : rows) compiler->compiler.AddCatalogueRow(table, column);
  return compiler;
}

// The schema's whole catalogue, read through `through` or else through the
// shared pool while a handle holds it; null when it cannot be read.
ModelCompiler::LoadCatalogue schemaCatalogueLoader(std::string schema,
                                                   std::weak_ptr<SharedSchemaPool> shared) {
  return [schema = std::move(schema),
          shared = std::move(shared)](sql::DB* through) -> std::shared_ptr<ICompiler> {
    std::shared_ptr<SharedSchemaPool> held = shared.lock();
    sql::DB* pool = through ? through : held ? &held->Pool() : nullptr;
    if (!pool) return nullptr;
    auto compiler = schemaCompiler(schema, {});
    if (compiler->LoadDbDictionary(schema, *pool)) return nullptr;
    return compiler;
  };
}

// The compiler of schema `schema`, which holds `model`: it starts from the
// model's tables and columns and reads the schema's catalogue when a
// statement names something else. One per schema, kept by the shared
// database's state while a handle of the schema holds it: every tenant
// handle of the schema shares it.
std::shared_ptr<ICompiler> schemaTenantCompiler(ServerState& state, const std::string& schema,
                                                const TenantModel& model,
                                                const std::shared_ptr<SharedSchemaPool>& shared) {
  return state.ModelCompilerOf(schema, [&] {
    auto modelOnly = schemaCompiler(schema, model.catalogue);
    const Compiler* dictionary = &modelOnly->compiler;
    return std::make_shared<ModelCompiler>(
        std::move(modelOnly), dictionary, schemaCatalogueLoader(schema, shared),
        schemaCatalogueLoader(schema, shared), state.TablesMadeIn(schema));
  });
}

// Creates schema `schema` holding `model` in one text, or, when that is
// refused (the schema exists: made by another session, or by an older
// model), brings it up to the model as any migration does.
Error createAndMigrateSchema(const executorPostgres& executor, const std::string& schema,
                             const TenantModel& model, sql::DB& pool) {
  auto [whole, textErr] = executor.createSchemaWithModelSql(model);
  if (textErr) return textErr;
  if (!pool.Exec(whole).err) {
    RememberMigrated(executor, schema, model);
    return Error();
  }
  if (Error err = pool.Exec(executor.createSchemaSql()).err) return err;
  return MigrateModel(executor, schema, model, pool);
}

}  // namespace

}  // namespace detail

// The shared database is made once per process and server (the server
// handle's pool, or one of its own, asks for it); each tenant then costs one
// round trip on the shared pool, which finds the schema's fingerprint, and
// one more to create and migrate a schema that lacks it.
Result<std::shared_ptr<ZELKTenant>> ZELK::getSchemaTenant(const std::string& schema) const {
  if (Error err = executorPostgres::checkSchemaName(schema)) return {nullptr, err};
  const std::shared_ptr<const IExecutor>& serverExecutor =
      serverExecutor_ ? serverExecutor_ : executor_;
  // The model as a database of its own receives it: its fingerprint is the
  // same in either placement.
  auto [registered, modelErr] = detail::registeredModel(serverExecutor);
  if (modelErr) return {nullptr, modelErr};
  auto got = getSchemaTenantOnce(schema, *serverExecutor, *registered);
  if (got.err && server_->databaseMissing(got.err)) {
    // The shared database was dropped behind this process's back: made
    // again, from the start.
    state_->ForgetDatabase(cfg_.SharedDatabaseName());
    got = getSchemaTenantOnce(schema, *serverExecutor, *registered);
  }
  return got;
}

Result<std::shared_ptr<ZELKTenant>> ZELK::getSchemaTenantOnce(const std::string& schema,
                                                              const IExecutor& serverExecutor,
                                                              const TenantModel& model) const {
  const std::string sharedDb = cfg_.SharedDatabaseName();
  const std::string dsn = cfg_.dns(sharedDb);
  auto [shared, poolErr] =
      detail::sharedSchemaPool(cfg_.Driver, dsn, budget_, timeouts_, poolWatch(sharedDb));
  if (poolErr) return {nullptr, poolErr};
  if (keptSchemaPool_) keptSchemaPool_->Keep(shared);

  // The shared database, with the extensions every tenant's columns use.
  OpenTenantPool openShared = [&shared]() -> Result<sql::DB> { return {shared->Pool(), Error()}; };
  const CreateDbAction createShared = serverExecutor.createDb(sharedDb);
  Error err = pool_.valid() ? createShared(pool_, openShared) : sql::ErrDBClosed();
  if (err == sql::ErrDBClosed()) {
    ZELK server = *this;
    server.parked_.reset();
    server.sharedPool_.reset();
    server.dns_ = cfg_.dns("");
    if (Error openErr = server.Open()) return {nullptr, openErr};
    err = createShared(server.pool_, openShared);
    (void)server.pool_.Close();  // the creation's own error is the one told
  }
  if (err) return {nullptr, err};

  // The caches of the shared database's schemas are kept apart from those
  // of databases of the same names on this server.
  detail::ServerState& schemas = schemaState();
  // Before the compiler is looked up: the state keeps it while a handle holds this.
  std::shared_ptr<const void> hold = schemas.HoldTenant(schema);
  std::shared_ptr<detail::TenantGate> gate = schemas.Gate(schema);
  if (Error refused = gate->RefusalFor(/*write=*/false)) return {nullptr, refused};
  auto executor = std::make_shared<executorPostgres>(
      schemas.Key(), serverExecutor.privateDatabases(), &schemas.Migrations(), schema);
  sql::DB& pool = shared->Pool();
  detail::TenantProbe probe = detail::ProbeTenant(*executor, pool, model);
  if (probe.err && server_->databaseMissing(probe.err)) return {nullptr, probe.err};
  if (!probe.err && probe.migrated) {
    detail::RememberMigrated(*executor, schema, model);
  } else {
    // Creating or migrating writes: not while writes are suspended.
    if (Error refused = gate->RefusalFor(/*write=*/true)) return {nullptr, refused};
    detail::ToldMigration told(listener(), schema, serverName());
    Error migrateErr = detail::createAndMigrateSchema(*executor, schema, model, pool);
    told.finish(migrateErr);
    if (migrateErr) return {nullptr, migrateErr};
  }

  // With a login per tenant, the tenant's role may use this schema only;
  // the shared pool's connections take it for each statement.
  std::string role;
  if (!cfg_.TenantLoginSecret.empty()) {
    const TenantLogin login = detail::deriveTenantLogin(cfg_.TenantLoginSecret, cfg_.Driver, schema,
                                                        executor->maxLoginNameLength());
    const std::string made = detail::schemaLoginKey(schemas, schema, login);
    if (!detail::madeSchemaLogins().Contains(made)) {
      if (Error loginErr = detail::MakeTenantLogin(*server_, pool, sharedDb, schema, login)) {
        return {nullptr, loginErr};
      }
      detail::madeSchemaLogins().Store(made, true);
    }
    role = login.Name;
  }

  auto tenant = std::make_shared<ZELKTenant>();
  tenant->tenantRole_ = std::move(role);
  tenant->cfg_ = cfg_;
  tenant->server_ = server_;
  tenant->dns_ = dsn;
  tenant->executor_ = executor;
  tenant->serverExecutor_ = serverExecutor_ ? serverExecutor_ : executor_;
  tenant->state_ = &schemas;
  // The shared pool is not the tenant's: a suspension closes none of its
  // connections.
  tenant->gate_ = std::move(gate);
  tenant->tenantHold_ = std::move(hold);
  tenant->compiler_ = detail::schemaTenantCompiler(schemas, schema, model, shared);
  tenant->budget_ = budget_;
  tenant->timeouts_ = timeouts_;
  tenant->statementLimit_ = statementLimit_;
  tenant->sharedPool_ = std::move(shared);
  tenant->TenantDbName = schema;
  tenant->events_ = events_;
  tenant->watch_ = poolWatch(schema);
  return {tenant, Error()};
}

std::shared_ptr<detail::TenantGate> detail::tenantGate(const ZELK& server,
                                                       const std::string& tenant) {
  ServerState& state =
      server.cfg_.Placement == Placement::Schema ? server.schemaState() : *server.state_;
  return state.Gate(tenant);
}

detail::ServerState& ZELK::schemaState() const {
  const IExecutor& server = serverExecutor_ ? *serverExecutor_ : *executor_;
  return detail::ServerState::For(server.ServerKey() + "/" + cfg_.SharedDatabaseName());
}

// The schema goes with its tables, rows and sequences, then its role; the
// shared database, its pool and the other schemas stay. Each step finds
// what an earlier run left and goes on from there.
Error ZELK::dropSchemaTenant(const std::string& schema, const DropOptions& options) const {
  const std::string sharedDb = cfg_.SharedDatabaseName();
  detail::ServerState& schemas = schemaState();
  return schemas.DropTenant(schema, options, [&]() -> Error {
    auto [shared, poolErr] = detail::sharedSchemaPool(cfg_.Driver, cfg_.dns(sharedDb), budget_,
                                                      timeouts_, poolWatch(sharedDb));
    if (poolErr) return poolErr;
    std::string role;
    if (!cfg_.TenantLoginSecret.empty()) {
      const TenantLogin login = detail::deriveTenantLogin(
          cfg_.TenantLoginSecret, cfg_.Driver, schema, executorPostgres().maxLoginNameLength());
      detail::madeSchemaLogins().Erase(detail::schemaLoginKey(schemas, schema, login));
      role = login.Name;
    }
    Error dropErr = detail::DropSchemaTenant(shared->Pool(), schema, role);
    // No shared database: no schema of it, nor a role it granted.
    if (dropErr && server_->databaseMissing(dropErr)) return Error();
    return dropErr;
  });
}

}  // namespace zelk
