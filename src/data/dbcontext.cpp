// Server and tenant handles: opening pools, creating and migrating tenant
// databases, and compiling the statements that run on a tenant.
#include "zelk/dbcontext.h"

#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"
#include "zelk/entities.h"

namespace zelk {

namespace {

std::shared_ptr<const IExecutor> executorFor(const std::string& driver) {
  if (driver == "postgres") return std::make_shared<executorPostgres>();
  if (driver == "mysql") return std::make_shared<executorMySql>();
  if (driver == "mssql") return std::make_shared<executorMssql>();
  throw Failure("unsupported driver " + driver);
}

std::shared_ptr<ICompiler> compilerFor(const std::string& driver, const std::string& dbName,
                                       sql::DB& pool) {
  if (driver == "postgres") return newCompilerPostgres(dbName, pool);
  if (driver == "mysql") return newCompilerMysql(dbName, pool);
  if (driver == "mssql") return newCompilerMssql(dbName, pool);
  throw Failure("unsupported driver " + driver);
}

// Closes a pool that an operation opened, on every way out of it.
struct ClosePoolOnExit {
  sql::DB& pool;
  ~ClosePoolOnExit() { pool.Close(); }
};

}  // namespace

std::shared_ptr<ZELK> NewZELK(const Cfg& cfg) {
  auto handle = std::make_shared<ZELK>();
  handle->cfg_ = cfg;
  handle->dns_ = cfg.dns("");
  handle->executor_ = executorFor(cfg.Driver);
  return handle;
}

Error ZELK::Open() {
  if (dns_.empty()) dns_ = cfg_.dns("");
  auto [pool, err] = sql::DB::Open(cfg_.Driver, dns_);
  if (err) return err;
  pool_ = std::move(pool);
  return Error();
}

Error ZELK::Ping() {
  if (!pool_.valid()) return Error("Call Open() before Ping()");
  return pool_.Ping();
}

Result<sql::ExecResult> ZELK::Exec(std::string_view query, sql::ArgsView args) {
  return pool_.Exec(query, args);
}

Result<sql::Rows> ZELK::Query(std::string_view query, sql::ArgsView args) {
  return pool_.Query(query, args);
}

sql::Row ZELK::QueryRow(std::string_view query, sql::ArgsView args) {
  return pool_.QueryRow(query, args);
}

Result<std::shared_ptr<ZELKTenant>> ZELK::GetTenant(const std::string& dbName) const {
  ZELK server = *this;
  if (Error err = server.Open()) return {nullptr, err};
  ClosePoolOnExit closeServer{server.pool_};

  auto tenant = std::make_shared<ZELKTenant>();
  tenant->cfg_ = server.cfg_;
  tenant->dns_ = tenant->cfg_.dns(dbName);
  tenant->executor_ = server.executor_;
  tenant->TenantDbName = dbName;

  OpenTenantPool openTenant = [tenant]() -> Result<sql::DB> {
    return sql::DB::Open(tenant->cfg_.Driver, tenant->dns_);
  };
  if (Error err = executor_->createDb(dbName)(server.pool_, openTenant)) return {nullptr, err};

  if (Error err = tenant->Open()) return {nullptr, err};
  ClosePoolOnExit closeTenant{tenant->pool_};

  for (const auto& [table, entity] : _entities.entitiesTypes) {
    if (Error err = tenant->executor_->createTable(dbName, entity)(tenant->pool_)) {
      return {nullptr, err};
    }
  }
  tenant->compiler_ = compilerFor(tenant->cfg_.Driver, dbName, tenant->pool_);
  return {tenant, Error()};
}

// ---------------------------------------------------------------------------
// Compiled statements.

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
  auto [cursor, runErr] = pool_.Query(compiled, args);
  if (runErr) return {Rows(), runErr};
  return {Rows(std::move(cursor)), Error()};
}

sql::Row ZELKTenant::QueryRow(std::string_view query, sql::ArgsView args) {
  if (!compiler_) return sql::Row(Error("compiler is nil"));
  auto [compiled, err] = compiler_->Parse(query);
  // A statement that does not compile gives a row without data whose Scan
  // reports the compile error.
  if (err) return sql::Row(err);
  return pool_.QueryRow(compiled, args);
}

}  // namespace zelk
