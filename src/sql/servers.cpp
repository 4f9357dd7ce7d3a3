// The access layer's table of servers.
#include "sql/servers.h"

namespace zelk::sql::detail {

namespace {

bool postgresDuplicateKey(const Error& err) {
  return err.SqlState() == "23505";  // unique_violation
}

bool mysqlDuplicateKey(const Error& err) {
  return err.Number() == 1062;  // ER_DUP_ENTRY
}

bool mssqlDuplicateKey(const Error& err) {
  // A primary key or unique constraint, and a unique index.
  return err.Number() == 2627 || err.Number() == 2601;
}

const ServerDriver kServers[] = {
    {.name = "postgres",
     .newConnector = NewPostgresConnector,
     .connectionString = &Cfg::makeDnsPostgres,
     .connectionLimitQuery = "SELECT current_setting('max_connections')::int - "
                             "current_setting('superuser_reserved_connections')::int",
     .numberedPlaceholders = true,
     .isDuplicateKey = postgresDuplicateKey},
    {.name = "mysql",
     .newConnector = NewMysqlConnector,
     .connectionString = &Cfg::makeDnsMySql,
     .connectionLimitQuery = "SELECT @@max_connections",
     .numberedPlaceholders = false,
     .isDuplicateKey = mysqlDuplicateKey},
    {.name = "mssql",
     .newConnector = NewMssqlConnector,
     .connectionString = &Cfg::makeDnsMssql,
     .connectionLimitQuery = "SELECT @@MAX_CONNECTIONS",
     .numberedPlaceholders = false,
     .isDuplicateKey = mssqlDuplicateKey},
};

}  // namespace

const ServerDriver* findServerDriver(std::string_view driver) {
  for (const ServerDriver& server : kServers) {
    if (server.name == driver) return &server;
  }
  return nullptr;
}

}  // namespace zelk::sql::detail
