// What the executors of one server remember of its databases in this
// process, so that a second tenant handle on the same database skips the
// catalogue. The tenant layer keeps one per server (detail::ServerState)
// and gives it to the executors it makes for that server.
#pragma once

#include <atomic>
#include <string>

#include "zelk/concurrent_map.h"

namespace zelk {

using FlagCache = ConcurrentMap<std::string, bool, StringHash>;

// Threads: every map is concurrent; shared by the executors of one server.
struct MigrationMemory {
  // Record types migrated in this process, by database name, a NUL and the
  // record type itself (two record types of one name are two keys; see
  // IExecutor::migrationKey).
  FlagCache migratedTables;
  // Databases that the executor's createDb has created (MySQL) or prepared
  // (PostgreSQL: created, extensions made) in this process, by name.
  FlagCache preparedDatabases;
  // Template databases of the PostgreSQL executor known to be complete, by
  // name: their existence need not be asked again.
  FlagCache readyTemplates;
  // Templates known to hold a model and its fingerprint, by name, a line
  // break and the fingerprint: made and migrated by this process, or found
  // so in a copy. Their copies need no probe.
  FlagCache templatesHoldingModel;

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
