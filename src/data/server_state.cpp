#include "data/server_state.h"

#include <map>
#include <vector>

#include "data/model_compiler.h"
#include "data/servers.h"
#include "data/tenant_drop.h"
#include "data/tenant_gate.h"
#include "data/tenant_login_steps.h"
#include "data/told_events.h"
#include "schema/tenant_login.h"
#include "sql/budget.h"

namespace zelk::detail {

namespace {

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
TenantLogin tenantLoginOf(const ServerAccess& access, const std::string& dbName) {
  return deriveTenantLogin(access.cfg->TenantLoginSecret, access.cfg->Driver, dbName,
                           access.executor->maxLoginNameLength());
}

// Whether the probe found the model's fingerprint in a database whose
// tables need no other check (see ServerKind::foldingChecksCatalogue).
bool holdsModel(const ServerKind& kind, const TenantProbe& probe) {
  if (probe.err || !probe.migrated) return false;
  return !kind.foldingChecksCatalogue || !kind.foldingChecksCatalogue(probe.folding);
}

// A server with more databases than this is not listed: its names would
// take more memory than the connection attempts they save.
constexpr std::size_t kMaxListedDatabases = 100'000;

}  // namespace

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<ServerState>, std::less<>> states;
};

Registry& registry() {
  // Never destroyed: a thread still using a server's state while the
  // process exits must not find it gone.
  static Registry& kept = *new Registry();
  return kept;
}

}  // namespace

ServerState& ServerState::For(const std::string& serverKey) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.states[serverKey];
  if (!slot) slot = std::make_unique<ServerState>(serverKey);
  return *slot;
}

void ServerState::ResetAll() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [key, state] : r.states) state->Reset();
  unattachedMigrationMemory().Clear();
}

// ---------------------------------------------------------------------------
// Forgetting.

void ServerState::ForgetDatabase(const std::string& dbName) {
  knownDatabases_.Erase(dbName);
  forgetTenantState(dbName);
}

void ServerState::forgetCompilers(const std::string& dbName) {
  catalogueCompilers_.Erase(dbName);
  modelCompilers_.Erase(dbName);
  rereadingCompilers_.Erase(dbName);
}

void ServerState::forgetTenantState(const std::string& dbName) {
  migrations_.ForgetDatabase(dbName);
  forgetCompilers(dbName);
  tablesMade_.Erase(dbName);
}

// ---------------------------------------------------------------------------
// Handles.

class ServerState::TenantHold {
 public:
  TenantHold(ServerState& state, std::string dbName) : state_(state), dbName_(std::move(dbName)) {}
  ~TenantHold() { state_.released(dbName_); }
  TenantHold(const TenantHold&) = delete;
  TenantHold& operator=(const TenantHold&) = delete;

 private:
  ServerState& state_;  // never destroyed
  const std::string dbName_;
};

std::shared_ptr<const void> ServerState::HoldTenant(const std::string& dbName) {
  std::lock_guard lock(holdsMutex_);
  auto held = holds_.find(dbName);
  if (held != holds_.end()) {
    if (auto live = held->second.lock()) return live;
  } else {
    held = holds_.emplace(dbName, std::weak_ptr<const void>()).first;
  }
  auto made = std::make_shared<const TenantHold>(*this, dbName);
  held->second = made;
  return made;
}

// The last share of `dbName` has gone, unless a handle took a new one
// meanwhile (the forgetting waits under the same lock as taking one, so a
// handle that holds a share never sees its tenant's state forgotten).
void ServerState::released(const std::string& dbName) {
  std::lock_guard lock(holdsMutex_);
  auto held = holds_.find(dbName);
  if (held != holds_.end()) {
    if (!held->second.expired()) return;
    holds_.erase(held);
    shrinkToFit(holds_);
  }
  forgetTenantState(dbName);
  // A gate that refuses nothing is made again when needed; a suspended
  // tenant's is kept for the handles to come (a suspension holds a share
  // while it sets its gate, so it cannot be forgotten meanwhile).
  if (auto gate = gates_.Load(dbName); gate && (*gate)->Idle()) gates_.Erase(dbName);
}

bool ServerState::KeepsTenant(const std::string& dbName) const {
  return catalogueCompilers_.Contains(dbName) || modelCompilers_.Contains(dbName) ||
         rereadingCompilers_.Contains(dbName) || tablesMade_.Contains(dbName) ||
         migrations_.migratedTables.HasDatabase(dbName) ||
         migrations_.preparedDatabases.Contains(dbName);
}

void ServerState::Reset() {
  modelNames_.Clear();
  migrations_.Clear();
  templates_.Clear();
  knownDatabases_.Clear();
  listed_.store(false);
  catalogueCompilers_.Clear();
  modelCompilers_.Clear();
  rereadingCompilers_.Clear();
  tablesMade_.Clear();
  gates_.Clear();
}

// ---------------------------------------------------------------------------
// Known databases.

// Reads the server's database names into knownDatabases_, once (a failed
// read is tried again on the next call).
void ServerState::listOnce(const ServerKind& kind, sql::DB& pool) {
  if (listed_.load(std::memory_order_acquire)) return;
  auto [rows, err] = pool.Query(kind.databaseListQuery);
  if (err) return;
  std::vector<std::string> names;
  std::string name;
  while (rows.Next() && names.size() <= kMaxListedDatabases) {
    if (rows.Scan(&name)) return;
    names.push_back(name);
  }
  if (rows.Close()) return;
  if (names.size() <= kMaxListedDatabases) {
    for (const std::string& listed : names) knownDatabases_.Store(listed, true);
  }
  listed_.store(true, std::memory_order_release);
}

bool ServerState::MissingOnServer(const ServerKind& kind, sql::DB pool, const std::string& dbName) {
  if (kind.databaseExistsQuery.empty() || !pool.valid()) return false;
  if (knownDatabases_.Contains(dbName)) return false;
  listOnce(kind, pool);
  if (knownDatabases_.Contains(dbName)) return false;
  // Not among the names listed: made since, or missing.
  bool exists = true;
  if (pool.QueryRow(kind.databaseExistsQuery, {dbName}).Scan(&exists)) return false;
  return !exists;
}

void ServerState::RememberDatabase(const std::string& dbName) {
  knownDatabases_.Store(dbName, true);
}

// ---------------------------------------------------------------------------
// Probe, create, migrate, remember.

Result<bool> ServerState::PrepareTenant(const ServerAccess& access, const std::string& dbName,
                                        const TenantModel& model, sql::DB& tenantPool) {
  const IExecutor& executor = *access.executor;
  const std::shared_ptr<TenantGate> gate = Gate(dbName);
  if (Error refused = gate->RefusalFor(/*write=*/false)) return {false, refused};
  TenantProbe probe;
  const bool missing = MissingOnServer(*access.kind, access.handlePool, dbName);
  if (missing) {
    probe.err = Error("database " + dbName + " does not exist");
  } else {
    probe = ProbeTenant(executor, tenantPool, model);
  }
  if (!probe.err && probe.database != dbName) {
    // The server took the name for a database of another spelling.
    return {false, tenantNameCollision(dbName, probe.database)};
  }
  const bool heldModel = holdsModel(*access.kind, probe);
  if (!heldModel) {
    // Creating or migrating writes: not while writes are suspended.
    if (Error refused = gate->RefusalFor(/*write=*/true)) return {false, refused};
    ToldMigration told(access.listener, dbName, key_);
    Error err = access.cfg->TenantLoginSecret.empty()
                    ? createAndMigrate(access, dbName, model, tenantPool, probe)
                    : prepareWithServerLogin(access, dbName, model, missing, tenantPool, probe);
    told.finish(err);
    if (err) return {false, err};
  }
  // Remembered only where it is asked (ServerKind::databaseExistsQuery).
  if (!access.kind->databaseExistsQuery.empty()) RememberDatabase(dbName);
  const bool holds = holdsModel(*access.kind, probe);
  if (heldModel) RememberMigrated(executor, dbName, model);
  return {holds, Error()};
}

Error ServerState::prepareWithServerLogin(const ServerAccess& access, const std::string& dbName,
                                          const TenantModel& model, bool missing,
                                          sql::DB& tenantPool, TenantProbe& probe) {
  auto [admin, openErr] = access.open(access.cfg->dns(dbName));
  if (openErr) return openErr;
  ClosePoolOnExit closeAdmin{admin};
  // The tenant's login fails where it is missing (a tenant made before the
  // secret was set) or has another password (the secret changed): the
  // database is asked again with the server's login.
  if (probe.err && !missing) {
    probe = ProbeTenant(*access.executor, admin, model);
    if (!probe.err && probe.database != dbName) return tenantNameCollision(dbName, probe.database);
  }
  if (!holdsModel(*access.kind, probe)) {
    if (Error err = createAndMigrate(access, dbName, model, admin, probe)) return err;
  }
  const TenantLogin login = tenantLoginOf(access, dbName);
  if (Error err = MakeTenantLogin(*access.kind, admin, dbName, {}, login)) return err;
  // Told now rather than at the tenant's first statement: a server whose
  // client authentication rules do not let the new login in.
  return tenantPool.Ping();
}

Error ServerState::createAndMigrate(const ServerAccess& access, const std::string& dbName,
                                    const TenantModel& model, sql::DB& tenantPool,
                                    TenantProbe& probe) {
  // At most so many at once per server: a deploy that meets many new
  // tenants leaves the budget's other connections to the tenants at work.
  const sql::detail::CreationTurn turn(access.budget);
  const IExecutor& executor = *access.executor;
  // The database-creation action borrows the tenant pool; GetTenant keeps it.
  OpenTenantPool openTenant = [&tenantPool]() -> Result<sql::DB> { return {tenantPool, Error()}; };
  const DatabaseCreation creation{
      access.kind, &executor, &templates_,
      [&access](const std::string& name) { return access.open(access.cfg->dns(name)); }};
  auto createDb = [&](sql::DB server) {
    return CreateTenantDatabase(creation, dbName, model, std::move(server), openTenant);
  };
  // Through the handle's pool when it is open: its connection is there
  // already, and the action only runs statements on it. Otherwise through a
  // pool of its own on the handle's database: the server as a whole for a
  // server handle, the tenant's own database for a tenant handle, with the
  // server's login. Not through a tenant's pool that has a statement time
  // limit, which creating does not run under.
  sql::DB handlePool = access.handlePool;
  const bool throughHandle = handlePool.valid() && access.handleHasServerLogin &&
                             handlePool.StatementTimeout().count() == 0;
  Result<bool> made =
      throughHandle ? createDb(handlePool) : Result<bool>{false, sql::ErrDBClosed()};
  if (made.err == sql::ErrDBClosed()) {
    auto [server, openErr] = access.open(access.handleServerLoginDsn);
    if (openErr) return openErr;
    ClosePoolOnExit closeServer{server};
    made = createDb(server);
  }
  if (made.err) return made.err;
  const bool madeHoldingModel = made.value;

  // A database made just now may be a copy that holds the model already:
  // known so (nothing to ask, and nothing connects before the tenant is
  // used), or to be asked.
  if (probe.err && madeHoldingModel) {
    probe = TenantProbe{Error(), dbName, 0, true};
  } else if (probe.err) {
    probe = ProbeTenant(executor, tenantPool, model);
  }
  if (!probe.err && probe.migrated) {
    RememberMigrated(executor, dbName, model);
    return Error();
  }
  return MigrateModel(executor, dbName, model, tenantPool);
}

// ---------------------------------------------------------------------------
// Suspension and drop.

std::shared_ptr<TenantGate> ServerState::Gate(const std::string& dbName) {
  if (auto hit = gates_.Load(dbName)) return *hit;
  return gates_.LoadOrStore(dbName, std::make_shared<TenantGate>(dbName));
}

Error ServerState::SuspendTenant(const std::string& dbName, const SuspendOptions& options) {
  const auto held = HoldTenant(dbName);
  const std::shared_ptr<TenantGate> gate = Gate(dbName);
  if (gate->Dropping()) return gate->RefusalFor(false);
  gate->Suspend(options.Level);
  Error drained = gate->Drain(options.Drain);
  if (options.Level != TenantSuspension::None) {
    // The tenant holds none of the server's connections while it is
    // suspended, and its compilers are made again when it comes back.
    gate->CloseIdleConnections();
    forgetCompilers(dbName);
  }
  return drained;
}

Error ServerState::ResumeTenant(const std::string& dbName) {
  const auto held = HoldTenant(dbName);
  const std::shared_ptr<TenantGate> gate = Gate(dbName);
  if (gate->Dropping()) return gate->RefusalFor(false);
  gate->Suspend(TenantSuspension::None);
  return Error();
}

Error ServerState::DropTenant(const ServerAccess& access, const std::string& dbName,
                              const DropOptions& options) {
  return DropTenant(dbName, options, [&]() -> Error {
    auto [server, openErr] = access.open(access.cfg->dns(""));
    if (openErr) return openErr;
    ClosePoolOnExit closeServer{server};
    if (Error err = DropTenantDatabase(*access.kind, *access.executor, server, dbName)) return err;
    if (access.cfg->TenantLoginSecret.empty()) return Error();
    const TenantLogin login = tenantLoginOf(access, dbName);
    return DropTenantLogin(*access.kind, *access.executor, server, login.Name);
  });
}

Error ServerState::DropTenant(const std::string& dbName, const DropOptions& options,
                              const std::function<Error()>& dropOnServer) {
  const auto held = HoldTenant(dbName);
  const std::shared_ptr<TenantGate> gate = Gate(dbName);
  gate->SetDropping();
  // Until the drop is through, every call is refused in this process (a
  // rerun finishes it); work still running makes it stop before anything
  // is dropped.
  if (Error err = gate->Drain(options.Drain)) return err;
  gate->ClosePools();
  if (Error err = dropOnServer()) return err;
  ForgetDatabase(dbName);
  // Handles of the dropped tenant keep refusing; the next GetTenant of the
  // name gets a gate of its own.
  gate->MarkDropped();
  gates_.Erase(dbName);
  return Error();
}

// ---------------------------------------------------------------------------
// Compilers.

struct ServerState::ModelNames {
  std::shared_ptr<ICompiler> compiler;   // knows the model's (table, column) rows only
  const Compiler* dictionary = nullptr;  // its compiler proper
  // What the compilers starting from these names compiled from them alone.
  std::shared_ptr<StatementCache> compiled =
      std::make_shared<StatementCache>(Compiler::kMaxCompiledStatements);
};

std::shared_ptr<const ServerState::ModelNames> ServerState::modelNames(const ServerKind& kind,
                                                                       const TenantModel& model) {
  if (auto hit = modelNames_.Load(model.fingerprint)) return *hit;
  auto names = std::make_shared<ModelNames>();
  names->compiler = kind.compilerOfRows(model.catalogue, names->dictionary);
  return modelNames_.LoadOrStore(model.fingerprint, std::move(names));
}

std::shared_ptr<ICompiler> ServerState::CatalogueCompiler(const ServerKind& kind,
                                                          std::string_view dbName, sql::DB& pool) {
  if (auto hit = catalogueCompilers_.Load(dbName)) return *hit;
  std::shared_ptr<ICompiler> compiler = kind.makeCompiler();
  // A failed load leaves a compiler that refuses the names it lacks. It
  // serves this call only: the next one loads the catalogue again.
  if (compiler->LoadDbDictionary(dbName, pool)) return compiler;
  return catalogueCompilers_.LoadOrStore(std::string(dbName), std::move(compiler));
}

std::shared_ptr<ICompiler> ServerState::KeptCompiler(std::string_view dbName) const {
  auto hit = catalogueCompilers_.Load(dbName);
  return hit ? *hit : nullptr;
}

// A tenant's compiler that read the whole catalogue already: it answers
// until a statement names a table it lacks, which then reads the catalogue
// once more (the table may have been made since) before it is refused, and
// again after each table this process makes there. One per database, as
// the compiler it starts from.
std::shared_ptr<ICompiler> ServerState::rereadingCompiler(const std::string& dbName,
                                                          std::shared_ptr<ICompiler> loaded,
                                                          LoadCatalogue anew) {
  if (auto hit = rereadingCompilers_.Load(dbName); hit && (*hit)->StartsFrom(loaded.get())) {
    return *hit;
  }
  auto readAgain = anew;
  auto compiler = std::make_shared<ModelCompiler>(std::move(loaded), nullptr, std::move(anew),
                                                  std::move(readAgain), TablesMadeIn(dbName));
  rereadingCompilers_.Store(dbName, compiler);
  return compiler;
}

std::shared_ptr<ICompiler> ServerState::TenantCompiler(const ServerKind& kind,
                                                       const std::string& dbName,
                                                       const TenantModel& model, bool holdsModel,
                                                       sql::DB& tenantPool, LoadCatalogue load,
                                                       LoadCatalogue anew) {
  if (!holdsModel) {
    // One database name on two servers is two catalogues: the compiler is
    // the one of this server's database.
    return rereadingCompiler(dbName, CatalogueCompiler(kind, dbName, tenantPool), std::move(anew));
  }
  // Its tables and columns are spelt as the model spells them: the one
  // kept for the database when its catalogue was loaded in this process
  // already, otherwise one that starts from the model's tables and columns
  // (nothing to read from the server) and loads the catalogue when a
  // statement names something else.
  if (auto kept = KeptCompiler(dbName)) return rereadingCompiler(dbName, kept, std::move(anew));
  if (auto hit = modelCompilers_.Load(dbName)) return *hit;
  auto names = modelNames(kind, model);
  auto compiler =
      std::make_shared<ModelCompiler>(names->compiler, names->dictionary, std::move(load),
                                      std::move(anew), TablesMadeIn(dbName), names->compiled);
  return modelCompilers_.LoadOrStore(dbName, std::move(compiler));
}

std::shared_ptr<ICompiler> ServerState::ModelCompilerOf(
    const std::string& dbName, const std::function<std::shared_ptr<ModelCompiler>()>& make) {
  if (auto hit = modelCompilers_.Load(dbName)) return *hit;
  return modelCompilers_.LoadOrStore(dbName, make());
}

std::shared_ptr<std::atomic<std::uint64_t>> ServerState::tableCount(std::string_view dbName) {
  if (auto hit = tablesMade_.Load(dbName)) return *hit;
  return tablesMade_.LoadOrStore(std::string(dbName),
                                 std::make_shared<std::atomic<std::uint64_t>>(0));
}

std::shared_ptr<const std::atomic<std::uint64_t>> ServerState::TablesMadeIn(
    std::string_view dbName) {
  return tableCount(dbName);
}

void ServerState::CountTableMade(std::string_view dbName) {
  tableCount(dbName)->fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace zelk::detail
