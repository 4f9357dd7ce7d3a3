// What GetTenant knows of a server's databases before it connects to one.
// Where a connection attempt to a missing database costs about as much as a
// connection (see ServerKind::databaseExistsQuery), a new tenant is found
// missing through a connection the handle holds already; an existing one
// is found among the names the server listed once per process, so that
// reopening it still costs one connection and one round trip.
#pragma once

#include <string>

#include "data/servers.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace zelk::detail {

// Whether `server` tells, through `pool` (a handle's own pool; nothing is
// asked when it is not open), that `dbName` does not exist. False when it
// exists, was met before, or the server cannot tell: the caller then
// connects and finds out.
bool missingOnServer(const ServerKind& server, sql::DB pool, const IExecutor& executor,
                     const std::string& dbName);

// `dbName` exists on the executor's server (GetTenant has connected to it).
void rememberDatabase(const IExecutor& executor, const std::string& dbName);

// `dbName` was found missing on the executor's server after all.
void forgetDatabase(const IExecutor& executor, const std::string& dbName);

}  // namespace zelk::detail
