#include "data/known_databases.h"

#include <vector>

#include "zelk/concurrent_map.h"

namespace zelk::detail {

namespace {

using FlagMap = ConcurrentMap<std::string, bool, StringHash>;

// Databases known to exist, by server and name (IExecutor::databaseKey).
FlagMap& knownDatabases() {
  static FlagMap known;
  return known;
}

// Servers whose list of databases has been read, by server.
FlagMap& listedServers() {
  static FlagMap listed;
  return listed;
}

// A server with more databases than this is not listed: its names would
// take more memory than the connection attempts they save.
constexpr std::size_t kMaxListedDatabases = 100'000;

// Reads the server's database names into knownDatabases, once per server
// (a failed read is tried again on the next call).
void listOnce(const ServerKind& server, sql::DB& pool, const IExecutor& executor) {
  const std::string& serverKey = executor.ServerKey();
  if (listedServers().Contains(serverKey)) return;
  auto [rows, err] = pool.Query(server.databaseListQuery);
  if (err) return;
  std::vector<std::string> names;
  std::string name;
  while (rows.Next() && names.size() <= kMaxListedDatabases) {
    if (rows.Scan(&name)) return;
    names.push_back(name);
  }
  if (rows.Close()) return;
  if (names.size() <= kMaxListedDatabases) {
    for (const std::string& listed : names)
      knownDatabases().Store(executor.databaseKey(listed), true);
  }
  listedServers().Store(serverKey, true);
}

}  // namespace

bool missingOnServer(const ServerKind& server, sql::DB pool, const IExecutor& executor,
                     const std::string& dbName) {
  if (server.databaseExistsQuery.empty() || !pool.valid()) return false;
  const std::string key = executor.databaseKey(dbName);
  if (knownDatabases().Contains(key)) return false;
  listOnce(server, pool, executor);
  if (knownDatabases().Contains(key)) return false;
  // Not among the names listed: made since, or missing.
  bool exists = true;
  if (pool.QueryRow(server.databaseExistsQuery, {dbName}).Scan(&exists)) return false;
  return !exists;
}

void rememberDatabase(const IExecutor& executor, const std::string& dbName) {
  knownDatabases().Store(executor.databaseKey(dbName), true);
}

void forgetDatabase(const IExecutor& executor, const std::string& dbName) {
  knownDatabases().Erase(executor.databaseKey(dbName));
}

}  // namespace zelk::detail
