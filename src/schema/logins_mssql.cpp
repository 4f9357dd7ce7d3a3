// SQL Server tenant logins: a login per tenant whose default database is
// its own, mapped to a user of that database only, with the reading and
// writing of its tables (db_datareader, db_datawriter). The server masks the
// password of CREATE LOGIN and ALTER LOGIN in its traces.
#include <string>

#include "schema/ddl_text.h"
#include "zelk/types.h"

namespace zelk {

namespace {

constexpr std::size_t kMaxLoginChars = 128;

std::string bracketed(std::string_view name) {
  return "[" + ddl::doubled(name, ']') + "]";
}

std::string unicodeLiteral(std::string_view text) {
  return "N'" + ddl::doubled(text, '\'') + "'";
}

}  // namespace

std::string ddl::mssqlTenantLoginSql(const std::string& dbName, const TenantLogin& login) {
  const std::string name = bracketed(login.Name), password = unicodeLiteral(login.Password);
  // The password is derived, never chosen: the policy's lockout would let
  // anyone who guesses login names lock tenants out, and its expiry would
  // end a login nobody renews by hand.
  return "IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = " +
         unicodeLiteral(login.Name) + ") CREATE LOGIN " + name + " WITH PASSWORD = " + password +
         ", DEFAULT_DATABASE = " + bracketed(dbName) +
         ", CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF ELSE ALTER LOGIN " + name +
         " WITH PASSWORD = " + password +
         ";\nIF NOT EXISTS (SELECT 1 FROM sys.database_principals WHERE name = " +
         unicodeLiteral(login.Name) + ") CREATE USER " + name + " FOR LOGIN " + name +
         ";\nALTER ROLE db_datareader ADD MEMBER " + name +
         ";\nALTER ROLE db_datawriter ADD MEMBER " + name + ";";
}

std::size_t executorMssql::maxLoginNameLength() const {
  return kMaxLoginChars;
}

}  // namespace zelk

namespace zelk {

std::string executorMssql::dropTenantLoginSql(const std::string& loginName,
                                              const std::string&) const {
  // The user in the tenant database went with the database.
  return "IF SUSER_ID(" + unicodeLiteral(loginName) + ") IS NOT NULL DROP LOGIN " +
         bracketed(loginName);
}

std::string executorMssql::dropDatabaseSql(const std::string& dbName) const {
  // SINGLE_USER WITH ROLLBACK IMMEDIATE ends every other session on it
  // (their open transactions rolled back); DROP DATABASE refuses while any
  // is connected.
  const std::string name = bracketed(dbName);
  return "IF DB_ID(" + unicodeLiteral(dbName) + ") IS NOT NULL BEGIN ALTER DATABASE " + name +
         " SET SINGLE_USER WITH ROLLBACK IMMEDIATE; DROP DATABASE " + name + "; END";
}

}  // namespace zelk
