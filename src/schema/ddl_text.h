// Text helpers that the dialect files of the schema executors share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk/types.h"

namespace zelk::ddl {

// The dialect's SQL for a default-function token ("now()", "uuid()"), or the
// token as a quoted literal, written unchanged between single quotes.
std::string defaultExpression(const DefaultValueMap& functions, const std::string& token);

// The names of `fields`, in order.
std::vector<std::string> fieldNames(const std::vector<EntityFieldRef>& fields);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

// fromTable_from...toTable_to..._fkey (see the definition).
std::string foreignKeyName(const std::string& fromTable, const std::vector<std::string>& from,
                           const std::string& toTable, const std::vector<std::string>& to);

// Terminal colours of the failure report's labels.
inline constexpr std::string_view red = "\x1b[0;31m";
inline constexpr std::string_view reset = "\x1b[0m";

// The one-line failure report of the SQL Server and MySQL executors:
// red "SQL: " reset <sql> " " red "Error: " reset <message> "\n".
void reportOneLine(const std::string& sql, const Error& err);

// `text` with every `quote` character doubled, for writing it between two of them.
std::string doubled(std::string_view text, char quote);

// The create-database statements. The tenant database name is outside input
// (an application may take it from a request): it is kept inside its quotes.
std::string mssqlCreateDatabaseSql(const std::string& dbName);
std::string mysqlCreateDatabaseSql(const std::string& dbName, std::string_view collation);
std::string postgresCreateDatabaseSql(const std::string& dbName);

}  // namespace zelk::ddl
