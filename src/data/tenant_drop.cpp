#include "data/tenant_drop.h"

#include <chrono>
#include <thread>
#include <vector>

#include "data/servers.h"
#include "schema/ddl_text.h"

namespace zelk::detail {

namespace {

// PostgreSQL refuses to drop a database that sessions are connected to,
// after waiting seconds for them. Those of pools just closed end within
// moments; any left after that are ended: by the drop itself where the
// server can (version 13 and later), by ending them first before. Ending
// another login's sessions takes pg_signal_backend (or that login's
// membership) where the server login is no superuser.
Error dropEndingSessions(const IExecutor& executor, sql::DB& server, const std::string& dbName) {
  constexpr int kLooks = 20;
  long long others = 0, version = 0;
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Error err =
            server.QueryRow(ddl::postgresDropFactsSql(), {dbName}).Scan(&others, &version)) {
      return err;
    }
    if (others == 0) break;
  }
  if (others == 0) return server.Exec(executor.dropDatabaseSql(dbName)).err;
  if (ddl::postgresDropCanForce(version)) {
    return server.Exec(ddl::postgresForcedDropSql(dbName)).err;
  }
  (void)server.Exec(ddl::postgresEndSessionsSql(), {dbName});  // the drop tells whether any remain
  return server.Exec(executor.dropDatabaseSql(dbName)).err;
}

// The hosts of the accounts named `user`.
Result<std::vector<std::string>> accountHosts(sql::DB& server, const std::string& user) {
  auto [rows, err] = server.Query(ddl::mysqlUserHostsSql(), {user});
  if (err) return {{}, err};
  std::vector<std::string> hosts;
  std::string host;
  while (rows.Next()) {
    if (Error scanErr = rows.Scan(&host)) return {{}, scanErr};
    hosts.push_back(host);
  }
  if (Error stepErr = rows.Err()) return {{}, stepErr};
  return {std::move(hosts), Error()};
}

}  // namespace

Error DropTenantDatabase(const ServerKind& kind, const IExecutor& executor, sql::DB& server,
                         const std::string& dbName) {
  if (kind.dropEndsSessions) return dropEndingSessions(executor, server, dbName);
  return server.Exec(executor.dropDatabaseSql(dbName)).err;
}

Error DropTenantLogin(const ServerKind& kind, const IExecutor& executor, sql::DB& server,
                      const std::string& loginName) {
  if (kind.logins != LoginKind::AccountPerHost)
    return server.Exec(executor.dropTenantLoginSql(loginName, {})).err;
  // The login was made with the server login's host part, which may have
  // changed since: every account of that name goes.
  auto [hosts, err] = accountHosts(server, loginName);
  if (err) return err;
  for (const std::string& host : hosts) {
    if (Error dropErr = server.Exec(executor.dropTenantLoginSql(loginName, host)).err) {
      return dropErr;
    }
  }
  return Error();
}

Error DropSchemaTenant(sql::DB& shared, const std::string& schema, const std::string& role) {
  if (Error err = shared.Exec(ddl::postgresDropSchemaSql(schema)).err) return err;
  if (role.empty()) return Error();
  bool exists = false;
  if (Error err = shared.QueryRow(ddl::postgresRoleExistsSql(), {role}).Scan(&exists)) return err;
  if (!exists) return Error();
  return shared.Exec(ddl::postgresDropSchemaRoleSql(role)).err;
}

}  // namespace zelk::detail
