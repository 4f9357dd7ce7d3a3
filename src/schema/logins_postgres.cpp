// PostgreSQL tenant logins: a role per tenant that may connect to its own
// database only, where it reads and writes the tables and sequences the
// server login made and makes later. The role's password travels as a SCRAM
// verifier, so that no statement (nor a server log of it) holds the password.
#include <string>

#include "schema/ddl_text.h"
#include "zelk/types.h"

namespace zelk {

namespace {

constexpr std::size_t kMaxRoleBytes = 63;

std::string qi(std::string_view name) {
  return "\"" + ddl::doubled(name, '"') + "\"";
}

}  // namespace

std::string ddl::postgresRoleSql(bool create, const std::string& role,
                                 const std::string& verifier) {
  std::string sql = (create ? "CREATE ROLE " : "ALTER ROLE ") + qi(role) + " WITH LOGIN";
  if (create) sql += " NOSUPERUSER";
  sql += " NOCREATEDB NOCREATEROLE NOINHERIT";
  if (create) sql += " NOREPLICATION NOBYPASSRLS";
  return sql + " PASSWORD '" + ddl::doubled(verifier, '\'') + "'";
}

std::string ddl::postgresTenantGrantsSql(const std::string& dbName, const std::string& role) {
  const std::string db = qi(dbName), r = qi(role);
  // PostgreSQL 15 no longer lets PUBLIC create in schema public; older
  // servers do, and only the schema's owner can take that away (a warning
  // otherwise, not an error).
  return "REVOKE ALL ON DATABASE " + db + " FROM PUBLIC;GRANT CONNECT ON DATABASE " + db + " TO " +
         r + ";REVOKE CREATE ON SCHEMA public FROM PUBLIC;GRANT USAGE ON SCHEMA public TO " + r +
         ";GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " + r +
         ";GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO " + r +
         ";ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT, UPDATE, DELETE ON "
         "TABLES TO " +
         r + ";ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT USAGE, SELECT ON SEQUENCES TO " + r;
}

std::string ddl::postgresSchemaTenantGrantsSql(const std::string& dbName, const std::string& schema,
                                               const std::string& role) {
  const std::string db = qi(dbName), ns = qi(schema), r = qi(role);
  // A new schema grants nothing to PUBLIC; public keeps its USAGE for
  // PUBLIC, since it holds the extensions whose types and operators every
  // tenant's columns use.
  return "REVOKE ALL ON DATABASE " + db + " FROM PUBLIC;GRANT CONNECT ON DATABASE " + db + " TO " +
         r + ";REVOKE CREATE ON SCHEMA public FROM PUBLIC;REVOKE ALL ON SCHEMA " + ns +
         " FROM PUBLIC;GRANT USAGE ON SCHEMA " + ns + " TO " + r +
         ";GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA " + ns + " TO " + r +
         ";GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA " + ns + " TO " + r +
         ";ALTER DEFAULT PRIVILEGES IN SCHEMA " + ns +
         " GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO " + r +
         ";ALTER DEFAULT PRIVILEGES IN SCHEMA " + ns + " GRANT USAGE, SELECT ON SEQUENCES TO " + r +
         ";GRANT " + r + " TO CURRENT_USER";
}

std::string ddl::postgresDropSchemaSql(const std::string& schema) {
  return "DROP SCHEMA IF EXISTS " + qi(schema) + " CASCADE";
}

std::string ddl::postgresDropSchemaRoleSql(const std::string& role) {
  // DROP OWNED revokes the role's grants in this database (it owns
  // nothing: the server login makes every object); one text runs as one
  // transaction, so a role is never left without its grants.
  const std::string r = qi(role);
  return "DROP OWNED BY " + r + ";DROP ROLE " + r;
}

std::size_t executorPostgres::maxLoginNameLength() const {
  return kMaxRoleBytes;
}

// Any number: advisory locks are kept per database, and this one is taken
// only on the tenant database, by the login step.
std::string_view ddl::postgresLoginLockSql() {
  return "SELECT pg_advisory_xact_lock(7368031)";
}

std::string_view ddl::postgresRoleFactsSql() {
  return "SELECT EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1), "
         "EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1 AND "
         "(rolsuper OR rolreplication OR rolbypassrls))";
}

}  // namespace zelk

namespace zelk {

std::string executorPostgres::dropTenantLoginSql(const std::string& loginName,
                                                 const std::string&) const {
  // Its grants were on the tenant database and its objects, gone with it.
  return "DROP ROLE IF EXISTS " + qi(loginName);
}

std::string executorPostgres::dropDatabaseSql(const std::string& dbName) const {
  return "DROP DATABASE IF EXISTS " + qi(dbName);
}

std::string_view ddl::postgresDropFactsSql() {
  return "SELECT COUNT(*), current_setting('server_version_num')::int FROM pg_stat_activity "
         "WHERE datname = $1 AND pid <> pg_backend_pid()";
}

bool ddl::postgresDropCanForce(long long serverVersion) {
  return serverVersion >= 130000;
}

std::string ddl::postgresForcedDropSql(const std::string& dbName) {
  return "DROP DATABASE IF EXISTS " + qi(dbName) + " WITH (FORCE)";
}

std::string_view ddl::postgresEndSessionsSql() {
  return "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
         "pg_backend_pid()";
}

std::string_view ddl::postgresRoleExistsSql() {
  return "SELECT EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1)";
}

}  // namespace zelk
