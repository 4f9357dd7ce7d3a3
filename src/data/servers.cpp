// The tenant layer's table of servers.
#include "data/servers.h"

#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"

namespace zelk::detail {

namespace {

template <class Executor>
std::shared_ptr<const IExecutor> newExecutor(const std::string& serverKey, bool privateDatabases,
                                             MigrationMemory* memory) {
  return std::make_shared<Executor>(serverKey, privateDatabases, memory);
}

using CatalogueRows = std::vector<std::pair<std::string, std::string>>;

template <class C>
std::shared_ptr<ICompiler> makeCompiler() {
  auto compiler = std::make_shared<C>();
  compiler->compiler.OwnTablesOnly = true;  // a tenant database's
  return compiler;
}

// 3D000 (invalid_catalog_name) in a statement; libpq gives a failed connect
// no SQLSTATE, only the server's message: FATAL:  database "x" does not exist.
bool postgresDatabaseMissing(const Error& err) {
  if (err.SqlState() == "3D000") return true;
  if (!err.SqlState().empty()) return false;
  const std::string& message = err.Message();
  const auto at = message.find("database \"");
  return at != std::string::npos && message.find("\" does not exist", at) != std::string::npos;
}

bool mysqlDatabaseMissing(const Error& err) {
  return err.Number() == 1049;  // ER_BAD_DB_ERROR: Unknown database
}

bool mysqlFoldingChecksCatalogue(long long lowerCaseTableNames) {
  return lowerCaseTableNames == 2;
}

bool mssqlDatabaseMissing(const Error& err) {
  // Cannot open database requested by the login; database does not exist.
  return err.Number() == 4060 || err.Number() == 911;
}

template <class C>
std::shared_ptr<ICompiler> compilerOfRows(const CatalogueRows& rows, const Compiler*& dictionary) {
  auto compiler = std::make_shared<C>();
  compiler->compiler.OwnTablesOnly = true;  // a tenant database's
  for (const auto& [table, column] : rows) compiler->compiler.AddCatalogueRow(table, column);
  dictionary = &compiler->compiler;
  return compiler;
}

const ServerKind kServers[] = {
    {.driver = "postgres",
     .newExecutor = newExecutor<executorPostgres>,
     .makeCompiler = makeCompiler<CompilerPostgres>,
     .compilerOfRows = compilerOfRows<CompilerPostgres>,
     .databaseMissing = postgresDatabaseMissing,
     .foldingChecksCatalogue = nullptr,
     .timeColumn = {"PostgreSQL timestamp", 1},
     .insert = pgInsert,
     .prepareArgumentlessQueries = false,
     .databaseListQuery = "SELECT datname FROM pg_database",
     .databaseExistsQuery = "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = $1)",
     .copiesTemplates = true,
     .dropEndsSessions = true,
     .logins = LoginKind::Role},
    {.driver = "mysql",
     .newExecutor = newExecutor<executorMySql>,
     .makeCompiler = makeCompiler<CompilerMySql>,
     .compilerOfRows = compilerOfRows<CompilerMySql>,
     .databaseMissing = mysqlDatabaseMissing,
     .foldingChecksCatalogue = mysqlFoldingChecksCatalogue,
     .timeColumn = {"MySQL DATETIME", 1'000'000},
     .insert = mysqlInsert,
     .prepareArgumentlessQueries = true,
     .logins = LoginKind::AccountPerHost},
    {.driver = "mssql",
     .newExecutor = newExecutor<executorMssql>,
     .makeCompiler = makeCompiler<CompilerMssql>,
     .compilerOfRows = compilerOfRows<CompilerMssql>,
     .databaseMissing = mssqlDatabaseMissing,
     .foldingChecksCatalogue = nullptr,
     .timeColumn = {"SQL Server DATETIME", 10'000},
     .insert = mssqlInsert,
     .prepareArgumentlessQueries = false,
     .logins = LoginKind::LoginWithUser},
};

}  // namespace

const ServerKind* findServerKind(std::string_view driver) {
  for (const ServerKind& server : kServers) {
    if (server.driver == driver) return &server;
  }
  return nullptr;
}

const ServerKind& serverKindFor(const std::string& driver) {
  const ServerKind* server = findServerKind(driver);
  if (!server) throw Failure("unsupported driver " + driver);
  return *server;
}

}  // namespace zelk::detail
