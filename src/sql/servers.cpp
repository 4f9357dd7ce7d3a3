// The access layer's table of servers.
#include "sql/servers.h"

namespace zelk::sql::detail {

namespace {

// Each driver maps its server's codes to the category where it builds the
// error (sql/error_categories.h), so one test serves every server.
bool duplicateKey(const Error& err) {
  return err.Category() == ErrorCategory::DuplicateKey;
}

const ServerDriver kServers[] = {
    {.name = "postgres",
     .newConnector = NewPostgresConnector,
     .connectionString = &Cfg::makeDnsPostgres,
     .connectionLimitQuery = "SELECT current_setting('max_connections')::int - "
                             "current_setting('superuser_reserved_connections')::int",
     .numberedPlaceholders = true,
     .isDuplicateKey = duplicateKey},
    {.name = "mysql",
     .newConnector = NewMysqlConnector,
     .connectionString = &Cfg::makeDnsMySql,
     .connectionLimitQuery = "SELECT @@max_connections",
     .numberedPlaceholders = false,
     .isDuplicateKey = duplicateKey},
    {.name = "mssql",
     .newConnector = NewMssqlConnector,
     .connectionString = &Cfg::makeDnsMssql,
     .connectionLimitQuery = "SELECT @@MAX_CONNECTIONS",
     .numberedPlaceholders = false,
     .isDuplicateKey = duplicateKey},
};

}  // namespace

const ServerDriver* findServerDriver(std::string_view driver) {
  for (const ServerDriver& server : kServers) {
    if (server.name == driver) return &server;
  }
  return nullptr;
}

}  // namespace zelk::sql::detail
