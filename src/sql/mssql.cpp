#include "sql/driver.h"
namespace zelk::sql::detail {
Result<std::unique_ptr<Connector>> NewMssqlConnector(std::string_view) {
  return {nullptr, Error("mssql: not built yet")};
}
}
