// MySQL's and MariaDB's error numbers as error categories: the server's
// (1000-1999 and from 3000 on) and the client library's (2000-2999).
#include <errmsg.h>
#include <mysqld_error.h>

#include "sql/error_categories.h"

namespace zelk::sql::detail {

namespace {
// Numbers that only MySQL 8 defines, so MariaDB's headers lack them.
constexpr unsigned kMysqlQueryTimeout = 3024;       // ER_QUERY_TIMEOUT (max_execution_time)
constexpr unsigned kMysqlClientIdleTimeout = 4031;  // ER_CLIENT_INTERACTION_TIMEOUT
constexpr unsigned kMysqlForeignKeyChild = 1216;    // ER_NO_REFERENCED_ROW (older form)
constexpr unsigned kMysqlForeignKeyParent = 1217;   // ER_ROW_IS_REFERENCED (older form)
}  // namespace

ErrorCategory MysqlErrorCategory(unsigned number) {
  switch (number) {
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
      return ErrorCategory::DuplicateKey;
    case ER_NO_REFERENCED_ROW_2:
    case ER_ROW_IS_REFERENCED_2:
    case kMysqlForeignKeyChild:
    case kMysqlForeignKeyParent:
      return ErrorCategory::ForeignKey;
    case ER_NO_SUCH_TABLE:
    case ER_BAD_TABLE_ERROR:  // DROP TABLE of a table that does not exist
    case ER_UNKNOWN_TABLE:    // a qualifier names no table of the statement
      return ErrorCategory::UndefinedTable;
    case ER_BAD_FIELD_ERROR:
      return ErrorCategory::UndefinedColumn;
    case ER_PARSE_ERROR:
    case ER_SYNTAX_ERROR:
      return ErrorCategory::Syntax;
    case ER_DBACCESS_DENIED_ERROR:
    case ER_ACCESS_DENIED_ERROR:  // the login itself
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_COLUMNACCESS_DENIED_ERROR:
    case ER_SPECIFIC_ACCESS_DENIED_ERROR:
    case ER_PROCACCESS_DENIED_ERROR:
      return ErrorCategory::Permission;
    case ER_LOCK_DEADLOCK:
      return ErrorCategory::SerializationFailure;
    // --read-only (1290 is the server's "running with the --%s option" for any
    // option; the read-only option is the one that refuses statements that
    // ran before), a READ ONLY transaction, MySQL's read-only mode.
    case ER_OPTION_PREVENTS_STATEMENT:
    case ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION:
    case ER_READ_ONLY_MODE:
      return ErrorCategory::ReadOnly;
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_STATEMENT_TIMEOUT:  // MariaDB's max_statement_time
    case kMysqlQueryTimeout:
      return ErrorCategory::Timeout;
    // The link broke or could not be made, or the server ended the session
    // (KILL, a shutdown, a session idle past its limit).
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case kMysqlClientIdleTimeout:
      return ErrorCategory::ConnectionLost;
    default:
      return ErrorCategory::Other;
  }
}

}  // namespace zelk::sql::detail
