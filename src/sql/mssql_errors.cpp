// SQL Server's errors, as the ODBC driver reports them, as error categories.
#include "sql/error_categories.h"

namespace zelk::sql::detail {

namespace {

// The SQLSTATEs that say more than the native number: the driver's own
// lost links and time limits carry the number of the client library, not
// of the server.
ErrorCategory byOdbcState(std::string_view sqlstate) {
  if (sqlstate.starts_with("08")) return ErrorCategory::ConnectionLost;  // connection exception
  if (sqlstate == "HYT00" || sqlstate == "HYT01") return ErrorCategory::Timeout;
  if (sqlstate == "40001") return ErrorCategory::SerializationFailure;  // deadlock victim
  if (sqlstate.starts_with("28")) return ErrorCategory::Permission;     // login refused
  return ErrorCategory::Other;
}

ErrorCategory byServerNumber(long long native) {
  switch (native) {
    case 2627:  // violation of a primary key or unique constraint
    case 2601:  // duplicate key in a unique index
      return ErrorCategory::DuplicateKey;
    // A statement conflicted with a constraint: a foreign key, or a CHECK
    // constraint, which zelk's schemas do not declare.
    case 547:
      return ErrorCategory::ForeignKey;
    case 208:   // invalid object name
    case 3701:  // cannot drop an object that does not exist
      return ErrorCategory::UndefinedTable;
    case 207:  // invalid column name
      return ErrorCategory::UndefinedColumn;
    case 102:  // incorrect syntax near ...
    case 105:  // unclosed quotation mark
    case 156:  // incorrect syntax near a keyword
      return ErrorCategory::Syntax;
    case 229:    // permission denied on an object
    case 230:    // permission denied on a column
    case 262:    // permission denied in the database
    case 300:    // a permission was denied
    case 916:    // the login cannot open the database
    case 18456:  // login failed
      return ErrorCategory::Permission;
    case 1205:  // chosen as a deadlock victim
    case 3960:  // snapshot isolation: an update conflict
      return ErrorCategory::SerializationFailure;
    case 1222:  // lock request time out
      return ErrorCategory::Timeout;
    case 3906:  // the database is read-only (a readable secondary, READ_ONLY)
      return ErrorCategory::ReadOnly;
    default:
      return ErrorCategory::Other;
  }
}

}  // namespace

ErrorCategory MssqlErrorCategory(std::string_view sqlstate, long long native) {
  ErrorCategory category = byOdbcState(sqlstate);
  return category != ErrorCategory::Other ? category : byServerNumber(native);
}

}  // namespace zelk::sql::detail
