// The reference of zelk-tenants' reopen figure: a bare client (libpq or
// Connector/C, nothing of zelk) connecting to a tenant database and running
// one query.
#pragma once

#include <string>

#include "zelk/cfg.h"

namespace tenants_bench {

// Connects to database `dbName` with the settings of `cfg`, runs `query` (a
// text statement that returns one row), reads the row and disconnects.
// Returns an empty text on success, the client's message otherwise.
std::string bareConnectQuery(const zelk::Cfg& cfg, const std::string& dbName,
                             const std::string& query);

}  // namespace tenants_bench
