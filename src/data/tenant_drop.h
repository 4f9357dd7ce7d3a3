// The drop step of a tenant: what holds it on the server removed, each
// statement one that finds the object gone and does nothing, so that a drop
// that died half-way is finished by running it again. The statements are
// the executor's (dropDatabaseSql, dropTenantLoginSql) or the dialect's;
// the steps around them depend on questions of the server table
// (ServerKind::dropEndsSessions, logins).
#pragma once

#include <string>

#include "zelk/error.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace zelk::detail {

struct ServerKind;

// Drops database `dbName`, when it exists, through `server` (a pool on the
// server with the server's login, not on that database), ending the other
// sessions on it where the server would otherwise refuse or wait for them.
Error DropTenantDatabase(const ServerKind& kind, const IExecutor& executor, sql::DB& server,
                         const std::string& dbName);

// Drops tenant login `loginName`, when it exists, through `server`; the
// tenant's database is dropped first.
Error DropTenantLogin(const ServerKind& kind, const IExecutor& executor, sql::DB& server,
                      const std::string& loginName);

// A tenant that is schema `schema` of a PostgreSQL database shared by
// tenants, dropped through `shared` (a pool on that database): the schema
// with its tables, rows and sequences, then, when `role` is not empty, the
// tenant's role and what it was granted there.
Error DropSchemaTenant(sql::DB& shared, const std::string& schema, const std::string& role);

}  // namespace zelk::detail
