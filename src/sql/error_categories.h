// Each driver's mapping from what its server reports to an ErrorCategory.
// A driver maps an error once, where it builds it; callers branch on the
// category and keep the server's code for finer tests. Each mapping lives in
// a file beside its driver (postgres_errors.cpp, mysql_errors.cpp,
// mssql_errors.cpp).
#pragma once

#include <string_view>

#include "zelk/error.h"

namespace zelk::sql::detail {

// PostgreSQL: by the five-character SQLSTATE. An empty SQLSTATE (an error of
// libpq itself) is Other; the driver decides from the connection's state
// whether the link was lost.
ErrorCategory PostgresErrorCategory(std::string_view sqlstate);

// MySQL and MariaDB: by the server's or the client library's error number;
// their SQLSTATEs are too coarse ("23000" for both duplicate and foreign
// keys, "HY000" for most of the rest).
ErrorCategory MysqlErrorCategory(unsigned number);

// SQL Server through ODBC: by the ODBC SQLSTATE where it is specific (a lost
// link, a time limit), otherwise by the server's native error number.
ErrorCategory MssqlErrorCategory(std::string_view sqlstate, long long native);

}  // namespace zelk::sql::detail
