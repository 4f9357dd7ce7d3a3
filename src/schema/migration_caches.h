// What the executors remember of the databases they migrated in this process,
// so that a second tenant handle on the same database skips the catalogue.
#pragma once

#include <atomic>
#include <string>

#include "zelk/concurrent_map.h"

namespace zelk {

// Databases and record types migrated in this process, by the executor's
// server, the database name and the record type itself (two record types of
// one name are two keys).
using FlagCache = ConcurrentMap<std::string, bool, StringHash>;
FlagCache& checkCreateTable();
// Databases that the MySQL executor has created in this process, by server
// and name.
FlagCache& createDbMysqlCache();
// Databases that the PostgreSQL executor has prepared in this process, by
// server and name.
FlagCache& checkCreateDb();
// Template databases of the PostgreSQL executor known to be complete, by
// server and name: their existence need not be asked again.
FlagCache& postgresReadyTemplates();
// Templates known to hold a model and its fingerprint, by server, name and
// fingerprint: made and migrated by this process, or found so in a copy.
// Their copies need no probe.
FlagCache& postgresTemplatesHoldingModel();

// The statements that createTable actions have sent in this process (the
// catalogue reads included), for whoever watches what migrations cost.
std::atomic<long long>& migrationStatementsSent();

}  // namespace zelk
