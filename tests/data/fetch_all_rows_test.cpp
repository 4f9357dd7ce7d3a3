// Reading every row of a cursor into records reports every error of the text
// that made it, including one of a later statement of a multi-statement text,
// which the server only reports when the cursor moves past the first result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/assertions.h"
#include "support/test_servers.h"
#include "zelk/dbscaner.h"
#include "zelk/reflect.h"
#include "zelk/sql/sql.h"

namespace datatest {
namespace {

struct Item {
  long long Id = 0;
  std::string Name;
};
ZELK_RECORD(Item, ZELK_FIELD(Id), ZELK_FIELD(Name, "nvarchar(20)"))

class FetchAllRows : public ::testing::TestWithParam<std::string> {};

TEST_P(FetchAllRows, AFailingLaterStatementIsReported) {
  auto cfg = zelk::testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  auto [db, openErr] = zelk::sql::DB::Open(cfg->Driver, cfg->dns(""));
  ASSERT_OK(openErr);
  // PostgreSQL folds unquoted names to lower case; the fields are "Id" and "Name".
  const std::string first = GetParam() == "postgres" ? "SELECT 1 AS \"Id\", 'a' AS \"Name\""
                                                     : "SELECT 1 AS Id, 'a' AS Name";
  struct Case {
    std::string later;  // the statement after `first`
    bool fails;
  };
  const Case cases[] = {
      {"SELECT no_such_column FROM no_such_table", true},
      {"SELEC 1", true},
      {first, false},  // control
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later);
    // PostgreSQL may refuse the text at once; MariaDB reports the later
    // statement when the cursor moves past the first result.
    auto [rows, err] = db.Query(first + "; " + c.later);
    zelk::Result<std::vector<Item>> read{{}, err};
    if (!err) read = zelk::fetchAllRows<Item>(std::move(rows));
    if (c.fails) {
      EXPECT_TRUE(read.err) << "a failed statement was reported as success";
      EXPECT_TRUE(read.value.empty());
    } else {
      ASSERT_OK(read.err);
      ASSERT_EQ(read.value.size(), 1u);
      EXPECT_EQ(read.value[0].Name, "a");
    }
    // The connection is fit for the next caller either way.
    long long one = 0;
    ASSERT_OK(db.QueryRow("SELECT 1").Scan(&one));
  }
  ASSERT_OK(db.Close());
}

INSTANTIATE_TEST_SUITE_P(Servers, FetchAllRows, ::testing::Values("postgres", "mysql"),
                         zelk::testenv::DriverName);

}  // namespace
}  // namespace datatest
