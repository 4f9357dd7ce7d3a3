// What the executors of one server remember of its databases in this
// process, so that a second tenant handle on the same database skips the
// catalogue. The tenant layer keeps one per server (detail::ServerState)
// and gives it to the executors it makes for that server.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "zelk/concurrent_map.h"

namespace zelk {

using FlagCache = ConcurrentMap<std::string, bool, StringHash>;

// Record types migrated in this process, by key (IExecutor::migrationKey:
// the database's name, a NUL and the record type itself, so that two record
// types of one name are two keys), kept per database so that one database's
// keys are forgotten at once, whatever the count of databases.
// Threads: every method may run on many threads at once.
class MigratedTables {
 public:
  bool Contains(std::string_view key) const;
  void Store(std::string_view key, bool migrated = true);
  void ForgetDatabase(std::string_view dbName);
  void Clear();
  // The keys, and whether database `dbName` has any.
  std::size_t Size() const;
  bool HasDatabase(std::string_view dbName) const;

 private:
  using Keys = std::unordered_set<std::string, StringHash, std::equal_to<>>;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Keys, StringHash, std::equal_to<>> byDatabase_;
};

// Threads: every map is concurrent; shared by the executors of one server.
struct MigrationMemory {
  MigratedTables migratedTables;
  // Databases that the executor's createDb has created (MySQL) or prepared
  // (PostgreSQL: created, extensions made) in this process, by name.
  FlagCache preparedDatabases;

  // Forgets database `dbName` (created, prepared, tables migrated): the
  // next createDb and createTable for it run in full.
  void ForgetDatabase(const std::string& dbName);
  // Forgets everything: as a new process.
  void Clear();
};

// The memory of executors made without a server (see IExecutor's
// constructor): the bare executors of the migrate functions and of
// executorForDriver.
MigrationMemory& unattachedMigrationMemory();

// The statements that createTable actions have sent in this process (the
// catalogue reads included), for whoever watches what migrations cost.
std::atomic<long long>& migrationStatementsSent();

}  // namespace zelk
