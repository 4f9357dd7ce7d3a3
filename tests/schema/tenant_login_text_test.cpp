// Tenant logins without a server: the names and passwords derived for each
// tenant, the verifiers the servers are sent instead of the password, and
// the statements that make a login, with hostile tenant names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "schema/ddl_text.h"
#include "schema/tenant_login.h"

namespace {

using zelk::TenantLogin;
using zelk::detail::deriveTenantLogin;

bool onlyNameCharacters(const std::string& name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Every server's length limit holds for short, long and hostile names, the
// names stay apart where the readable part cannot tell them apart (cut at
// the limit, letter case, characters a name cannot hold), and each reads as
// the library's.
TEST(TenantLoginNames, FitTheServerAndStayUniquePerTenant) {
  const std::string longName(200, 'x');
  const std::vector<std::string> tenants = {
      "acme",          "Acme", "ACME", longName,      longName + "y", "a\"b]c`d'e", "a_b_c_d_e",
      "tenant;DROP--", "ünï",  "",     "zelk_acme_1", "x x",          "a%b\\c"};
  for (std::size_t limit : {32u, 63u, 128u}) {
    std::set<std::string> names;
    for (const auto& tenant : tenants) {
      const std::string name = deriveTenantLogin("s", "postgres", tenant, limit).Name;
      SCOPED_TRACE(tenant + " -> " + name);
      EXPECT_LE(name.size(), limit);
      EXPECT_EQ(name.rfind("zelk_", 0), 0u);
      EXPECT_TRUE(onlyNameCharacters(name));
      names.insert(name);
    }
    EXPECT_EQ(names.size(), tenants.size()) << "two tenants share a login at limit " << limit;
  }
  EXPECT_EQ(deriveTenantLogin("s", "mysql", "acme", 32).Name.substr(0, 10), "zelk_acme_");
}

// The password is a function of the secret, the server kind and the tenant:
// the same in every process, another when any of them changes.
TEST(TenantLoginPasswords, DependOnSecretServerKindAndTenantOnly) {
  const std::string p = deriveTenantLogin("secret", "postgres", "acme", 63).Password;
  EXPECT_EQ(p, deriveTenantLogin("secret", "postgres", "acme", 63).Password);
  EXPECT_EQ(p, deriveTenantLogin("secret", "postgres", "acme", 32).Password);
  EXPECT_NE(p, deriveTenantLogin("secret2", "postgres", "acme", 63).Password);
  EXPECT_NE(p, deriveTenantLogin("secret", "mysql", "acme", 63).Password);
  EXPECT_NE(p, deriveTenantLogin("secret", "postgres", "acme2", 63).Password);
  // NUL-separated parts: moving text between secret and tenant changes it.
  EXPECT_NE(deriveTenantLogin("a", "postgres", "bc", 63).Password,
            deriveTenantLogin("ab", "postgres", "c", 63).Password);
  ASSERT_EQ(p.size(), 3u + 64u);
  EXPECT_EQ(p.substr(0, 3), "Zt.");
  EXPECT_EQ(p.find_first_not_of("0123456789abcdef", 3), std::string::npos);
}

TEST(TenantLoginVerifiers, AreTheServersStoredForms) {
  // MariaDB's PASSWORD('password').
  EXPECT_EQ(zelk::detail::mysqlNativePasswordHash("password"),
            "*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19");
  const std::string salt(16, '\x01');
  const std::string v = zelk::detail::postgresScramVerifier("pencil", salt);
  EXPECT_EQ(v.rfind("SCRAM-SHA-256$4096:AQEBAQEBAQEBAQEBAQEBAQ==$", 0), 0u) << v;
  EXPECT_EQ(v, zelk::detail::postgresScramVerifier("pencil", salt));
  EXPECT_NE(v, zelk::detail::postgresScramVerifier("pencil2", salt));
  // A random salt each time, and never the password itself.
  const std::string a = zelk::detail::postgresScramVerifier("pencil");
  EXPECT_NE(a, zelk::detail::postgresScramVerifier("pencil"));
  EXPECT_EQ(a.find("pencil"), std::string::npos);
}

// A server error that quotes the statement loses the password and its
// forms; what failed and the server's codes stay.
TEST(TenantLoginErrors, NeverHoldThePassword) {
  TenantLogin login{"zelk_acme_0123456789ab", "Zt.00ff"};
  zelk::Error server =
      zelk::Error::Server("syntax error near 'Zt.00ff' and '*HASH' and Zt.00ffZt.00ff", "42000",
                          1064, zelk::ErrorCategory::Syntax);
  zelk::Error err =
      zelk::detail::tenantLoginError("making the user", login, "acme", server, {"*HASH"});
  EXPECT_EQ(err.Message(),
            "tenant login zelk_acme_0123456789ab of acme: making the user: syntax error near "
            "'<hidden>' and '<hidden>' and <hidden><hidden>");
  EXPECT_EQ(err.SqlState(), "42000");
  EXPECT_EQ(err.Number(), 1064);
  EXPECT_EQ(err.Category(), zelk::ErrorCategory::Syntax);
}

// The statements, with a tenant name that tries every server's quotes and
// MySQL's GRANT wildcards: each stays one name.
TEST(TenantLoginStatements, KeepHostileNamesInsideTheirQuotes) {
  const std::string db = "t_1%\"]`'\\x";
  EXPECT_EQ(zelk::ddl::postgresRoleSql(true, "zelk_t_1", "SCRAM-SHA-256$4096:s$k:v"),
            "CREATE ROLE \"zelk_t_1\" WITH LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT "
            "NOREPLICATION NOBYPASSRLS PASSWORD 'SCRAM-SHA-256$4096:s$k:v'");
  EXPECT_EQ(zelk::ddl::postgresRoleSql(false, "zelk_t_1", "v"),
            "ALTER ROLE \"zelk_t_1\" WITH LOGIN NOCREATEDB NOCREATEROLE NOINHERIT PASSWORD 'v'");
  EXPECT_EQ(zelk::ddl::postgresTenantGrantsSql(db, "r\"1"),
            "REVOKE ALL ON DATABASE \"t_1%\"\"]`'\\x\" FROM PUBLIC;"
            "GRANT CONNECT ON DATABASE \"t_1%\"\"]`'\\x\" TO \"r\"\"1\";"
            "REVOKE CREATE ON SCHEMA public FROM PUBLIC;"
            "GRANT USAGE ON SCHEMA public TO \"r\"\"1\";"
            "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO \"r\"\"1\";"
            "GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO \"r\"\"1\";"
            "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT, UPDATE, DELETE ON "
            "TABLES TO \"r\"\"1\";"
            "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT USAGE, SELECT ON SEQUENCES TO "
            "\"r\"\"1\"");

  // "_" and "%" are wildcards of a GRANT's database: escaped, "t_1" does
  // not also grant "tx1".
  EXPECT_EQ(zelk::ddl::mysqlGrantDatabase(db), "`t\\_1\\%\"]``'\\\\x`");
  EXPECT_EQ(zelk::ddl::mysqlStringLiteral("o'k\\"), "'o''k\\\\'");
  EXPECT_EQ(
      zelk::ddl::mysqlTenantUserSql("t_1", "zelk_t_1", "10.0.%", "IDENTIFIED BY PASSWORD '*AB'"),
      (std::vector<std::string>{
          "CREATE USER IF NOT EXISTS 'zelk_t_1'@'10.0.%' IDENTIFIED BY PASSWORD '*AB'",
          "ALTER USER 'zelk_t_1'@'10.0.%' IDENTIFIED BY PASSWORD '*AB'",
          "GRANT SELECT, INSERT, UPDATE, DELETE ON `t\\_1`.* TO 'zelk_t_1'@'10.0.%'"}));

  EXPECT_EQ(zelk::ddl::mssqlTenantLoginSql(db, TenantLogin{"zelk_t", "Zt.'x"}),
            "IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'zelk_t') "
            "CREATE LOGIN [zelk_t] WITH PASSWORD = N'Zt.''x', DEFAULT_DATABASE = "
            "[t_1%\"]]`'\\x], CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF "
            "ELSE ALTER LOGIN [zelk_t] WITH PASSWORD = N'Zt.''x';\n"
            "IF NOT EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'zelk_t') "
            "CREATE USER [zelk_t] FOR LOGIN [zelk_t];\n"
            "ALTER ROLE db_datareader ADD MEMBER [zelk_t];\n"
            "ALTER ROLE db_datawriter ADD MEMBER [zelk_t];");
}

}  // namespace
