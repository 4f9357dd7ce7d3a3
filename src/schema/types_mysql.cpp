// MySQL schema executor, for MySQL 8 and MariaDB. The createTable action
// sends only the commands whose objects the catalogue lacks. Of the
// statements, only the create-database and create-table ones test for
// existence; a repeated add-column, index, unique or foreign-key statement
// (another migrator's, made since the catalogue was read) fails with an
// "already exists" error, which the action skips.
#include <string>

#include "schema/ddl_text.h"
#include "schema/migration_caches.h"
#include "zelk/types.h"

namespace zelk {

namespace {

constexpr std::string_view kColumnCollation = " COLLATE utf8mb3_general_ci";
// A text column tagged "bin": compared byte for byte, in the character set
// every other text has.
constexpr std::string_view kBinaryCollation = " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin";

// The type of a text column that compares byte for byte: VARCHAR(n) with
// a length, else TEXT.
std::string binaryTextType(const EntityField& field) {
  return (field.MaxLen > 0 ? "VARCHAR(" + std::to_string(field.MaxLen) + ")"
                           : std::string("TEXT")) +
         std::string(kBinaryCollation);
}

// The collation new databases get, then the nearest ones of servers that lack
// it: MariaDB 10.10 and later, then older MariaDB and MySQL 5.7.
constexpr std::string_view kDatabaseCollations[] = {"utf8mb4_0900_ai_ci", "utf8mb4_uca1400_ai_ci",
                                                    "utf8mb4_unicode_520_ci"};

constexpr long long kDuplicateColumn = 1060;      // ER_DUP_FIELDNAME
constexpr long long kDuplicateKeyName = 1061;     // ER_DUP_KEYNAME
constexpr long long kDuplicateForeignKey = 1826;  // MySQL 8: ER_FK_DUP_NAME
constexpr long long kCantCreateTable = 1005;      // ER_CANT_CREATE_TABLE
constexpr long long kUnknownCollation = 1273;     // ER_UNKNOWN_COLLATION
// MariaDB reports a repeated foreign-key name as "Can't create table ...
// (errno: 121 "Duplicate key on write or update")": foreign-key names are
// unique per database there.
constexpr std::string_view kDuplicateKeyOnWrite = "(errno: 121 ";

std::string q(std::string_view name) {
  return "`" + std::string(name) + "`";
}

std::string quotedColumns(const std::vector<EntityFieldRef>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ",";
    out += q(fields[i]->Name());
  }
  return out;
}

bool isAlreadyExists(const Error& err) {
  switch (err.Number()) {
    case kDuplicateColumn:
    case kDuplicateKeyName:
    case kDuplicateForeignKey:
      return true;
    case kCantCreateTable:
      return err.Message().find(kDuplicateKeyOnWrite) != std::string::npos;
    default:
      return false;
  }
}

}  // namespace

std::string ddl::mysqlCreateDatabaseSql(const std::string& dbName, std::string_view collation) {
  // A doubled back-quote keeps the name inside the identifier.
  return "CREATE DATABASE IF NOT EXISTS `" + ddl::doubled(dbName, '`') +
         "` CHARACTER SET utf8mb4 COLLATE " + std::string(collation);
}

std::string executorMySql::quote(const std::vector<std::string_view>& parts) const {
  std::string out = "`";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "`,`";
    out += parts[i];
  }
  return out + "`";
}

namespace {

// A name that the server would fold onto an existing database of another
// spelling, by its lower_case_table_names: 0 keeps every spelling apart, 1
// stores names in lower case, 2 stores them as given and compares them in
// lower case.
Error foldedNameError(const std::string& dbName, sql::DB& server) {
  long long lowerCaseTableNames = 0;
  std::string lowered;
  if (Error err = server.QueryRow("SELECT @@lower_case_table_names, LOWER(?)", {dbName})
                      .Scan(&lowerCaseTableNames, &lowered)) {
    return err;
  }
  if (lowerCaseTableNames == 0) return Error();
  auto [rows, err] = server.Query(
      "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE LOWER(SCHEMA_NAME) = LOWER(?)",
      {dbName});
  if (err) return err;
  std::vector<std::string> sameFolded;
  while (rows.Next()) {
    std::string name;
    if (Error scanErr = rows.Scan(&name)) return scanErr;
    sameFolded.push_back(std::move(name));
  }
  if (Error stepErr = rows.Err()) return stepErr;
  return mysqlFoldedNameError(dbName, lowerCaseTableNames, sameFolded, lowered);
}

}  // namespace

CreateDbAction executorMySql::createDb(const std::string& dbName) const {
  if (Error err = checkTenantName(dbName)) {
    return [err](sql::DB, const OpenTenantPool&) { return err; };
  }
  MigrationMemory* remembered = &memory();
  if (remembered->preparedDatabases.Contains(dbName)) {
    return [](sql::DB, const OpenTenantPool&) { return Error(); };
  }
  return [dbName, remembered](sql::DB server, const OpenTenantPool&) -> Error {
    if (Error err = foldedNameError(dbName, server)) return err;
    Error err;
    for (std::string_view collation : kDatabaseCollations) {
      err = server.Exec(ddl::mysqlCreateDatabaseSql(dbName, collation)).err;
      // Another collation only when the server does not know this one.
      if (err.Number() != kUnknownCollation) break;
    }
    if (err) return err;
    remembered->preparedDatabases.Store(dbName, true);
    return Error();
  };
}

std::string executorMySql::probeTenantSql(std::string_view fingerprint) const {
  return "SELECT DATABASE(), @@lower_case_table_names, (SELECT COUNT(*) FROM " +
         q(kModelFingerprintTable) + " WHERE `Fingerprint` = '" + std::string(fingerprint) + "')";
}

std::vector<std::string> executorMySql::storeFingerprintSql(std::string_view fingerprint) const {
  return {"CREATE TABLE IF NOT EXISTS " + q(kModelFingerprintTable) +
              " (`Fingerprint` VARCHAR(64) NOT NULL PRIMARY KEY, `MigratedAt` DATETIME NOT NULL "
              "DEFAULT CURRENT_TIMESTAMP)",
          "INSERT IGNORE INTO " + q(kModelFingerprintTable) + " (`Fingerprint`) VALUES ('" +
              std::string(fingerprint) + "')"};
}

IExecutor::ReservedNames executorMySql::reservedDatabases() const {
  return {{"mysql", "information_schema", "performance_schema", "sys"}, true};
}

SqlCommandCreateTable executorMySql::makeSQlCreateTable(const std::vector<EntityFieldRef>& keys,
                                                        const std::string& tableName) const {
  std::vector<std::string> columns;
  for (const auto& keyRef : keys) {
    const EntityField& key = *keyRef;
    // The value type (not a reference) is looked up, so that a nullable key
    // field still gets a type.
    std::string type(lookupType(mapValueTypeToMySqlType(), key.NonPtrFieldType));
    if (key.DefaultValue == "auto") type = "INT AUTO_INCREMENT ";
    bool collate = false;
    if (key.BinaryText && type == "TEXT") {
      type = binaryTextType(key);
    } else if (key.MaxLen > 0 && type == "TEXT") {
      type = "NVARCHAR(" + std::to_string(key.MaxLen) + ")";
      collate = true;
    }
    std::string column = q(key.Name()) + " " + type + " PRIMARY KEY ";
    if (collate) column += kColumnCollation;
    columns.push_back(std::move(column));
  }
  return SqlCommandCreateTable(
      "CREATE TABLE IF NOT EXISTS " + q(tableName) + " (" + ddl::join(columns, ", ") + ")",
      tableName);
}

SqlCommandAddColumn executorMySql::makeAlterTableAddColumn(const std::string& tableName,
                                                           EntityField field) const {
  std::string type(lookupType(mapValueTypeToMySqlType(), field.NonPtrFieldType));
  bool collate = false;
  if (field.BinaryText && type == "TEXT") {
    type = binaryTextType(field);
  } else if (field.MaxLen > 0 && type == "TEXT") {
    type = "VARCHAR(" + std::to_string(field.MaxLen) + ")";
    collate = true;
  }
  std::string sql = "ALTER TABLE " + q(tableName) + " ADD COLUMN " + q(field.Name()) + " " + type +
                    " " + (field.AllowNull ? "" : " NOT NULL");
  if (!field.DefaultValue.empty() && field.DefaultValue != "auto") {
    // MySQL reads a backslash in a literal as an escape: doubled, it stays
    // itself (no function token holds one).
    sql += " DEFAULT " + ddl::defaultExpression(mapDefaultValueFuncToMysql(),
                                                ddl::doubled(field.DefaultValue, '\\'));
  }
  if (collate) sql += kColumnCollation;
  return SqlCommandAddColumn(std::move(sql), tableName, field.Name());
}

SqlCommandCreateIndex executorMySql::createSqlCreateIndexIfNotExists(
    const std::string& name, const std::string& tableName,
    const std::vector<EntityFieldRef>& cols) const {
  return SqlCommandCreateIndex(
      "ALTER TABLE " + q(tableName) + " ADD INDEX " + q(name) + " (" + quotedColumns(cols) + ")",
      tableName, name, cols);
}

SqlCommandCreateUnique executorMySql::createSqlCreateUniqueIndexIfNotExists(
    const std::string& name, const std::string& tableName,
    const std::vector<EntityFieldRef>& cols) const {
  return SqlCommandCreateUnique("ALTER TABLE " + q(tableName) + " ADD CONSTRAINT " + q(name) +
                                    " UNIQUE (" + quotedColumns(cols) + ")",
                                tableName, name, cols);
}

std::vector<std::shared_ptr<SqlCommandForeignKey>> executorMySql::makeSqlCommandForeignKey(
    const std::vector<std::shared_ptr<ForeignKeyInfo>>& refs) const {
  std::vector<std::shared_ptr<SqlCommandForeignKey>> out;
  for (const auto& ref : refs) {
    std::string from(ref->FromEntity->Name());
    std::string to(ref->ToEntity->Name());
    auto fromCols = ddl::fieldNames(ref->FromFields);
    auto toCols = ddl::fieldNames(ref->ToFields);
    std::vector<std::string_view> fromParts(fromCols.begin(), fromCols.end());
    std::vector<std::string_view> toParts(toCols.begin(), toCols.end());
    std::string sql = "ALTER TABLE " + q(from) + " ADD CONSTRAINT " +
                      q(ddl::foreignKeyName(from, fromCols, to, toCols)) + " FOREIGN KEY (" +
                      quote(fromParts) + ") REFERENCES " + q(to) + "(" + quote(toParts) +
                      ")  ON UPDATE CASCADE";
    out.push_back(std::make_shared<SqlCommandForeignKey>(std::move(sql), from, std::move(fromCols),
                                                         to, std::move(toCols)));
  }
  return out;
}

std::string executorMySql::makeSqlCreateWholeTable(const SqlCommandCreateTable& create,
                                                   const SqlCommandList& parts) const {
  // Every part is "ALTER TABLE `T` ADD <clause>"; the clauses, with COLUMN
  // left out, are what CREATE TABLE takes between its parentheses.
  const std::string createPrefix = "CREATE TABLE IF NOT EXISTS " + q(create.TableName) + " (";
  const std::string alterPrefix = "ALTER TABLE " + q(create.TableName) + " ADD ";
  const std::string& keys = create.Sql;
  if (keys.rfind(createPrefix, 0) != 0 || keys.back() != ')') return {};

  std::string sql = "CREATE TABLE " + q(create.TableName) + " (";
  sql.append(keys, createPrefix.size(), keys.size() - createPrefix.size() - 1);
  for (const auto& part : parts) {
    std::string_view clause = part->String();
    if (clause.substr(0, alterPrefix.size()) != alterPrefix) return {};
    clause.remove_prefix(alterPrefix.size());
    if (dynamic_cast<const SqlCommandAddColumn*>(part.get())) {
      if (clause.substr(0, 7) != "COLUMN ") return {};
      clause.remove_prefix(7);
    }
    sql.append(", ").append(clause);
  }
  return sql + ")";
}

Error executorMySql::keyColumnsError(const EntityType& entity) const {
  if (Error err = IExecutor::keyColumnsError(entity)) return err;
  const auto& keys = entity.GetPrimaryKeyName();
  if (keys.size() > 1) {
    return Error(
        Format("table %s has a composite primary key (%s), which the %s executor does "
               "not support",
               {entity.TableName, ddl::join(keys, ", "), "MySQL"}));
  }
  return Error();
}

namespace {

// MariaDB adds a foreign key in place, without copying the table, only when
// it need not check the rows; a table created a moment ago has none.
// SET STATEMENT holds for the one statement, so the session keeps its own
// setting. MySQL lacks SET STATEMENT and refuses it: the plain form follows.
std::string foreignKeyWithoutRowCheck(const std::string& sql) {
  return "SET STATEMENT foreign_key_checks = 0 FOR " + sql;
}

}  // namespace

CatalogueForm executorMySql::catalogueForm() const {
  // Index and unique-constraint names belong to their table; the server
  // compares them, and column names, without regard to letter case.
  static constexpr std::string_view kSql =
      "SELECT 'T', TABLE_NAME, '' FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE' "
      "UNION ALL SELECT 'C', TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() "
      "UNION ALL SELECT DISTINCT 'I', TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() "
      "UNION ALL SELECT 'F', TABLE_NAME, CONSTRAINT_NAME FROM "
      "information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() AND "
      "CONSTRAINT_TYPE = 'FOREIGN KEY'";
  return {kSql, true, true};
}

IExecutor::FailurePolicy executorMySql::failurePolicy() const {
  // The server fills the zero value into rows that exist by itself.
  return {&isAlreadyExists, &ddl::reportOneLine, nullptr, &foreignKeyWithoutRowCheck};
}

}  // namespace zelk
