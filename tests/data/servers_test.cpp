// The access layer and the tenant layer each keep a table of servers; a
// server known to one and not the other would open pools that no handle can
// use, or handles whose pools cannot open.
#include "data/servers.h"

#include <gtest/gtest.h>

#include "sql/servers.h"

namespace {

TEST(ServerTables, BothLayersKnowTheSameServersCompletely) {
  for (const char* driver : {"postgres", "mysql", "mssql"}) {
    SCOPED_TRACE(driver);
    const zelk::sql::detail::ServerDriver* sql = zelk::sql::detail::findServerDriver(driver);
    const zelk::detail::ServerKind* kind = zelk::detail::findServerKind(driver);
    ASSERT_NE(sql, nullptr);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(sql->name, driver);
    EXPECT_EQ(kind->driver, driver);
    EXPECT_NE(sql->newConnector, nullptr);
    EXPECT_NE(sql->connectionString, nullptr);
    EXPECT_FALSE(sql->connectionLimitQuery.empty());
    EXPECT_NE(sql->isDuplicateKey, nullptr);
    EXPECT_NE(kind->newExecutor, nullptr);
    EXPECT_NE(kind->makeCompiler, nullptr);
    EXPECT_NE(kind->compilerOfRows, nullptr);
    EXPECT_NE(kind->insert.statement, nullptr);
    EXPECT_NE(kind->insert.run, nullptr);
    EXPECT_EQ(&zelk::detail::serverKindFor(driver), kind);
  }
}

TEST(ServerTables, DriverNamesCompareExactly) {
  for (const char* driver : {"Postgres", "MYSQL", "mssql ", "", "oracle"}) {
    SCOPED_TRACE(driver);
    EXPECT_EQ(zelk::sql::detail::findServerDriver(driver), nullptr);
    EXPECT_EQ(zelk::detail::findServerKind(driver), nullptr);
    try {
      zelk::detail::serverKindFor(driver);
      ADD_FAILURE() << "no failure raised";
    } catch (const zelk::Failure& f) {
      EXPECT_EQ(std::string(f.what()), std::string("unsupported driver ") + driver);
    }
  }
}

}  // namespace
