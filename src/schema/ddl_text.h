// Text helpers that the dialect files of the schema executors share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk/types.h"

namespace zelk::ddl {

// The dialect's SQL for a default-function token ("now()", "uuid()"), or the
// token as a quoted literal, written unchanged between single quotes.
std::string defaultExpression(const DefaultValueMap& functions, const std::string& token);

// The names of `fields`, in order.
std::vector<std::string> fieldNames(const std::vector<EntityFieldRef>& fields);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

// fromTable_from...toTable_to..._fkey (see the definition).
std::string foreignKeyName(const std::string& fromTable, const std::vector<std::string>& from,
                           const std::string& toTable, const std::vector<std::string>& to);

// Terminal colours of the failure report's labels.
inline constexpr std::string_view red = "\x1b[0;31m";
inline constexpr std::string_view reset = "\x1b[0m";

// The one-line failure report of the SQL Server and MySQL executors:
// red "SQL: " reset <sql> " " red "Error: " reset <message> "\n".
void reportOneLine(const std::string& sql, const Error& err);

// `text` with every `quote` character doubled, for writing it between two of them.
std::string doubled(std::string_view text, char quote);

// The create-database statements. The tenant database name is outside input
// (an application may take it from a request): it is kept inside its quotes.
std::string mssqlCreateDatabaseSql(const std::string& dbName);
std::string mysqlCreateDatabaseSql(const std::string& dbName, std::string_view collation);
std::string postgresCreateDatabaseSql(const std::string& dbName);

// PostgreSQL: what the step that copies a new tenant database from a
// template holding the model (data/tenant_create.cpp) sends and reads.
//
// Template databases are named so, then the first 16 hex digits of their
// model's fingerprint; tenant names that begin so are refused.
inline constexpr std::string_view postgresTemplatePrefix = "zelk-template-";
// One row: whether database $1 exists, server_version_num, and fsync.
std::string_view postgresDatabaseFactsSql();
// The STRATEGY clause of a copy on this server (empty before version 15).
std::string postgresCopyStrategy(long long serverVersion, bool fsync);
// CREATE DATABASE `dbName` as a copy of `templateName` (`strategy` after it).
std::string postgresCopyDatabaseSql(const std::string& dbName, const std::string& templateName,
                                    const std::string& strategy);
// Database `dbName` closed to every login without a grant of its own.
std::string postgresCloseToPublicSql(const std::string& dbName);
// New sessions of `dbName` start with the settings every connection runs with.
std::string postgresPinSessionsSql(const std::string& dbName);
// One boolean: whether sessions other than this one are connected to database $1.
std::string_view postgresOtherSessionsSql();
// The server's answers the copy step tells apart: another session's
// CREATE DATABASE of the same name came first; the template has other
// sessions; the database named does not exist.
bool postgresDuplicateDatabase(const Error& err);
bool postgresObjectInUse(const Error& err);
bool postgresNoSuchDatabase(const Error& err);
// Creates, through a pool on a new database, the extensions its column
// types and defaults need (citext, uuid-ossp).
Error postgresCreateExtensions(sql::DB& database);

// Tenant logins (made by data/tenant_login_steps.cpp). Login names are made by
// deriveTenantLogin and hold only letters, digits and "_"; they are quoted
// all the same. Database names are quoted as in the create-database
// statements.

// Taken, to the end of its transaction, by the PostgreSQL login step on
// the tenant database: concurrent changes of one role take turns.
std::string_view postgresLoginLockSql();
// One row: whether role $1 exists, and whether it has superuser,
// replication or bypassrls rights.
std::string_view postgresRoleFactsSql();
// CREATE ROLE (or, `create` false, ALTER ROLE) `role` as a login with no
// right beyond logging in, and `verifier` (postgresScramVerifier) as its
// password. ALTER leaves out the NOSUPERUSER, NOREPLICATION and NOBYPASSRLS
// options, which only a superuser may give even unchanged: the caller checks
// that the role has none of them.
std::string postgresRoleSql(bool create, const std::string& role, const std::string& verifier);
// One text: database `dbName` closed to PUBLIC and open to `role`; in the
// database it is run in, no one but the owner may create in schema public,
// and `role` may read and write every table and sequence there, those that
// the running login makes later included.
std::string postgresTenantGrantsSql(const std::string& dbName, const std::string& role);
// The grants of a tenant that is schema `schema` of the shared database
// `dbName`: USAGE on that schema and the rights on its tables and sequences
// (those made later too), and no other schema; the login that runs them is
// made a member of `role`, so that its connections may take the role for a
// tenant's statements (SET LOCAL ROLE).
std::string postgresSchemaTenantGrantsSql(const std::string& dbName, const std::string& schema,
                                          const std::string& role);
// What the drop of a tenant database (data/tenant_drop.cpp) sends and reads
// on PostgreSQL, which refuses to drop a database that sessions are
// connected to. One row: the number of sessions other than this one on
// database $1, and server_version_num.
std::string_view postgresDropFactsSql();
// Whether the server's drop can end those sessions itself (WITH (FORCE)).
bool postgresDropCanForce(long long serverVersion);
// The drop of `dbName`, when it exists, ending the sessions on it.
std::string postgresForcedDropSql(const std::string& dbName);
// Ends every session other than this one on database $1.
std::string_view postgresEndSessionsSql();
// One boolean: whether role $1 exists.
std::string_view postgresRoleExistsSql();
// Drops tenant schema `schema` with everything in it, when it exists.
std::string postgresDropSchemaSql(const std::string& schema);
// Run in the shared database where `role` exists, after its schema is
// dropped: what the role was still granted there (CONNECT on the database)
// revoked, and the role dropped.
std::string postgresDropSchemaRoleSql(const std::string& role);

// `dbName` as a database pattern of GRANT: "_" and "%" (wildcards there) and
// "\" escaped with "\", then in back-quotes.
std::string mysqlGrantDatabase(const std::string& dbName);
// The hosts (one column, a row each) of the accounts of user ?.
std::string_view mysqlUserHostsSql();
// `text` as a MySQL string literal: single quotes, with quotes and
// backslashes doubled.
std::string mysqlStringLiteral(std::string_view text);
// One row: CURRENT_USER() and VERSION().
std::string_view mysqlServerLoginSql();
// The host part of `currentUser` (CURRENT_USER(), "user@host"); "%" when it
// has none.
std::string mysqlAccountHost(const std::string& currentUser);
// The IDENTIFIED clause of a tenant user on the server of `serverVersion`
// (VERSION()): MariaDB's takes `nativeHash` (mysqlNativePasswordHash), so
// that the statement holds no password; MySQL 8 takes `password` as text
// (and keeps it out of its own logs).
std::string mysqlTenantAuth(std::string_view serverVersion, std::string_view password,
                            std::string_view nativeHash);
// The statements that make user `user`@`host` with `auth` (an IDENTIFIED
// clause), set `auth` again where the user exists, and grant it the reading
// and writing of the rows of database `dbName`'s tables, nothing else.
std::vector<std::string> mysqlTenantUserSql(const std::string& dbName, const std::string& user,
                                            const std::string& host, const std::string& auth);

// One batch, run in the tenant database: the server login `login` (made, or
// its password set again) with `dbName` as its default database, and its
// user in the database, a member of db_datareader and db_datawriter.
std::string mssqlTenantLoginSql(const std::string& dbName, const TenantLogin& login);

}  // namespace zelk::ddl
