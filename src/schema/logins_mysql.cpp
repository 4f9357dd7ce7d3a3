// MySQL and MariaDB tenant logins: a user per tenant with the reading and
// writing of its own database's rows and no other right. The user's host
// part is the server login's own (as CURRENT_USER() names it): a tenant
// login connects from where the server login does, and from nowhere else.
// On MariaDB the password travels as its mysql_native_password hash;
// MySQL 8 takes it as text (and keeps it out of its own logs).
#include <string>

#include "schema/ddl_text.h"
#include "zelk/types.h"

namespace zelk {

namespace {

// MySQL 8 takes user names of up to 32 characters, MariaDB up to 80.
constexpr std::size_t kMaxUserChars = 32;

}  // namespace

std::string ddl::mysqlGrantDatabase(const std::string& dbName) {
  std::string pattern;
  for (char c : dbName) {
    if (c == '_' || c == '%' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return "`" + ddl::doubled(pattern, '`') + "`";
}

std::string ddl::mysqlStringLiteral(std::string_view text) {
  return "'" + ddl::doubled(ddl::doubled(text, '\\'), '\'') + "'";
}

std::vector<std::string> ddl::mysqlTenantUserSql(const std::string& dbName, const std::string& user,
                                                 const std::string& host, const std::string& auth) {
  const std::string account = mysqlStringLiteral(user) + "@" + mysqlStringLiteral(host);
  return {
      "CREATE USER IF NOT EXISTS " + account + " " + auth, "ALTER USER " + account + " " + auth,
      "GRANT SELECT, INSERT, UPDATE, DELETE ON " + mysqlGrantDatabase(dbName) + ".* TO " + account};
}

std::size_t executorMySql::maxLoginNameLength() const {
  return kMaxUserChars;
}

std::string_view ddl::mysqlServerLoginSql() {
  return "SELECT CURRENT_USER(), VERSION()";
}

std::string ddl::mysqlAccountHost(const std::string& currentUser) {
  const auto at = currentUser.rfind('@');
  return at == std::string::npos ? "%" : currentUser.substr(at + 1);
}

std::string ddl::mysqlTenantAuth(std::string_view serverVersion, std::string_view password,
                                 std::string_view nativeHash) {
  const bool mariadb = serverVersion.find("MariaDB") != std::string_view::npos;
  return mariadb ? "IDENTIFIED BY PASSWORD " + mysqlStringLiteral(nativeHash)
                 : "IDENTIFIED BY " + mysqlStringLiteral(password);
}

}  // namespace zelk

namespace zelk {

std::string executorMySql::dropTenantLoginSql(const std::string& loginName,
                                              const std::string& host) const {
  return "DROP USER IF EXISTS " + ddl::mysqlStringLiteral(loginName) + "@" +
         ddl::mysqlStringLiteral(host);
}

std::string_view ddl::mysqlUserHostsSql() {
  return "SELECT Host FROM mysql.user WHERE User = ?";
}

std::string executorMySql::dropDatabaseSql(const std::string& dbName) const {
  return "DROP DATABASE IF EXISTS `" + ddl::doubled(dbName, '`') + "`";
}

}  // namespace zelk
