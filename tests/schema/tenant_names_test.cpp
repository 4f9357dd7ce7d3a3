// Tenant database names that the servers would not keep apart: their own
// databases, names with white space at either end, and names the server
// folds onto an existing database of another spelling. The refusal comes
// before anything is sent to create a database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/types.h"

namespace {

struct NameCase {
  const char* driver;
  std::string name;
  bool refused;
};

// A pool handle without a pool: an action that tried to send anything would
// come back with the closed-pool error instead of the refusal.
TEST(TenantNames, ServersOwnDatabasesAndWhiteSpaceAreRefusedBeforeAnythingIsSent) {
  const std::vector<NameCase> cases = {
      // PostgreSQL compares names byte for byte.
      {"postgres", "template0", true},
      {"postgres", "template1", true},
      {"postgres", "postgres", true},
      {"postgres", "Postgres", false},
      {"postgres", "template2", false},
      {"postgres", "postgres_x", false},
      // The template databases that new tenants are copied from.
      {"postgres", "zelk-template-0123456789abcdef", true},
      {"postgres", "zelk-templates", false},
      // MySQL: information_schema matches in any case; so do the others when
      // lower_case_table_names is not 0.
      {"mysql", "mysql", true},
      {"mysql", "information_schema", true},
      {"mysql", "INFORMATION_SCHEMA", true},
      {"mysql", "performance_schema", true},
      {"mysql", "sys", true},
      {"mysql", "Sys", true},
      {"mysql", "mysql2", false},
      {"mysql", "system", false},
      // SQL Server's default collation ignores case.
      {"mssql", "master", true},
      {"mssql", "MASTER", true},
      {"mssql", "model", true},
      {"mssql", "msdb", true},
      {"mssql", "TempDB", true},
      {"mssql", "masters", false},
      // White space at either end, on every server.
      {"postgres", " acme", true},
      {"postgres", "acme ", true},
      {"mysql", "acme\t", true},
      {"mysql", "\nacme", true},
      {"mssql", "acme ", true},
      {"mssql", "\racme", true},
      {"postgres", "ac me", false},
      {"mssql", "ac me", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " [" + c.name + "]");
    const zelk::IExecutor& ex = *zelk::executorForDriver(c.driver);
    zelk::Error checked = ex.checkTenantName(c.name);
    EXPECT_EQ(static_cast<bool>(checked), c.refused) << checked.Message();
    if (!c.refused) continue;
    bool opened = false;
    zelk::OpenTenantPool watch = [&] {
      opened = true;
      return zelk::Result<zelk::sql::DB>{zelk::sql::DB(), zelk::Error()};
    };
    zelk::Error err = ex.createDb(c.name)(zelk::sql::DB(), watch);
    EXPECT_EQ(err.Message(), checked.Message());
    EXPECT_FALSE(opened);
  }
}

TEST(TenantNames, MessagesNameTheReasonAndQuoteTheNameSafely) {
  const zelk::IExecutor& pg = *zelk::executorForDriver("postgres");
  EXPECT_EQ(pg.checkTenantName("template1").Message(),
            "tenant name \"template1\" is the server's own database template1");
  EXPECT_EQ(zelk::executorForDriver("mssql")->checkTenantName("Master").Message(),
            "tenant name \"Master\" is the server's own database master");
  EXPECT_EQ(pg.checkTenantName("acme ").Message(),
            "tenant name \"acme \" begins or ends with white space, which the server may drop "
            "or ignore");
  // A quote, a backslash or a line break in the name cannot end the quotes or
  // start a new line in a log.
  EXPECT_EQ(pg.checkTenantName("a\"b\\c\n").Message(),
            "tenant name \"a\\\"b\\\\c\\x0a\" begins or ends with white space, which the server "
            "may drop or ignore");
  EXPECT_EQ(zelk::tenantNameCollision("Acme", "acme").Message(),
            "tenant name \"Acme\" collides with existing database \"acme\"");
}

TEST(TenantNames, MysqlFoldsByLowerCaseTableNames) {
  struct Case {
    std::string name;
    long long lowerCaseTableNames;
    std::vector<std::string> sameFolded;  // existing databases equal to it when folded
    std::string lowered;                  // LOWER(name) as the server computes it
    std::string error;                    // "" when accepted
  };
  const std::vector<Case> cases = {
      // 0: every spelling is its own database.
      {"Acme", 0, {"acme", "ACME"}, "acme", ""},
      // 1: stored in lower case.
      {"acme", 1, {}, "acme", ""},
      {"acme", 1, {"acme"}, "acme", ""},
      {"Acme",
       1,
       {"acme"},
       "acme",
       "tenant name \"Acme\" collides with existing database \"acme\""},
      {"Acme",
       1,
       {},
       "acme",
       "tenant name \"Acme\" is not in lower case: this server (lower_case_table_names=1) would "
       "store it as \"acme\" and share it with that spelling"},
      {"\xc3\x84rzte",
       1,
       {},
       "\xc3\xa4rzte",
       "tenant name \"\xc3\x84rzte\" is not in lower case: this server (lower_case_table_names=1) "
       "would store it as \"\xc3\xa4rzte\" and share it with that spelling"},
      // 2: stored as given, compared in lower case.
      {"Acme", 2, {}, "acme", ""},
      {"Acme", 2, {"Acme"}, "acme", ""},
      {"acme",
       2,
       {"Acme"},
       "acme",
       "tenant name \"acme\" collides with existing database \"Acme\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " lower_case_table_names=" + std::to_string(c.lowerCaseTableNames));
    EXPECT_EQ(zelk::mysqlFoldedNameError(c.name, c.lowerCaseTableNames, c.sameFolded, c.lowered)
                  .Message(),
              c.error);
  }
}

}  // namespace
