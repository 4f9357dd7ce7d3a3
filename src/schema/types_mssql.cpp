// SQL Server schema executor. Every statement is wrapped in a test against
// the catalogue views (sys.tables, sys.columns, sys.indexes, sys.objects,
// sys.foreign_keys), so running a command list again changes nothing and
// no server error is expected or skipped.
#include <string>

#include "schema/ddl_text.h"
#include "zelk/types.h"

namespace zelk {

namespace {

// A text column tagged "bin": compared by code point, letter case included
// (the server's default collation ignores case).
constexpr std::string_view kBinaryCollation = " COLLATE Latin1_General_100_BIN2";

std::string q(std::string_view name) {
  return "[" + std::string(name) + "]";
}

// "[a],[b]": each column in its own brackets.
std::string quotedColumns(const std::vector<EntityFieldRef>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ",";
    out += q(fields[i]->Name());
  }
  return out;
}

std::string ifNotExists(std::string_view probe, std::string_view statement) {
  return "IF NOT EXISTS (" + std::string(probe) + ") BEGIN \n" + std::string(statement) + "\n END;";
}

// The zero value of a column's value type as a literal, or empty text for a
// type that has none here. DATETIME cannot hold year 1: its first day stands
// for the zero time.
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
    case Kind::Bool:
      return "0";
    case Kind::String:
      return "N''";
    case Kind::Time:
      return "'17530101 00:00:00'";
    case Kind::Uuid:
      return "'00000000-0000-0000-0000-000000000000'";
    default:
      return {};
  }
}

// Every command tests the catalogue before it makes its object; another
// session that migrates the same database at the same moment may make the
// object between the test and the statement. Its refusal then says the
// object exists.
bool isMadeMeanwhile(const Error& err) {
  switch (err.Number()) {
    case 2714:  // There is already an object named ... in the database
    case 2705:  // Column names in each table must be unique
    case 1913:  // an index or statistics with name ... already exists
    case 2627:  // the fingerprint's key: stored by the other session
      return true;
    default:
      return false;
  }
}

// 1801: Database ... already exists: created by another session since
// DB_ID was asked.
bool isDatabaseMadeMeanwhile(const Error& err) {
  return err.Number() == 1801;
}

// 4901: ALTER TABLE only allows columns to be added that can contain nulls,
// or have a DEFAULT definition specified, or ... the table must be empty.
bool isNullInExistingRows(const Error& err) {
  return err.Number() == 4901;
}

}  // namespace

std::string executorMssql::quote(const std::vector<std::string_view>& parts) const {
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "][";
    out += parts[i];
  }
  return out + "]";
}

std::string ddl::mssqlCreateDatabaseSql(const std::string& dbName) {
  // Doubled quotes keep the name inside the literal, doubled brackets inside
  // the identifier.
  return "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'" + ddl::doubled(dbName, '\'') +
         "') CREATE DATABASE [" + ddl::doubled(dbName, ']') + "]";
}

namespace {

// The server compares database names by its collation (by default without
// regard to case and to trailing blanks): it is asked which databases equal
// the name, and one spelled otherwise is the database the name would open.
Error foldedNameError(const std::string& dbName, sql::DB& server) {
  auto [rows, err] = server.Query("SELECT name FROM sys.databases WHERE name = ?", {dbName});
  if (err) return err;
  std::string collision;
  while (rows.Next()) {
    std::string name;
    if (Error scanErr = rows.Scan(&name)) return scanErr;
    if (name != dbName && collision.empty()) collision = std::move(name);
  }
  if (Error stepErr = rows.Err()) return stepErr;
  if (!collision.empty()) return tenantNameCollision(dbName, collision);
  return Error();
}

}  // namespace

CreateDbAction executorMssql::createDb(const std::string& dbName) const {
  if (Error err = checkTenantName(dbName)) {
    return [err](sql::DB, const OpenTenantPool&) { return err; };
  }
  return [dbName, statement = ddl::mssqlCreateDatabaseSql(dbName)](sql::DB server,
                                                                   const OpenTenantPool&) -> Error {
    if (Error err = foldedNameError(dbName, server)) return err;
    Error err = server.Exec(statement).err;
    return isDatabaseMadeMeanwhile(err) ? Error() : err;
  };
}

std::string executorMssql::probeTenantSql(std::string_view fingerprint) const {
  return "SELECT DB_NAME(), 0, COUNT(*) FROM " + q(kModelFingerprintTable) +
         " WHERE [Fingerprint] = '" + std::string(fingerprint) + "'";
}

std::vector<std::string> executorMssql::storeFingerprintSql(std::string_view fingerprint) const {
  const std::string table = q(kModelFingerprintTable);
  const std::string value = "'" + std::string(fingerprint) + "'";
  return {"IF OBJECT_ID(N'" + table + "', N'U') IS NULL CREATE TABLE " + table +
              " ([Fingerprint] VARCHAR(64) NOT NULL PRIMARY KEY, [MigratedAt] DATETIME NOT NULL "
              "DEFAULT GETDATE())",
          "IF NOT EXISTS (SELECT 1 FROM " + table + " WHERE [Fingerprint] = " + value +
              ") INSERT INTO " + table + " ([Fingerprint]) VALUES (" + value + ")"};
}

IExecutor::ReservedNames executorMssql::reservedDatabases() const {
  return {{"master", "model", "msdb", "tempdb"}, true};
}

SqlCommandCreateTable executorMssql::makeSQlCreateTable(const std::vector<EntityFieldRef>& keys,
                                                        const std::string& tableName) const {
  std::string columns;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const EntityField& key = *keys[i];
    // Key columns take their type from the MySQL map, whose "TEXT" becomes
    // NVARCHAR(n) with a length. The value type (not a reference) is looked
    // up, so that a nullable key field still gets a type.
    std::string type(lookupType(mapValueTypeToMySqlType(), key.NonPtrFieldType));
    if (key.DefaultValue == "auto") type = "INT IDENTITY(1,1) ";
    if (key.MaxLen > 0 && type == "TEXT") type = "NVARCHAR(" + std::to_string(key.MaxLen) + ")";
    if (key.BinaryText && type.rfind("NVARCHAR", 0) == 0) type += kBinaryCollation;
    if (i > 0) columns += ",";
    columns += q(key.Name()) + " " + type + " PRIMARY KEY ";
  }
  // Tabs and line breaks are part of the text that failure reports show.
  auto tabs = [](int n) { return std::string(n, '\t'); };
  std::string sql = "IF NOT EXISTS (SELECT * FROM sys.tables WHERE name = '" + tableName +
                    "' AND type = 'U')\n" + tabs(8) + "BEGIN\n" + tabs(9) + "CREATE TABLE [" +
                    tableName + "] (\n" + tabs(10) + columns + "\n" + tabs(10) + ");\n" + tabs(8) +
                    "END;";
  return SqlCommandCreateTable(std::move(sql), tableName);
}

SqlCommandAddColumn executorMssql::makeAlterTableAddColumn(const std::string& tableName,
                                                           EntityField field) const {
  std::string type(lookupType(mapValueTypeToMssqlSqlType(), field.NonPtrFieldType));
  if (field.MaxLen > 0) type = "NVARCHAR(" + std::to_string(field.MaxLen) + ")";
  if (field.BinaryText && type.rfind("NVARCHAR", 0) == 0) type += kBinaryCollation;

  std::string statement = "ALTER TABLE " + q(tableName) + " ADD " + q(field.Name()) + " " + type +
                          " " + (field.AllowNull ? "" : " NOT NULL");
  // "auto" on a non-key column gives a plain column: no identity, no default.
  const bool hasDefault = !field.DefaultValue.empty() && field.DefaultValue != "auto";
  if (hasDefault) {
    statement +=
        " DEFAULT " + ddl::defaultExpression(mapDefaultValueFuncMssqlMysql(), field.DefaultValue);
  }
  std::string probe = "SELECT 1 FROM sys.columns WHERE Name = N'" + field.Name() +
                      "' AND Object_ID = Object_ID(N'" + tableName + "')";
  // A NOT NULL column without a default cannot be added to a table that
  // holds rows. For that case, the same column with the zero value of its
  // type as a named default, which goes again at once: the column ends as
  // it would on a table created new.
  std::string zeroSql;
  std::string zero = zeroLiteral(field.NonPtrFieldType);
  if (!field.AllowNull && !hasDefault && !zero.empty()) {
    const std::string constraint = q(tableName + "_" + field.Name() + "_zero");
    zeroSql = ifNotExists(probe, statement + " CONSTRAINT " + constraint + " DEFAULT " + zero +
                                     ";\nALTER TABLE " + q(tableName) + " DROP CONSTRAINT " +
                                     constraint + ";");
  }
  return SqlCommandAddColumn(ifNotExists(probe, statement), tableName, field.Name(),
                             std::move(zeroSql));
}

SqlCommandCreateIndex executorMssql::createSqlCreateIndexIfNotExists(
    const std::string& name, const std::string& tableName,
    const std::vector<EntityFieldRef>& cols) const {
  std::string statement =
      "CREATE INDEX " + q(name) + " ON " + q(tableName) + " (" + quotedColumns(cols) + ")";
  std::string probe = "SELECT 1 FROM sys.indexes WHERE name = N'" + name +
                      "' AND object_id = OBJECT_ID(N'" + tableName + "')";
  return SqlCommandCreateIndex(ifNotExists(probe, statement), tableName, name, cols);
}

SqlCommandCreateUnique executorMssql::createSqlCreateUniqueIndexIfNotExists(
    const std::string& name, const std::string& tableName,
    const std::vector<EntityFieldRef>& cols) const {
  std::string statement = "ALTER TABLE " + q(tableName) + " ADD CONSTRAINT " + q(name) +
                          " UNIQUE (" + quotedColumns(cols) + ")";
  std::string sql = "IF NOT EXISTS (SELECT 1 FROM sys.objects WHERE object_id = OBJECT_ID(N'" +
                    name + "') AND parent_object_id = OBJECT_ID(N'" + tableName +
                    "') AND type = 'UQ') \nBEGIN \n" + statement + "\n END;";
  return SqlCommandCreateUnique(std::move(sql), tableName, name, cols);
}

std::vector<std::shared_ptr<SqlCommandForeignKey>> executorMssql::makeSqlCommandForeignKey(
    const std::vector<std::shared_ptr<ForeignKeyInfo>>& refs) const {
  std::vector<std::shared_ptr<SqlCommandForeignKey>> out;
  for (const auto& ref : refs) {
    std::string from(ref->FromEntity->Name());
    std::string to(ref->ToEntity->Name());
    auto fromCols = ddl::fieldNames(ref->FromFields);
    auto toCols = ddl::fieldNames(ref->ToFields);
    std::string name = ddl::foreignKeyName(from, fromCols, to, toCols);

    std::vector<std::string_view> fromParts(fromCols.begin(), fromCols.end());
    std::vector<std::string_view> toParts(toCols.begin(), toCols.end());
    std::string statement = "ALTER TABLE " + q(from) + " ADD CONSTRAINT " + q(name) +
                            " FOREIGN KEY (" + quote(fromParts) + ") REFERENCES " + q(to) + "(" +
                            quote(toParts) + ")  ON UPDATE CASCADE";
    std::string probe = "SELECT 1 FROM sys.foreign_keys WHERE name = N'" + name +
                        "' AND parent_object_id = OBJECT_ID(N'" + from + "')";
    out.push_back(std::make_shared<SqlCommandForeignKey>(
        ifNotExists(probe, statement), from, std::move(fromCols), to, std::move(toCols)));
  }
  return out;
}

Error executorMssql::keyColumnsError(const EntityType& entity) const {
  if (Error err = IExecutor::keyColumnsError(entity)) return err;
  const auto& keys = entity.GetPrimaryKeyName();
  if (keys.size() > 1) {
    return Error(
        Format("table %s has a composite primary key (%s), which the %s executor does "
               "not support",
               {entity.TableName, ddl::join(keys, ", "), "SQL Server"}));
  }
  return Error();
}

IExecutor::FailurePolicy executorMssql::failurePolicy() const {
  return {&isMadeMeanwhile, &ddl::reportOneLine, &isNullInExistingRows};
}

}  // namespace zelk
