// PostgreSQL's SQLSTATEs as error categories.
#include "sql/error_categories.h"

namespace zelk::sql::detail {

ErrorCategory PostgresErrorCategory(std::string_view sqlstate) {
  struct Code {
    std::string_view sqlstate;
    ErrorCategory category;
  };
  static constexpr Code kCodes[] = {
      {"23505", ErrorCategory::DuplicateKey},          // unique_violation
      {"23503", ErrorCategory::ForeignKey},            // foreign_key_violation
      {"42P01", ErrorCategory::UndefinedTable},        // undefined_table
      {"42703", ErrorCategory::UndefinedColumn},       // undefined_column
      {"42601", ErrorCategory::Syntax},                // syntax_error
      {"42501", ErrorCategory::Permission},            // insufficient_privilege
      {"40001", ErrorCategory::SerializationFailure},  // serialization_failure
      {"40P01", ErrorCategory::SerializationFailure},  // deadlock_detected
      // A write on a hot standby, or in a read-only transaction.
      {"25006", ErrorCategory::ReadOnly},  // read_only_sql_transaction
      // statement_timeout; a cancel request gives the same code, and zelk
      // sends none.
      {"57014", ErrorCategory::Timeout},  // query_canceled
      {"55P03", ErrorCategory::Timeout},  // lock_not_available: lock_timeout, NOWAIT
      // The server ended the session: pg_terminate_backend, a shutdown or a
      // crash, a session idle past its limit.
      {"57P01", ErrorCategory::ConnectionLost},  // admin_shutdown
      {"57P02", ErrorCategory::ConnectionLost},  // crash_shutdown
      {"57P03", ErrorCategory::ConnectionLost},  // cannot_connect_now
      {"57P05", ErrorCategory::ConnectionLost},  // idle_session_timeout
      {"25P03", ErrorCategory::ConnectionLost},  // idle_in_transaction_session_timeout
  };
  for (const Code& code : kCodes) {
    if (code.sqlstate == sqlstate) return code.category;
  }
  if (sqlstate.starts_with("08")) return ErrorCategory::ConnectionLost;  // connection_exception
  if (sqlstate.starts_with("28"))
    return ErrorCategory::Permission;  // invalid_authorization_specification
  return ErrorCategory::Other;
}

}  // namespace zelk::sql::detail
