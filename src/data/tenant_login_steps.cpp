#include "data/tenant_login_steps.h"

#include "data/servers.h"
#include "schema/ddl_text.h"
#include "schema/tenant_login.h"

namespace zelk::detail {

namespace {

// A tenant's role, made or changed in transaction `tx`. Several processes
// may make the same tenant's login at once, and the server refuses
// concurrent changes of one role or one database's grants ("tuple
// concurrently updated", or a duplicate key for two CREATE ROLE): they take
// turns on a lock held to the end of the transaction.
Error makeRole(sql::Tx& tx, const std::string& dbName, const std::string& schema,
               const TenantLogin& login) {
  auto failed = [&](std::string_view step, const Error& err, std::string_view verifier = {}) {
    return tenantLoginError(step, login, dbName, err, {verifier});
  };
  if (Error err = tx.Exec(ddl::postgresLoginLockSql()).err) {
    return failed("waiting for its turn", err);
  }
  bool exists = false, privileged = false;
  if (Error err =
          tx.QueryRow(ddl::postgresRoleFactsSql(), {login.Name}).Scan(&exists, &privileged)) {
    return failed("looking the role up", err);
  }
  if (privileged) {
    // A role of this name that someone made a superuser (or gave
    // replication or bypassrls) would hand its rights to the tenant.
    return failed("refused", Error("the role exists with superuser, replication or bypassrls "
                                   "rights",
                                   ErrorCategory::Permission));
  }
  const std::string verifier = postgresScramVerifier(login.Password);
  if (Error err = tx.Exec(ddl::postgresRoleSql(!exists, login.Name, verifier)).err) {
    return failed(exists ? "setting its password" : "creating the role", err, verifier);
  }
  const std::string grants = schema.empty()
                                 ? ddl::postgresTenantGrantsSql(dbName, login.Name)
                                 : ddl::postgresSchemaTenantGrantsSql(dbName, schema, login.Name);
  if (Error err = tx.Exec(grants).err) {
    return failed(schema.empty() ? "granting it its database" : "granting it its schema", err);
  }
  return Error();
}

Error roleInTransaction(sql::DB& pool, const std::string& dbName, const std::string& schema,
                        const TenantLogin& login) {
  auto [tx, err] = pool.Begin();
  if (err) return tenantLoginError("starting a transaction", login, dbName, err);
  if (Error stepErr = makeRole(tx, dbName, schema, login)) {
    (void)tx.Rollback();  // the step's error is the one to tell
    return stepErr;
  }
  if (Error commitErr = tx.Commit())
    return tenantLoginError("committing", login, dbName, commitErr);
  return Error();
}

// A user at the server login's own host: the tenant's login connects from
// where the server login does, and from nowhere else.
Error accountAtServerLoginsHost(sql::DB& pool, const std::string& dbName,
                                const TenantLogin& login) {
  std::string current, version;
  if (Error err = pool.QueryRow(ddl::mysqlServerLoginSql()).Scan(&current, &version)) {
    return tenantLoginError("asking for the server login", login, dbName, err);
  }
  const std::string hash = mysqlNativePasswordHash(login.Password);
  const std::string auth = ddl::mysqlTenantAuth(version, login.Password, hash);
  for (const std::string& sql :
       ddl::mysqlTenantUserSql(dbName, login.Name, ddl::mysqlAccountHost(current), auth)) {
    if (Error err = pool.Exec(sql).err) {
      return tenantLoginError("making the user", login, dbName, err, {hash});
    }
  }
  return Error();
}

Error loginWithUser(sql::DB& pool, const std::string& dbName, const TenantLogin& login) {
  if (Error err = pool.Exec(ddl::mssqlTenantLoginSql(dbName, login)).err) {
    return tenantLoginError("making the login", login, dbName, err);
  }
  return Error();
}

}  // namespace

Error MakeTenantLogin(const ServerKind& kind, sql::DB& pool, const std::string& dbName,
                      const std::string& schema, const TenantLogin& login) {
  switch (kind.logins) {
    case LoginKind::Role:
      return roleInTransaction(pool, dbName, schema, login);
    case LoginKind::AccountPerHost:
      return accountAtServerLoginsHost(pool, dbName, login);
    case LoginKind::LoginWithUser:
      return loginWithUser(pool, dbName, login);
  }
  return Error("unknown kind of login");
}

}  // namespace zelk::detail
