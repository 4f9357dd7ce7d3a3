// The login step of a tenant (see Cfg::TenantLoginSecret): its own login
// made on the server, or brought up to date, once its database holds the
// model. The steps depend on what a login is on the server
// (ServerKind::logins); their statements and the reading of the server's
// answers are the dialect's (schema/ddl_text.h).
#pragma once

#include <string>

#include "zelk/error.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace zelk::detail {

struct ServerKind;

// Makes `login` the login of tenant database `dbName`, or brings an
// existing one up to date: its password set again, and rights to use that
// database's tables (those migrated later included) and nothing else: no
// right to make databases, logins or tables, and no other database open to
// it. `pool` is a pool on the tenant database with the login that created
// it. `schema`: for a tenant that is a schema of the shared database
// `dbName` (PostgreSQL), that schema, the only one granted; empty for a
// database of its own. The errors never hold the password: the server's own
// message and the step that failed, never the statement.
Error MakeTenantLogin(const ServerKind& kind, sql::DB& pool, const std::string& dbName,
                      const std::string& schema, const TenantLogin& login);

}  // namespace zelk::detail
