// SQL Server's errors as categories, from the ODBC SQLSTATE and the server's
// native number as FreeTDS reports them. No server: the mapping alone, over
// the codes SQL Server documents for each kind of failure.
#include <gtest/gtest.h>

#include "sql/error_categories.h"

namespace zelk::sql::detail {
namespace {

TEST(MssqlErrorCategory, FromSqlStateAndNativeNumber) {
  struct Case {
    const char* sqlstate;
    long long native;
    ErrorCategory category;
  };
  const Case cases[] = {
      {"23000", 2627, ErrorCategory::DuplicateKey},  // primary key or unique constraint
      {"23000", 2601, ErrorCategory::DuplicateKey},  // unique index
      {"23000", 547, ErrorCategory::ForeignKey},
      {"42S02", 208, ErrorCategory::UndefinedTable},
      {"42S02", 3701, ErrorCategory::UndefinedTable},  // DROP of a missing table
      {"42S22", 207, ErrorCategory::UndefinedColumn},
      {"42000", 102, ErrorCategory::Syntax},
      {"42000", 156, ErrorCategory::Syntax},
      {"42000", 105, ErrorCategory::Syntax},  // unclosed quotation mark
      {"42000", 229, ErrorCategory::Permission},
      {"42000", 262, ErrorCategory::Permission},
      {"28000", 18456, ErrorCategory::Permission},           // login failed
      {"40001", 1205, ErrorCategory::SerializationFailure},  // deadlock victim
      {"HY000", 3960, ErrorCategory::SerializationFailure},  // snapshot update conflict
      {"HY000", 1222, ErrorCategory::Timeout},               // lock request time out
      {"42000", 3906, ErrorCategory::ReadOnly},              // a write on a read-only database
      // The driver's own: its native numbers are the client library's, so
      // the SQLSTATE decides.
      {"HYT00", 0, ErrorCategory::Timeout},
      {"HYT00", 20003, ErrorCategory::Timeout},
      {"HYT01", 0, ErrorCategory::Timeout},
      {"08S01", 20004, ErrorCategory::ConnectionLost},  // read from the server failed
      {"08S01", 0, ErrorCategory::ConnectionLost},
      {"08001", 20009, ErrorCategory::ConnectionLost},  // unable to connect
      // The SQLSTATE of a lost link wins over a number of another kind.
      {"08S01", 2627, ErrorCategory::ConnectionLost},
      // The rest, including the SQLSTATE classes that hold several kinds.
      {"22012", 8134, ErrorCategory::Other},  // divide by zero
      {"42000", 0, ErrorCategory::Other},
      {"23000", 0, ErrorCategory::Other},
      {"24000", 0, ErrorCategory::Other},
      {"", 0, ErrorCategory::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCategoryName(MssqlErrorCategory(c.sqlstate, c.native)),
              ErrorCategoryName(c.category))
        << c.sqlstate << " / " << c.native;
  }
}

}  // namespace
}  // namespace zelk::sql::detail
