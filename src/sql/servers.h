// What the access layer knows of each kind of server, in one table: the
// driver's name and connector, the connection-string form, and the few
// facts about its statements and errors that callers must not guess from the
// name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sql/driver.h"
#include "zelk/cfg.h"
#include "zelk/error.h"

namespace zelk::sql::detail {

struct ServerDriver {
  std::string_view name;  // the driver name a pool is opened with
  Result<std::unique_ptr<Connector>> (*newConnector)(std::string_view dsn);
  // The connection string of Cfg's form for this server.
  std::string (Cfg::*connectionString)(std::string_view dbname) const;
  // One row, one column: the connections ordinary clients may open.
  std::string_view connectionLimitQuery;
  // Statements sent as written number their placeholders ("$1", "$2")
  // instead of writing "?".
  bool numberedPlaceholders;
  // The error of an INSERT that met an existing key.
  bool (*isDuplicateKey)(const Error& err);
};

// The entry of `driver`, compared exactly; null for any other name.
const ServerDriver* findServerDriver(std::string_view driver);

}  // namespace zelk::sql::detail
