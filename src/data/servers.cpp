// The tenant layer's table of servers.
#include "data/servers.h"

#include "compiler/caches.h"
#include "compiler/dialect.h"
#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"

namespace zelk::detail {

namespace {

template <class Executor>
std::shared_ptr<const IExecutor> newExecutor(const std::string& serverKey, bool privateDatabases) {
  return std::make_shared<Executor>(serverKey, privateDatabases);
}

using CatalogueRows = std::vector<std::pair<std::string, std::string>>;

template <auto cache>
std::shared_ptr<ICompiler> keptCompiler(const std::string& server, const std::string& dbName) {
  auto hit = cache().Load(dialect::compilerCacheKey(server, dbName));
  return hit ? *hit : nullptr;
}

template <auto cache>
void forgetCompiler(const std::string& server, const std::string& dbName) {
  cache().Erase(dialect::compilerCacheKey(server, dbName));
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

std::string createIfMissingMssql(const std::string& table, const std::string& body) {
  return "IF OBJECT_ID(N'" + table + "', N'U') IS NULL CREATE TABLE " + table + " " + body;
}

std::string createIfMissingMysql(const std::string& table, const std::string& body) {
  return "CREATE TABLE IF NOT EXISTS " + table + " " + body +
         " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
}

std::string createIfMissingPostgres(const std::string& table, const std::string& body) {
  return "CREATE TABLE IF NOT EXISTS " + table + " " + body;
}

const ServerKind kServers[] = {
    {.driver = "postgres",
     .newExecutor = newExecutor<executorPostgres>,
     .newCompiler = newCompilerPostgres,
     .keptCompiler = keptCompiler<compilerPostgresCache>,
     .compilerOfRows = compilerOfRows<CompilerPostgres>,
     .forgetCompiler = forgetCompiler<compilerPostgresCache>,
     .databaseMissing = postgresDatabaseMissing,
     .timeColumn = {"PostgreSQL timestamp", 1},
     .insert = pgInsert,
     .prepareArgumentlessQueries = false,
     .databaseListQuery = "SELECT datname FROM pg_database",
     .databaseExistsQuery = "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = $1)",
     .directory = {"varchar", "text", "timestamp", createIfMissingPostgres}},
    {.driver = "mysql",
     .newExecutor = newExecutor<executorMySql>,
     .newCompiler = newCompilerMysql,
     .keptCompiler = keptCompiler<compilerMysqlCache>,
     .compilerOfRows = compilerOfRows<CompilerMySql>,
     .forgetCompiler = forgetCompiler<compilerMysqlCache>,
     .databaseMissing = mysqlDatabaseMissing,
     .timeColumn = {"MySQL DATETIME", 1'000'000},
     .insert = mysqlInsert,
     .prepareArgumentlessQueries = true,
     .directory = {"varchar", "text", "timestamp", createIfMissingMysql}},
    {.driver = "mssql",
     .newExecutor = newExecutor<executorMssql>,
     .newCompiler = newCompilerMssql,
     .keptCompiler = keptCompiler<compilerMssqlCache>,
     .compilerOfRows = compilerOfRows<CompilerMssql>,
     .forgetCompiler = forgetCompiler<compilerMssqlCache>,
     .databaseMissing = mssqlDatabaseMissing,
     .timeColumn = {"SQL Server DATETIME", 10'000},
     .insert = mssqlInsert,
     .prepareArgumentlessQueries = false,
     .directory = {"nvarchar", "nvarchar(max)", "datetime2", createIfMissingMssql}},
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
