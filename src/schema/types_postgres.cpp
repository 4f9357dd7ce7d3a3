// PostgreSQL schema executor. The createTable action sends only the commands
// whose objects the catalogue lacks; the create-table, index and sequence
// statements test for existence as well, and a repeated add-column or
// constraint (another migrator's, made since the catalogue was read) fails
// with an "already exists" condition that the action skips. New tenant
// databases get the citext extension (text columns are citext) and uuid-ossp
// (the default "uuid()" is uuid_generate_v4()).
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "core/output_sink.h"
#include "schema/ddl_text.h"
#include "schema/migration_caches.h"
#include "zelk/types.h"

namespace zelk {

namespace {

constexpr std::string_view kDuplicateTable = "42P07";
constexpr std::string_view kDuplicateColumn = "42701";
constexpr std::string_view kDuplicateObject = "42710";
constexpr std::string_view kDuplicateDatabase = "42P04";
constexpr std::string_view kUndefinedObject = "42704";
constexpr std::string_view kNotNullViolation = "23502";
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kObjectInUse = "55006";     // the template has other sessions
constexpr std::string_view kInvalidCatalog = "3D000";  // no such database
constexpr std::size_t kMaxNameBytes = 63;

// Names are written unchanged: they come from the application's record types.
std::string q(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

std::string quotedColumns(const std::vector<EntityFieldRef>& fields, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += separator;
    out += q(fields[i]->Name());
  }
  return out;
}

// The column type of `field`: the type map's, or text for a text column
// tagged "bin" (citext ignores letter case).
std::string columnType(const EntityField& field) {
  std::string type(lookupType(mapValueTypeToPostgresType(), field.NonPtrFieldType));
  if (field.BinaryText && type == "citext") type = "text";
  return type;
}

std::string quotedNames(const std::vector<std::string>& names) {
  return "\"" + ddl::join(names, "\",\"") + "\"";
}

// Two sessions that create one object at once: the second of two CREATE
// ... IF NOT EXISTS (or CREATE DATABASE, CREATE EXTENSION) to insert its
// row into a system catalogue meets the first one's row in the catalogue's
// unique index (pg_type_typname_nsp_index, pg_class_relname_nsp_index,
// pg_extension_name_index ...) once that one has committed: the object
// exists. A unique index of the application's tables that its rows violate
// ("could not create unique index") is another matter.
bool isCatalogueRace(const Error& err) {
  if (err.SqlState() != kUniqueViolation) return false;
  const std::string& message = err.Message();
  const auto at = message.find("unique constraint \"pg_");
  return at != std::string::npos && message.find("_index\"", at) != std::string::npos;
}

bool isAlreadyExists(const Error& err) {
  const std::string& state = err.SqlState();
  return state == kDuplicateTable || state == kDuplicateColumn || state == kDuplicateObject ||
         isCatalogueRace(err);
}

// A CREATE DATABASE that another session's (the same name) came before.
bool isDuplicateDatabase(const Error& err) {
  return err.SqlState() == kDuplicateDatabase || err.SqlState() == kUniqueViolation;
}

// "column ... contains null values": a NOT NULL column added to a table that
// holds rows.
bool isNullInExistingRows(const Error& err) {
  return err.SqlState() == kNotNullViolation;
}

void reportTwoLines(const std::string& sql, const Error& err) {
  std::string text;
  text.append(ddl::red).append("Error: ").append(ddl::reset).append(err.Message()).append("\n");
  text.append(ddl::red).append("SQL: ").append(ddl::reset).append(sql).append("\n");
  writeOutput(text);
}

// The zero value of a column's value type as a literal, or empty text for a
// type that has none here.
std::string zeroLiteral(TypeInfo type) {
  switch (type.Kind()) {
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Float32:
    case Kind::Float64:
    case Kind::Decimal:
      return "0";
    case Kind::String:
      return "''";
    case Kind::Bool:
      return "false";
    case Kind::Time:
      return "'0001-01-01 00:00:00'";
    case Kind::Uuid:
      return "'00000000-0000-0000-0000-000000000000'";
    default:
      return {};
  }
}

// Closes database `name` to every login without a grant of its own: a new
// database lets PUBLIC (every login) connect and make temporary tables.
Error closeToPublic(sql::DB& server, const std::string& name) {
  return server.Exec(ddl::postgresCloseToPublicSql(name)).err;
}

// Creates tenant database `dbName` when pg_database lacks it, then the
// extensions in it.
Error createAndPrepare(const std::string& dbName, MigrationMemory& remembered, sql::DB server,
                       const OpenTenantPool& openTenant, bool privateDatabase) {
  bool exists = false;
  long long serverVersion = 0;
  bool fsync = true;
  Error err = server.QueryRow(ddl::postgresDatabaseFactsSql(), {dbName})
                  .Scan(&exists, &serverVersion, &fsync);
  if (err) return err;

  if (!exists) {
    // Created meanwhile by another session (another process getting the
    // same new tenant): it is used as it is, and still gets the extensions
    // below, which that session may not have made yet.
    err = server
              .Exec(ddl::postgresCreateDatabaseSql(dbName) +
                    ddl::postgresCopyStrategy(serverVersion, fsync))
              .err;
    if (err && !isDuplicateDatabase(err) && err.SqlState() != kUndefinedObject) return err;
    const bool madeElsewhere = isDuplicateDatabase(err);
    // Closed at once by the session that made it: the tenant's own login is
    // granted it after this (and the login step closes it again).
    if (privateDatabase && !madeElsewhere && !err) {
      if (Error closeErr = closeToPublic(server, dbName)) return closeErr;
    }
    if (!madeElsewhere) (void)server.Exec(ddl::postgresPinSessionsSql(dbName));
  }

  if (!openTenant) return Error("no way to open a pool on the tenant database");
  auto [tenant, openErr] = openTenant();
  if (openErr) return openErr;
  if (Error prepErr = ddl::postgresCreateExtensions(tenant)) return prepErr;
  remembered.preparedDatabases.Store(dbName, true);
  return Error();
}

}  // namespace

// ---------------------------------------------------------------------------
// The text of a tenant database's creation and copy.

// Another session may be creating the extensions in the same database at
// the same moment: its extension is there once the refusal comes, and the
// statement is sent again to see it.
Error ddl::postgresCreateExtensions(sql::DB& database) {
  constexpr int kAttempts = 3;
  for (std::string_view sql :
       {"CREATE EXTENSION IF NOT EXISTS citext", "CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\""}) {
    Error err;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      err = database.Exec(sql).err;
      if (!isCatalogueRace(err) && err.SqlState() != kDuplicateObject) break;
    }
    if (err) return err;
  }
  return Error();
}

std::string_view ddl::postgresDatabaseFactsSql() {
  return "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = $1), "
         "current_setting('server_version_num')::int, current_setting('fsync')::bool";
}

// How the server copies a database, from version 15 on (before it, there
// is only the file copy). FILE_COPY copies the template's files and
// checkpoints before and after; WAL_LOG (the server's default) writes every
// page of the template to the WAL. With fsync off a checkpoint waits for no
// disk and FILE_COPY is the cheaper (about 40 ms against 47 ms here for a
// small model's template); with fsync on its checkpoints flush every dirty
// page of the server to disk and it costs more than WAL_LOG (85 ms against
// 51 ms), the more so on a busy server.
std::string ddl::postgresCopyStrategy(long long serverVersion, bool fsync) {
  if (serverVersion < 150000) return "";
  return fsync ? " STRATEGY = WAL_LOG" : " STRATEGY = FILE_COPY";
}

std::string ddl::postgresCopyDatabaseSql(const std::string& dbName, const std::string& templateName,
                                         const std::string& strategy) {
  return postgresCreateDatabaseSql(dbName) + " TEMPLATE \"" + doubled(templateName, '"') + "\"" +
         strategy;
}

// A copy does not take its template's grants: it is closed on its own.
std::string ddl::postgresCloseToPublicSql(const std::string& dbName) {
  return "REVOKE ALL ON DATABASE \"" + doubled(dbName, '"') + "\" FROM PUBLIC";
}

// The time zone and date style every connection runs with, so that a
// connection to the database sets nothing once connected, and a pooler's
// server sessions have them whichever transaction they serve. A failure
// costs only that: the connection sets them itself.
std::string ddl::postgresPinSessionsSql(const std::string& dbName) {
  const std::string db = "ALTER DATABASE \"" + doubled(dbName, '"') + "\" SET ";
  return db + "TimeZone = 'UTC'; " + db + "DateStyle = 'ISO, YMD'";
}

std::string_view ddl::postgresOtherSessionsSql() {
  return "SELECT EXISTS(SELECT 1 FROM pg_stat_activity WHERE datname = $1 "
         "AND pid <> pg_backend_pid())";
}

bool ddl::postgresDuplicateDatabase(const Error& err) {
  return isDuplicateDatabase(err);
}

bool ddl::postgresObjectInUse(const Error& err) {
  return err.SqlState() == kObjectInUse;
}

bool ddl::postgresNoSuchDatabase(const Error& err) {
  return err.SqlState() == kInvalidCatalog;
}

std::string ddl::postgresCreateDatabaseSql(const std::string& dbName) {
  // A doubled double quote keeps the name inside the identifier.
  return "CREATE DATABASE  \"" + ddl::doubled(dbName, '"') + "\"";
}

namespace {

// The server's own schemas and the one that holds the shared extensions.
constexpr std::string_view kReservedSchemas[] = {"information_schema", "public"};
// Names the server keeps for its own schemas.
constexpr std::string_view kServerSchemaPrefix = "pg_";
// Names of the library's own schemas in the shared database.
constexpr std::string_view kLibrarySchemaPrefix = "zelk-";

// `text` as a string literal (standard_conforming_strings is on in every
// session: backslashes are plain characters).
std::string literal(std::string_view text) {
  return "'" + ddl::doubled(text, '\'') + "'";
}

// Where the catalogue form looks: the schema that unqualified names are
// created in, or the tenant's schema.
std::string catalogueSqlFor(const std::string& schema) {
  const std::string ns =
      schema.empty() ? std::string("current_schema()::regnamespace")
                     : "(SELECT oid FROM pg_namespace WHERE nspname = " + literal(schema) + ")";
  return "SELECT 'T', c.relname::text, '' FROM pg_class c "
         "WHERE c.relnamespace = " +
         ns +
         " AND c.relkind IN ('r', 'p') "
         "UNION ALL SELECT 'C', c.relname::text, a.attname::text FROM pg_attribute a "
         "JOIN pg_class c ON c.oid = a.attrelid "
         "WHERE c.relnamespace = " +
         ns +
         " AND c.relkind IN ('r', 'p') "
         "AND a.attnum > 0 AND NOT a.attisdropped "
         "UNION ALL SELECT 'I', '', c.relname::text FROM pg_class c "
         "WHERE c.relnamespace = " +
         ns +
         " AND c.relkind IN ('i', 'I') "
         "UNION ALL SELECT 'F', c.relname::text, k.conname::text FROM pg_constraint k "
         "JOIN pg_class c ON c.oid = k.conrelid "
         "WHERE c.relnamespace = " +
         ns + " AND k.contype = 'f'";
}

}  // namespace

executorPostgres::executorPostgres(std::string serverKey, bool privateDatabases,
                                   MigrationMemory* memory, std::string schema)
    : IExecutor(std::move(serverKey), privateDatabases, memory),
      schema_(std::move(schema)),
      catalogueSql_(catalogueSqlFor(schema_)) {}

std::string executorPostgres::relation(std::string_view name) const {
  if (schema_.empty()) return q(name);
  return "\"" + ddl::doubled(schema_, '"') + "\"." + q(name);
}

std::string executorPostgres::createSchemaSql() const {
  return "CREATE SCHEMA IF NOT EXISTS \"" + ddl::doubled(schema_, '"') + "\"";
}

Result<std::string> executorPostgres::createSchemaWithModelSql(const TenantModel& model) const {
  // Without IF NOT EXISTS: a schema another session made meanwhile ends the
  // text at once, and the caller migrates it as any existing schema.
  std::string text = "CREATE SCHEMA \"" + ddl::doubled(schema_, '"') + "\"";
  // An entity type owned by two others brings its commands twice: the
  // second copy would add the same columns again and fail.
  std::unordered_set<std::string> sent;
  for (const auto& entity : model.entities) {
    auto [commands, err] = getSQlCreateTable(entity);
    if (err) return {{}, err};
    for (const auto& command : commands) {
      if (!sent.insert(command->String()).second) continue;
      text += ";\n";
      text += command->String();
    }
  }
  for (const std::string& sql : storeFingerprintSql(model.fingerprint)) {
    text += ";\n";
    text += sql;
  }
  return {std::move(text), Error()};
}

Error executorPostgres::checkSchemaName(const std::string& schema) {
  if (schema.empty()) return Error("tenant name is empty");
  if (schema.size() > kMaxNameBytes) {
    return Error(
        Format("schema name longer than %s bytes: %s", {std::to_string(kMaxNameBytes), schema}));
  }
  // The white-space rule of database names holds for schemas alike.
  static const executorPostgres plain;
  if (Error err = plain.checkTenantName(schema)) return err;
  auto refused = [&](std::string_view why) {
    return Error(Format("tenant name %s %s", {"\"" + schema + "\"", std::string(why)}));
  };
  if (schema.compare(0, kServerSchemaPrefix.size(), kServerSchemaPrefix) == 0) {
    return refused("begins with pg_, which the server keeps for its own schemas");
  }
  if (schema.compare(0, kLibrarySchemaPrefix.size(), kLibrarySchemaPrefix) == 0) {
    return refused("begins with zelk-, which names the library's own schemas");
  }
  for (std::string_view own : kReservedSchemas) {
    if (schema == own) return refused("is a schema the server keeps for itself and every tenant");
  }
  return Error();
}

std::string executorPostgres::quote(const std::vector<std::string_view>& parts) const {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ".";
    out += q(parts[i]);
  }
  return out;
}

Error executorPostgres::databaseNameError(const std::string& dbName) const {
  if (dbName.empty()) return Error("dbName is empty");
  // The server cuts longer names to 63 bytes, in CREATE DATABASE and when
  // connecting alike: two tenants differing only past that would share one
  // database.
  if (dbName.size() > kMaxNameBytes) {
    return Error(
        Format("database name longer than %s bytes: %s", {std::to_string(kMaxNameBytes), dbName}));
  }
  return checkTenantName(dbName);
}

CreateDbAction executorPostgres::createDb(const std::string& dbName) const {
  if (Error err = databaseNameError(dbName)) {
    return [err](sql::DB, const OpenTenantPool&) { return err; };
  }
  MigrationMemory* remembered = &memory();
  if (remembered->preparedDatabases.Contains(dbName)) {
    return [](sql::DB, const OpenTenantPool&) { return Error(); };
  }
  // Database names compare byte for byte: nothing else folds onto a name.
  return [dbName, remembered, closed = privateDatabases_](sql::DB server,
                                                          const OpenTenantPool& openTenant) {
    return createAndPrepare(dbName, *remembered, std::move(server), openTenant, closed);
  };
}

IExecutor::ReservedNames executorPostgres::reservedDatabases() const {
  return {{"template0", "template1", "postgres"}, false, ddl::postgresTemplatePrefix};
}

std::string executorPostgres::probeTenantSql(std::string_view fingerprint) const {
  // A schema's probe names the schema where a database's names the
  // database: GetTenant compares it with the name it asked for.
  const std::string where = schema_.empty() ? std::string("current_database()") : literal(schema_);
  return "SELECT " + where + ", 0, (SELECT COUNT(*) FROM " + relation(kModelFingerprintTable) +
         " WHERE \"Fingerprint\" = '" + std::string(fingerprint) + "')";
}

std::vector<std::string> executorPostgres::storeFingerprintSql(std::string_view fingerprint) const {
  return {"CREATE TABLE IF NOT EXISTS " + relation(kModelFingerprintTable) +
              " (\"Fingerprint\" varchar(64) PRIMARY KEY, \"MigratedAt\" timestamp NOT NULL "
              "DEFAULT CURRENT_TIMESTAMP)",
          "INSERT INTO " + relation(kModelFingerprintTable) + " (\"Fingerprint\") VALUES ('" +
              std::string(fingerprint) + "') ON CONFLICT DO NOTHING"};
}

SqlCommandCreateTable executorPostgres::makeSQlCreateTable(const std::vector<EntityFieldRef>& keys,
                                                           const std::string& tableName) const {
  std::vector<std::string> columns;
  for (const auto& key : keys) {
    // The value type (not a reference) is looked up, so that a nullable key
    // field still gets a type.
    std::string type = columnType(*key);
    if (key->DefaultValue == "auto") type = "SERIAL";
    columns.push_back(q(key->Name()) + " " + type);
  }
  return SqlCommandCreateTable("CREATE TABLE IF NOT EXISTS " + relation(tableName) + "(" +
                                   ddl::join(columns, ", ") + ", PRIMARY KEY (" +
                                   quotedColumns(keys, ", ") + "))",
                               tableName);
}

SqlCommandAddColumn executorPostgres::makeAlterTableAddColumn(const std::string& tableName,
                                                              EntityField field) const {
  const std::string& col = field.Name();
  std::string type = columnType(field);

  std::string sequence, ownership, defaultSql;
  if (field.DefaultValue == "auto") {
    std::string name = tableName + "_" + col + "_seq";
    sequence = "CREATE SEQUENCE IF NOT EXISTS " + relation(name);
    defaultSql = "nextval(" + literal(relation(name)) + ")";
    ownership =
        "ALTER SEQUENCE " + relation(name) + " OWNED BY " + relation(tableName) + "." + q(col);
  } else if (!field.DefaultValue.empty()) {
    defaultSql = ddl::defaultExpression(mapDefaultValueFuncToPg(), field.DefaultValue);
  }

  std::string statement = "ALTER TABLE " + relation(tableName) + " ADD COLUMN " + q(col) + " " +
                          type + " " + (field.AllowNull ? "" : " NOT NULL");
  if (!defaultSql.empty()) statement += " DEFAULT " + defaultSql;
  // A NOT NULL column without a default cannot be added to a table that
  // holds rows. For that case, the same column with the zero value of its
  // type as the default, which goes again at once (in the same implicit
  // transaction): the column ends as it would on a table created new.
  std::string zeroStatement;
  std::string zero = zeroLiteral(field.NonPtrFieldType);
  if (!field.AllowNull && defaultSql.empty() && !zero.empty()) {
    zeroStatement = statement + " DEFAULT " + zero + ";ALTER TABLE " + relation(tableName) +
                    " ALTER COLUMN " + q(col) + " DROP DEFAULT";
  }

  std::string sql =
      sequence.empty() ? statement : sequence + ";" + statement + ";" + ownership + ";";
  std::string lengthCheck;
  if (field.MaxLen > 0) {
    // NOT VALID: rows that exist already are not checked.
    lengthCheck = ";ALTER TABLE IF EXISTS " + relation(tableName) + " ADD CONSTRAINT " +
                  q(tableName + "_" + col + "_check_length") + " CHECK (char_length(" + q(col) +
                  ") <= " + std::to_string(field.MaxLen) + ") NOT VALID;;";
  }
  sql += lengthCheck;
  if (!zeroStatement.empty()) zeroStatement += lengthCheck;
  return SqlCommandAddColumn(std::move(sql), tableName, col, std::move(zeroStatement));
}

SqlCommandCreateIndex executorPostgres::createSqlCreateIndexIfNotExists(
    const std::string& name, const std::string& tableName,
    const std::vector<EntityFieldRef>& cols) const {
  // The index goes into its table's schema (its name takes none).
  return SqlCommandCreateIndex("CREATE INDEX IF NOT EXISTS " + q(name) + " ON " +
                                   relation(tableName) + " (" + quotedColumns(cols, ", ") + ")",
                               tableName, name, cols);
}

SqlCommandCreateUnique executorPostgres::createSqlCreateUniqueIndexIfNotExists(
    const std::string& name, const std::string& tableName,
    const std::vector<EntityFieldRef>& cols) const {
  return SqlCommandCreateUnique("CREATE UNIQUE INDEX IF NOT EXISTS " + q(name) + " ON " +
                                    relation(tableName) + " (" + quotedColumns(cols, ", ") + ")",
                                tableName, name, cols);
}

std::vector<std::shared_ptr<SqlCommandForeignKey>> executorPostgres::makeSqlCommandForeignKey(
    const std::vector<std::shared_ptr<ForeignKeyInfo>>& refs) const {
  std::vector<std::shared_ptr<SqlCommandForeignKey>> out;
  for (const auto& ref : refs) {
    std::string from(ref->FromEntity->Name());
    std::string to(ref->ToEntity->Name());
    auto fromCols = ddl::fieldNames(ref->FromFields);
    auto toCols = ddl::fieldNames(ref->ToFields);
    std::string sql = "ALTER TABLE " + relation(from) + " ADD CONSTRAINT " +
                      q(ddl::foreignKeyName(from, fromCols, to, toCols)) + " FOREIGN KEY (" +
                      quotedNames(fromCols) + ") REFERENCES " + relation(to) + " (" +
                      quotedNames(toCols) + ") ON UPDATE CASCADE";
    out.push_back(std::make_shared<SqlCommandForeignKey>(std::move(sql), from, std::move(fromCols),
                                                         to, std::move(toCols)));
  }
  return out;
}

CatalogueForm executorPostgres::catalogueForm() const {
  // Index names belong to the schema, constraint names to their table.
  static const std::string kDatabaseSql = catalogueSqlFor({});
  return {schema_.empty() ? std::string_view(kDatabaseSql) : std::string_view(catalogueSql_), false,
          false};
}

IExecutor::FailurePolicy executorPostgres::failurePolicy() const {
  return {&isAlreadyExists, &reportTwoLines, &isNullInExistingRows};
}

}  // namespace zelk
