// What this process knows of one database server, and the tenant lifecycle
// that reads and changes it, in one place.
//
// One ServerState per server (its key is "driver://host:port", see
// IExecutor::ServerKey), made on first use and kept for the process; every
// handle, executor and tenant compiler of that server shares it:
//
//   auto& state = detail::ServerState::For(handle.GetExecutor()->ServerKey());
//
// A tenant goes through it in this order (ZELK::GetTenant):
//   1. probe    one query on the tenant database: its name as the server
//               spells it, and whether the model's fingerprint is there
//               (MissingOnServer first, where a failed connection costs);
//   2. create   the database when missing (tenant_create.h: a copy of the
//               model's template, or the executor's createDb);
//   3. migrate  the model's tables, then the fingerprint stored
//               (tenant_migrate.h);
//   4. remember the database as known, its tables as migrated, and its
//               compiler (TenantCompiler);
//   5. forget   ForgetDatabase, when the server says the database is gone
//               or the tenant is dropped: the next GetTenant of the name
//               starts from the server's answer again.
//
// What it remembers is a hint: a database changed behind the process's back
// is found out by the server's refusal and forgotten.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "data/tenant_create.h"
#include "data/tenant_migrate.h"
#include "schema/migration_caches.h"
#include "zelk/cfg.h"
#include "zelk/compiler.h"
#include "zelk/concurrent_map.h"
#include "zelk/error.h"
#include "zelk/handles.h"
#include "zelk/observer.h"
#include "zelk/sql/budget.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace zelk::detail {

struct ServerKind;
class ModelCompiler;
class TenantGate;

// How the lifecycle reaches the server for the handle that asks: its
// settings, its own pool, and how it opens others (with its connection
// budget and time limits).
struct ServerAccess {
  const ServerKind* kind = nullptr;
  const IExecutor* executor = nullptr;
  const Cfg* cfg = nullptr;
  // The asking handle's own pool (maybe not open), and whether it logs in
  // with the server's login (a tenant handle may use the tenant's own).
  sql::DB handlePool;
  bool handleHasServerLogin = true;
  // The asking handle's database with the server's login: where a pool of
  // its own is opened to create a database when handlePool cannot.
  std::string handleServerLoginDsn;
  // Opens a pool on a connection string, drawing from the handle's budget.
  std::function<Result<sql::DB>(const std::string& dsn)> open;
  // That budget: it also bounds how many tenant databases are made at once.
  std::shared_ptr<sql::ConnBudget> budget;
  // Told of the creation and migration of a tenant; null when nobody
  // listens.
  Observer* listener = nullptr;
};

// Threads: every operation may run on many threads at once.
// Lifetime: never destroyed (the process's servers are few).
class ServerState {
 public:
  // The state of the server `serverKey` names; made on first use.
  static ServerState& For(const std::string& serverKey);
  // Every server's state forgotten: the process as new (tests).
  static void ResetAll();

  explicit ServerState(std::string key) : key_(std::move(key)) {}
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const std::string& Key() const { return key_; }

  // What the server's executors remember of its databases; given to every
  // executor made for the server.
  MigrationMemory& Migrations() { return migrations_; }
  // What this process knows of the server's template databases.
  TemplateMemory& Templates() { return templates_; }

  // ---- The lifecycle.

  // Steps 1 to 4 for tenant `dbName` (checked already by the executor's
  // checkTenantName) and `model`, through `tenantPool`, a pool on the
  // tenant database with the tenant's login: probe, create and migrate
  // when the fingerprint is not found (with the server's login where the
  // tenant has one of its own, whose login is then made), remember.
  // True when the database now holds the model as the migration spells it
  // (found so, or made as a copy of the model's template): its compiler
  // starts from the model's names.
  Result<bool> PrepareTenant(const ServerAccess& access, const std::string& dbName,
                             const TenantModel& model, sql::DB& tenantPool);

  // The compiler every tenant handle of `dbName` shares, for a database
  // that `holdsModel` (see PrepareTenant) or whose catalogue is loaded now
  // through `tenantPool`. `load` reads the whole catalogue when a
  // statement names what the model lacks; `anew` reads it again into a
  // compiler of its own (a table may have been made since).
  using LoadCatalogue = std::function<std::shared_ptr<ICompiler>(sql::DB* through)>;
  std::shared_ptr<ICompiler> TenantCompiler(const ServerKind& kind, const std::string& dbName,
                                            const TenantModel& model, bool holdsModel,
                                            sql::DB& tenantPool, LoadCatalogue load,
                                            LoadCatalogue anew);

  // The compiler kept for `dbName` among those that start from the model's
  // names, `make`'s when there is none yet (placements whose compilers the
  // state does not make itself, such as a schema's).
  std::shared_ptr<ICompiler> ModelCompilerOf(
      const std::string& dbName, const std::function<std::shared_ptr<ModelCompiler>()>& make);

  // The compiler of `dbName` that loaded its whole catalogue through
  // `pool`, kept once a load succeeded; a failed load gives a compiler for
  // this call only (the next one loads again).
  std::shared_ptr<ICompiler> CatalogueCompiler(const ServerKind& kind, std::string_view dbName,
                                               sql::DB& pool);
  // The one CatalogueCompiler keeps for `dbName`, or null.
  std::shared_ptr<ICompiler> KeptCompiler(std::string_view dbName) const;

  // ---- Suspension and drop (see ZELK::SuspendTenant and DropTenant).

  // The gate every handle of tenant `dbName` in this process passes; made
  // on first use, and anew after a drop.
  std::shared_ptr<TenantGate> Gate(const std::string& dbName);
  // The calls `options.Level` refuses are refused; those running are given
  // options.Drain to end; the tenant's idle connections are closed and its
  // compilers forgotten.
  Error SuspendTenant(const std::string& dbName, const SuspendOptions& options);
  Error ResumeTenant(const std::string& dbName);
  // Refuses every call, drains, closes the tenant's pools, drops its
  // database and its own login, and forgets it; each step may run again.
  Error DropTenant(const ServerAccess& access, const std::string& dbName,
                   const DropOptions& options);
  // The same, where `dropOnServer` drops what holds the tenant on the
  // server (a schema of a shared database and its role, say); it must
  // succeed when that is gone already.
  Error DropTenant(const std::string& dbName, const DropOptions& options,
                   const std::function<Error()>& dropOnServer);

  // Step 5: everything remembered of database `dbName` forgotten: known
  // to exist, created, migrated, its compilers and its count of tables
  // made. Handles that hold its compiler keep it.
  void ForgetDatabase(const std::string& dbName);

  // ---- Handles.

  // A share in tenant `dbName`, held by each of its handles (their copies
  // included), taken before the tenant's compiler is looked up. When the
  // last share goes, what this state keeps for the tenant's handles goes
  // too: its compilers and their caches, its count of tables made and what
  // the migration remembers of it (not that the database exists, a name the
  // server's list holds anyway). The process's memory then follows the
  // handles it has, not every tenant it ever opened; a tenant got again
  // starts from the model's names, as in a new process.
  std::shared_ptr<const void> HoldTenant(const std::string& dbName);
  // Whether a compiler, a count of tables made or migration facts of
  // `dbName` are kept here.
  bool KeepsTenant(const std::string& dbName) const;
  // Everything remembered of this server forgotten: the next handle finds
  // the server as a new process would (tests).
  void Reset();

  // ---- What the server's databases are known to be.

  // Whether the server tells, through `pool` (a handle's own pool; nothing
  // is asked when it is not open), that `dbName` does not exist. False when
  // it exists, was met before, or the server cannot tell: the caller then
  // connects and finds out. See ServerKind::databaseExistsQuery.
  bool MissingOnServer(const ServerKind& kind, sql::DB pool, const std::string& dbName);
  // `dbName` exists (GetTenant has connected to it).
  void RememberDatabase(const std::string& dbName);

  // How many times this process has made tables in `dbName` (a record type
  // migrated by Insert), as the tenant compilers of that database watch it.
  std::shared_ptr<const std::atomic<std::uint64_t>> TablesMadeIn(std::string_view dbName);
  // Counts a table made in `dbName`: its compilers read the catalogue again
  // at the next statement that names a table they lack.
  void CountTableMade(std::string_view dbName);

 private:
  using CompilerMap = ConcurrentMap<std::string, std::shared_ptr<ICompiler>, StringHash>;
  using ModelCompilerMap = ConcurrentMap<std::string, std::shared_ptr<ModelCompiler>, StringHash>;
  using TableCounts =
      ConcurrentMap<std::string, std::shared_ptr<std::atomic<std::uint64_t>>, StringHash>;

  Error createAndMigrate(const ServerAccess& access, const std::string& dbName,
                         const TenantModel& model, sql::DB& tenantPool, TenantProbe& probe);
  Error prepareWithServerLogin(const ServerAccess& access, const std::string& dbName,
                               const TenantModel& model, bool missing, sql::DB& tenantPool,
                               TenantProbe& probe);
  std::shared_ptr<ICompiler> rereadingCompiler(const std::string& dbName,
                                               std::shared_ptr<ICompiler> loaded,
                                               LoadCatalogue anew);
  std::shared_ptr<std::atomic<std::uint64_t>> tableCount(std::string_view dbName);
  void listOnce(const ServerKind& kind, sql::DB& pool);
  // The model's names alone, as a compiler of `kind` knows them: one per
  // model and server, shared by the compilers of every database holding it.
  struct ModelNames;
  std::shared_ptr<const ModelNames> modelNames(const ServerKind& kind, const TenantModel& model);
  class TenantHold;
  void released(const std::string& dbName);
  void forgetTenantState(const std::string& dbName);
  void forgetCompilers(const std::string& dbName);

  const std::string key_;
  MigrationMemory migrations_;
  TemplateMemory templates_;
  // Databases known to exist, by name, and whether the server's list of
  // databases has been read into it.
  FlagCache knownDatabases_;
  std::atomic<bool> listed_{false};
  // By database name: the compilers that loaded the whole catalogue; those
  // of databases holding the model, starting from its names; those that
  // read the catalogue again when a statement names a table they lack.
  CompilerMap catalogueCompilers_;
  ModelCompilerMap modelCompilers_;
  ModelCompilerMap rereadingCompilers_;
  TableCounts tablesMade_;
  ConcurrentMap<std::string, std::shared_ptr<const ModelNames>, StringHash> modelNames_;
  // The share of each tenant that has handles, by name (see HoldTenant).
  mutable std::mutex holdsMutex_;
  std::unordered_map<std::string, std::weak_ptr<const void>, StringHash, std::equal_to<>> holds_;
  // Kept when the last handle goes: a suspension holds for handles to come.
  ConcurrentMap<std::string, std::shared_ptr<TenantGate>, StringHash> gates_;
};

}  // namespace zelk::detail
