#include "data/tenant_migrate.h"

#include "schema/migration_caches.h"

namespace zelk::detail {

TenantProbe ProbeTenant(const IExecutor& executor, sql::DB& pool, const TenantModel& model) {
  TenantProbe probe;
  long long stored = 0;
  probe.err = pool.QueryRow(executor.probeTenantSql(model.fingerprint))
                  .Scan(&probe.database, &probe.folding, &stored);
  probe.migrated = !probe.err && stored > 0;
  return probe;
}

Error MigrateModel(const IExecutor& executor, const std::string& dbName, const TenantModel& model,
                   sql::DB& pool) {
  if (Error err = executor.createTables(dbName, model.entities)(pool)) return err;
  // Another process that migrates the same database at once may create
  // the table first.
  for (const std::string& sql : executor.storeFingerprintSql(model.fingerprint)) {
    Error err = pool.Exec(sql).err;
    if (err && !executor.toleratesError(err)) return err;
  }
  return Error();
}

void RememberMigrated(const IExecutor& executor, const std::string& dbName,
                      const TenantModel& model) {
  for (const auto& entity : model.entities) {
    executor.memory().migratedTables.Store(IExecutor::migrationKey(dbName, *entity), true);
  }
}

}  // namespace zelk::detail
