#include "data/tenant_create.h"

#include <chrono>
#include <thread>

#include "data/servers.h"
#include "data/tenant_drop.h"
#include "data/tenant_migrate.h"
#include "schema/ddl_text.h"

namespace zelk::detail {

namespace {

std::string withFingerprint(const std::string& templateName, const TenantModel& model) {
  return templateName + '\n' + model.fingerprint;
}

std::string templateNameOf(const TenantModel& model) {
  return std::string(ddl::postgresTemplatePrefix) + model.fingerprint.substr(0, 16);
}

// A copy of one template for one tenant, in this call.
struct TemplateCopy {
  const DatabaseCreation& how;
  const TenantModel& model;
  sql::DB& server;
  std::string strategy;  // the server's STRATEGY clause

  std::string ensureTemplate() const;
  Error copy(const std::string& dbName, const std::string& templateName) const;
  bool copyHoldsModel(const std::string& templateName, const std::string& dbName,
                      const OpenTenantPool& openTenant) const;
  void forgetTemplate(const std::string& templateName) const;
};

// The name of the model's template database, made and migrated now when the
// server lacks it; empty text when it cannot be made (the caller then
// creates a database of its own).
std::string TemplateCopy::ensureTemplate() const {
  const std::string name = templateNameOf(model);
  TemplateMemory& remembered = *how.templates;
  if (remembered.ready.Contains(name)) return name;
  std::lock_guard lock(remembered.making);
  if (remembered.ready.Contains(name)) return name;

  bool exists = false;
  long long version = 0;
  bool fsync = true;
  if (server.QueryRow(ddl::postgresDatabaseFactsSql(), {name}).Scan(&exists, &version, &fsync)) {
    return {};
  }
  const bool closed = how.executor->privateDatabases();
  // With a login per tenant, no tenant login may connect to a template: it
  // would see the model, and a session on it stops every copy. A template
  // an earlier process made is closed too.
  // Best effort for one found made: several processes may meet it at once,
  // and the server refuses their concurrent changes of its grants.
  if (exists && closed) (void)server.Exec(ddl::postgresCloseToPublicSql(name));
  if (!exists) {
    Error err = server.Exec(ddl::postgresCreateDatabaseSql(name) + strategy).err;
    // Another process is making it: copying it waits for that to end, and
    // a copy without the fingerprint is migrated as any database would be.
    if (ddl::postgresDuplicateDatabase(err)) return name;
    if (!err && closed) err = server.Exec(ddl::postgresCloseToPublicSql(name)).err;
    if (err) return {};
    auto [pool, openErr] = how.openDatabase(name);
    if (!openErr) {
      err = ddl::postgresCreateExtensions(pool);
      if (!err) err = MigrateModel(*how.executor, name, model, pool);
      (void)pool.Close();  // the migration's error is the one that counts
    }
    if (openErr || err) {
      // Not left half made for later copies. A template left behind holds
      // no fingerprint, so its copies are migrated like any new database.
      (void)DropTenantDatabase(*how.kind, *how.executor, server, name);
      return {};
    }
    remembered.holdingModel.Store(withFingerprint(name, model), true);
  }
  remembered.ready.Store(name, true);
  return name;
}

// Whether sessions other than this one stay connected to database `name`
// for longer than a moment. The server would wait seconds for them before
// refusing to copy it; a pooler keeps idle server connections to every
// database it served, the template included, for minutes, while sessions
// that are closing (the template's own migration just ended) go within
// milliseconds.
bool inUse(sql::DB& server, const std::string& name) {
  constexpr int kLooks = 5;
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool used = false;
    if (server.QueryRow(ddl::postgresOtherSessionsSql(), {name}).Scan(&used)) {
      return false;  // the copy itself tells
    }
    if (!used) return false;
  }
  return true;
}

// Creates `dbName` as a copy of `templateName`. The server refuses to copy
// a template that other sessions are connected to (one still migrating it,
// a pooler keeping an idle connection), after waiting a few seconds for
// them to go: a template that stays in use is not copied at all (the caller
// creates a database of its own), one that a racing session takes meanwhile
// is tried once more after a moment.
Error TemplateCopy::copy(const std::string& dbName, const std::string& templateName) const {
  if (inUse(server, templateName)) return Error("the template is in use");
  const std::string sql = ddl::postgresCopyDatabaseSql(dbName, templateName, strategy);
  constexpr int kAttempts = 2;
  Error err;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    err = server.Exec(sql).err;
    if (!ddl::postgresObjectInUse(err)) break;
  }
  if (ddl::postgresNoSuchDatabase(err)) forgetTemplate(templateName);
  return err;
}

// Whether the copy `dbName` of template `templateName` holds the model: at
// once when the template is known to, else through one probe on the
// tenant's own pool (the connection GetTenant keeps), which then vouches
// for the template's later copies.
bool TemplateCopy::copyHoldsModel(const std::string& templateName, const std::string& dbName,
                                  const OpenTenantPool& openTenant) const {
  const std::string templateKey = withFingerprint(templateName, model);
  if (how.templates->holdingModel.Contains(templateKey)) return true;
  if (!openTenant) return false;
  auto [tenant, openErr] = openTenant();
  if (openErr) return false;
  TenantProbe probe = ProbeTenant(*how.executor, tenant, model);
  if (probe.err || !probe.migrated || probe.database != dbName) return false;
  how.templates->holdingModel.Store(templateKey, true);
  return true;
}

// Forgets that template `templateName` was ready: the server says it is gone.
void TemplateCopy::forgetTemplate(const std::string& templateName) const {
  how.templates->ready.Erase(templateName);
  how.templates->holdingModel.Erase(withFingerprint(templateName, model));
}

}  // namespace

Result<bool> CreateTenantDatabase(const DatabaseCreation& how, const std::string& dbName,
                                  const TenantModel& model, sql::DB server,
                                  const OpenTenantPool& openTenant) {
  const IExecutor& executor = *how.executor;
  auto createdByExecutor = [&]() -> Result<bool> {
    return {false, executor.createDb(dbName)(server, openTenant)};
  };
  if (!how.kind->copiesTemplates || !how.openDatabase || model.fingerprint.empty()) {
    return createdByExecutor();
  }
  if (Error err = executor.databaseNameError(dbName)) return {false, err};
  if (executor.memory().preparedDatabases.Contains(dbName)) return {false, Error()};

  bool exists = false;
  long long version = 0;
  bool fsync = true;
  if (Error err = server.QueryRow(ddl::postgresDatabaseFactsSql(), {dbName})
                      .Scan(&exists, &version, &fsync)) {
    return {false, err};
  }
  // A database that exists is prepared as the executor prepares any.
  if (exists) return createdByExecutor();

  const TemplateCopy copy{how, model, server, ddl::postgresCopyStrategy(version, fsync)};
  const std::string templateName = copy.ensureTemplate();
  if (templateName.empty()) return createdByExecutor();
  Error err = copy.copy(dbName, templateName);
  // Created meanwhile by another session (another process getting the same
  // new tenant): used as it is, prepared as the executor prepares any. Any
  // other refusal to copy (the template still busy, or gone) leaves the
  // executor's plain create.
  if (err) return createdByExecutor();
  // Closed at once by the session that made it: the tenant's own login is
  // granted it after this (and the login step closes it again).
  if (executor.privateDatabases()) {
    if (Error closeErr = server.Exec(ddl::postgresCloseToPublicSql(dbName)).err) {
      return {false, closeErr};
    }
  }
  (void)server.Exec(ddl::postgresPinSessionsSql(dbName));  // a connection sets them otherwise
  if (!copy.copyHoldsModel(templateName, dbName, openTenant)) {
    // A copy of a template that a failed run left half made gets the
    // extensions now.
    return createdByExecutor();
  }
  // A copy known to hold the model has its extensions already.
  executor.memory().preparedDatabases.Store(dbName, true);
  return {true, Error()};
}

}  // namespace zelk::detail
