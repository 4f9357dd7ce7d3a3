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
std::shared_ptr<const IExecutor> newExecutor(const std::string& serverKey) {
  return std::make_shared<Executor>(serverKey);
}

using CatalogueRows = std::vector<std::pair<std::string, std::string>>;

// The compiler of `dbName` with the catalogue rows given (the rows the
// compiler's own catalogue query gives), unless one is kept already.
template <class C>
std::shared_ptr<ICompiler> compilerWithCatalogue(
    ConcurrentMap<std::string, std::shared_ptr<C>, StringHash>& cache, const std::string& server,
    const std::string& dbName, const CatalogueRows& rows) {
  std::string key = dialect::compilerCacheKey(server, dbName);
  if (auto hit = cache.Load(std::string_view(key))) return *hit;
  auto compiler = std::make_shared<C>();
  for (const auto& [table, column] : rows) compiler->compiler.AddCatalogueRow(table, column);
  return cache.LoadOrStore(std::move(key), compiler);
}

std::shared_ptr<ICompiler> postgresFromCatalogue(const std::string& server,
                                                 const std::string& dbName,
                                                 const CatalogueRows& rows) {
  return compilerWithCatalogue(compilerPostgresCache(), server, dbName, rows);
}

std::shared_ptr<ICompiler> mysqlFromCatalogue(const std::string& server, const std::string& dbName,
                                              const CatalogueRows& rows) {
  return compilerWithCatalogue(compilerMysqlCache(), server, dbName, rows);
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
     .compilerFromCatalogue = postgresFromCatalogue,
     .insert = pgInsert,
     .prepareArgumentlessQueries = false,
     .directory = {"varchar", "text", "timestamp", createIfMissingPostgres}},
    {.driver = "mysql",
     .newExecutor = newExecutor<executorMySql>,
     .newCompiler = newCompilerMysql,
     .compilerFromCatalogue = mysqlFromCatalogue,
     .insert = mysqlInsert,
     .prepareArgumentlessQueries = true,
     .directory = {"varchar", "text", "timestamp", createIfMissingMysql}},
    {.driver = "mssql",
     .newExecutor = newExecutor<executorMssql>,
     .newCompiler = newCompilerMssql,
     .compilerFromCatalogue = nullptr,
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
