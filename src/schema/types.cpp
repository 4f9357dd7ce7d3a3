// What the three schema executors share: the command list, the order of
// the commands, the createTable action, the type and default-value maps and
// the process-wide caches.
#include "zelk/types.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_set>

#include "core/ascii.h"
#include "core/output_sink.h"
#include "core/sha256.h"
#include "schema/ddl_text.h"
#include "schema/migration_caches.h"

namespace zelk {

std::optional<SqlCommandCreateTable> SqlCommandList::GetSqlCommandCreateTable() const {
  for (const auto& cmd : *this) {
    if (auto* create = dynamic_cast<const SqlCommandCreateTable*>(cmd.get())) return *create;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Type and default-value maps.

namespace {

// One row of the type table: a value type and its column type per dialect.
struct TypeRow {
  TypeInfo type;
  std::string_view mssql;
  std::string_view mysql;
  std::string_view postgres;
};

const std::vector<TypeRow>& typeRows() {
  static const std::vector<TypeRow> rows = {
      {TypeOf<long long>(), "INT", "INT", "integer"},
      {TypeOf<std::int8_t>(), "TINYINT", "TINYINT", "smallint"},
      {TypeOf<std::int16_t>(), "SMALLINT", "SMALLINT", "smallint"},
      {TypeOf<std::int32_t>(), "INT", "INT", "integer"},
      {TypeOf<std::int64_t>(), "BIGINT", "BIGINT", "bigint"},
      {TypeOf<unsigned long long>(), "INT", "INT", "integer"},
      {TypeOf<std::uint8_t>(), "TINYINT", "TINYINT", "smallint"},
      {TypeOf<std::uint16_t>(), "SMALLINT", "SMALLINT", "integer"},
      {TypeOf<std::uint32_t>(), "INT", "INT", "bigint"},
      {TypeOf<std::uint64_t>(), "BIGINT", "BIGINT", "bigint"},
      {TypeOf<float>(), "FLOAT", "FLOAT", "real"},
      {TypeOf<double>(), "FLOAT", "DOUBLE", "double precision"},
      {TypeOf<std::string>(), "NVARCHAR(MAX)", "TEXT", "citext"},
      {TypeOf<bool>(), "BIT", "BOOL", "boolean"},
      {TypeOf<TimePoint>(), "DATETIME", "DATETIME", "timestamp"},
      {TypeOf<Decimal>(), "DECIMAL(10,2)", "DECIMAL(10,2)", "numeric"},
      {TypeOf<Uuid>(), "UNIQUEIDENTIFIER", "VARCHAR(36)", "uuid"},
  };
  return rows;
}

TypeMap buildTypeMap(std::string_view TypeRow::*column) {
  TypeMap map;
  for (const auto& row : typeRows()) map.emplace(row.type, std::string(row.*column));
  return map;
}

}  // namespace

const TypeMap& mapValueTypeToMssqlSqlType() {
  static const TypeMap map = buildTypeMap(&TypeRow::mssql);
  return map;
}

const TypeMap& mapValueTypeToMySqlType() {
  static const TypeMap map = buildTypeMap(&TypeRow::mysql);
  return map;
}

const TypeMap& mapValueTypeToPostgresType() {
  static const TypeMap map = buildTypeMap(&TypeRow::postgres);
  return map;
}

std::string_view lookupType(const TypeMap& map, TypeInfo type) {
  auto it = map.find(type);
  return it == map.end() ? std::string_view{} : std::string_view(it->second);
}

const DefaultValueMap& mapDefaultValueFuncMssqlMysql() {
  static const DefaultValueMap map = {
      {"now()", "GETDATE()"}, {"uuid()", "NEWID()"}, {"auto", "IDENTITY(1,1)"}};
  return map;
}

const DefaultValueMap& mapDefaultValueFuncToMysql() {
  static const DefaultValueMap map = {
      {"now()", "NOW()"}, {"uuid()", "uuid()"}, {"auto", "AUTO_INCREMENT"}};
  return map;
}

const DefaultValueMap& mapDefaultValueFuncToPg() {
  static const DefaultValueMap map = {
      {"now()", "CURRENT_TIMESTAMP"}, {"uuid()", "uuid_generate_v4()"}, {"auto", "SERIAL"}};
  return map;
}

namespace {

// IExecutor::migrationKey: the database's name, a NUL, the record type.
std::string_view databaseOfKey(std::string_view key) {
  return key.substr(0, key.find('\0'));
}

}  // namespace

bool MigratedTables::Contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto db = byDatabase_.find(databaseOfKey(key));
  return db != byDatabase_.end() && db->second.find(key) != db->second.end();
}

void MigratedTables::Store(std::string_view key, bool migrated) {
  if (!migrated) return;  // only what was migrated is remembered
  std::unique_lock lock(mutex_);
  const std::string_view dbName = databaseOfKey(key);
  auto db = byDatabase_.find(dbName);
  if (db == byDatabase_.end()) db = byDatabase_.emplace(std::string(dbName), Keys()).first;
  db->second.emplace(key);
}

void MigratedTables::ForgetDatabase(std::string_view dbName) {
  std::unique_lock lock(mutex_);
  if (auto db = byDatabase_.find(dbName); db != byDatabase_.end()) byDatabase_.erase(db);
  shrinkToFit(byDatabase_);
}

void MigratedTables::Clear() {
  std::unique_lock lock(mutex_);
  byDatabase_.clear();
  shrinkToFit(byDatabase_);
}

std::size_t MigratedTables::Size() const {
  std::shared_lock lock(mutex_);
  std::size_t keys = 0;
  for (const auto& [db, tables] : byDatabase_) keys += tables.size();
  return keys;
}

bool MigratedTables::HasDatabase(std::string_view dbName) const {
  std::shared_lock lock(mutex_);
  return byDatabase_.find(dbName) != byDatabase_.end();
}

void MigrationMemory::ForgetDatabase(const std::string& dbName) {
  preparedDatabases.Erase(dbName);
  migratedTables.ForgetDatabase(dbName);
}

void MigrationMemory::Clear() {
  migratedTables.Clear();
  preparedDatabases.Clear();
}

MigrationMemory& unattachedMigrationMemory() {
  static MigrationMemory memory;
  return memory;
}

IExecutor::IExecutor(std::string serverKey, bool privateDatabases, MigrationMemory* memory)
    : serverKey_(std::move(serverKey)),
      memory_(memory ? memory : &unattachedMigrationMemory()),
      privateDatabases_(privateDatabases) {}

std::atomic<long long>& migrationStatementsSent() {
  static std::atomic<long long> sent{0};
  return sent;
}

const IExecutor* executorForDriver(std::string_view driver) {
  static const executorMssql mssql;
  static const executorMySql mysql;
  static const executorPostgres postgres;
  static const struct {
    std::string_view driver;
    const IExecutor* executor;
  } executors[] = {{"mssql", &mssql}, {"mysql", &mysql}, {"postgres", &postgres}};
  for (const auto& entry : executors) {
    if (entry.driver == driver) return entry.executor;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Tenant names.

namespace {

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool sameName(std::string_view a, std::string_view b, bool ignoreCase) {
  return ignoreCase ? ascii::equalsIgnoreCase(a, b) : a == b;
}

// `name` between double quotes for a message: a quote or backslash in it is
// escaped, and control characters are written as \xNN, so that a hostile
// name cannot end the quotes or forge a line of a log.
std::string quotedForMessage(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Error IExecutor::checkTenantName(const std::string& dbName) const {
  if (dbName.empty()) return Error();  // each executor says how it treats an empty name
  if (isWhiteSpace(dbName.front()) || isWhiteSpace(dbName.back())) {
    return Error("tenant name " + quotedForMessage(dbName) +
                 " begins or ends with white space, which the server may drop or ignore");
  }
  const ReservedNames reserved = reservedDatabases();
  if (!reserved.prefix.empty() && dbName.rfind(reserved.prefix, 0) == 0) {
    return Error("tenant name " + quotedForMessage(dbName) + " begins with " +
                 std::string(reserved.prefix) + ", which names the library's template databases");
  }
  for (std::string_view own : reserved.names) {
    if (sameName(dbName, own, reserved.ignoreCase)) {
      return Error("tenant name " + quotedForMessage(dbName) + " is the server's own database " +
                   std::string(own));
    }
  }
  return Error();
}

std::string IExecutor::migrationKey(const std::string& dbName, const EntityType& entity) {
  // The record type's identity, not its printed name: two record types
  // called Item in two files are different tables' worth of columns.
  char identity[2 + 2 * sizeof(void*) + 1];
  std::snprintf(identity, sizeof identity, "%p",
                static_cast<const void*>(entity.Type().Descriptor()));
  // A NUL cannot occur in a database name the server takes.
  std::string key = dbName;
  key += '\0';
  key += identity;
  return key;
}

namespace {

// The (table, column) pairs that migrating `entity` makes: the tables of its
// owned record types, then its own, each with every field (keys included),
// named as appendCommands names them.
void appendMigratedColumns(const EntityType& entity,
                           std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& owned : entity.RefEntities) {
    if (owned) appendMigratedColumns(*owned, out);
  }
  const std::string table(entity.Name());
  for (const auto& field : entity.EntityFields) out.emplace_back(table, field->Name());
}

}  // namespace

Result<TenantModel> IExecutor::tenantModel(const std::vector<EntityTypeRef>& entities) const {
  // The version line changes whenever what a migration leaves behind changes
  // in a way its command texts do not show.
  std::string texts = "zelk model 1\n";
  for (const auto& entity : entities) {
    auto [commands, err] = getSQlCreateTable(entity);
    if (err) return {{}, err};
    texts += "table ";
    texts += entity->TableName;
    texts += '\n';
    for (const auto& command : commands) {
      texts += command->String();
      texts += '\n';
    }
  }
  TenantModel model{entities, Sha256Hex(texts), {}};
  for (const auto& entity : entities) appendMigratedColumns(*entity, model.catalogue);
  return {std::move(model), Error()};
}

Error tenantNameCollision(const std::string& dbName, const std::string& existing) {
  return Error("tenant name " + quotedForMessage(dbName) + " collides with existing database " +
               quotedForMessage(existing));
}

Error mysqlFoldedNameError(const std::string& dbName, long long lowerCaseTableNames,
                           const std::vector<std::string>& sameFolded, const std::string& lowered) {
  if (lowerCaseTableNames == 0) return Error();
  for (const std::string& existing : sameFolded) {
    if (existing != dbName) return tenantNameCollision(dbName, existing);
  }
  if (lowerCaseTableNames == 1 && lowered != dbName) {
    return Error("tenant name " + quotedForMessage(dbName) +
                 " is not in lower case: this server (lower_case_table_names=1) would store it "
                 "as " +
                 quotedForMessage(lowered) + " and share it with that spelling");
  }
  return Error();
}

// ---------------------------------------------------------------------------
// Shared helpers of the dialect files.

namespace ddl {

std::string defaultExpression(const DefaultValueMap& functions, const std::string& token) {
  auto it = functions.find(token);
  if (it != functions.end()) return it->second;
  // A quote in the value is doubled: the literal must not end early.
  return "'" + doubled(token, '\'') + "'";
}

std::vector<std::string> fieldNames(const std::vector<EntityFieldRef>& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f->Name());
  return names;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string foreignKeyName(const std::string& fromTable, const std::vector<std::string>& from,
                           const std::string& toTable, const std::vector<std::string>& to) {
  // No separator between the last referencing column and the referenced
  // table: existing databases carry these names.
  return fromTable + "_" + join(from, "_") + toTable + "_" + join(to, "_") + "_fkey";
}

void reportOneLine(const std::string& sql, const Error& err) {
  std::string line;
  line.append(red).append("SQL: ").append(reset).append(sql);
  line.append(" ");
  line.append(red).append("Error: ").append(reset).append(err.Message());
  line.append("\n");
  writeOutput(line);
}

std::string doubled(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  return out;
}

}  // namespace ddl

// ---------------------------------------------------------------------------
// The shared flows.

namespace {

// The form of an add-column command that gives rows that exist the zero
// value, when the server refused the plain form because the table holds rows.
const std::string* zeroDefaultFormFor(const ISqlCommand& command, const Error& err,
                                      bool (*isNullInExistingRows)(const Error&)) {
  if (!isNullInExistingRows || !isNullInExistingRows(err)) return nullptr;
  auto* addColumn = dynamic_cast<const SqlCommandAddColumn*>(&command);
  if (!addColumn || addColumn->ZeroDefaultSql.empty()) return nullptr;
  return &addColumn->ZeroDefaultSql;
}

}  // namespace

Error IExecutor::keyColumnsError(const EntityType& entity) const {
  if (entity.GetPrimaryKey().empty()) {
    return Error(
        Format("table %s has no primary key: tag one of its fields \"pk\"", {entity.TableName}));
  }
  return Error();
}

Result<SqlCommandList> IExecutor::getSQlCreateTable(const EntityTypeRef& entity) const {
  SqlCommandList commands;
  if (Error err = appendCommands(entity, commands, nullptr, nullptr)) return {{}, err};
  return {std::move(commands), Error()};
}

std::string IExecutor::makeSqlCreateWholeTable(const SqlCommandCreateTable&,
                                               const SqlCommandList&) const {
  return {};
}

Error IExecutor::appendCommands(const EntityTypeRef& entity, SqlCommandList& commands,
                                const std::function<bool(const EntityType&)>& skipOwned,
                                std::vector<EntityTypeRef>* included) const {
  if (!entity) return Error("entityType is nil");
  if (Error err = keyColumnsError(*entity)) return err;

  for (const auto& owned : entity->RefEntities) {
    if (owned && skipOwned && skipOwned(*owned)) continue;
    if (Error err = appendCommands(owned, commands, skipOwned, included)) return err;
    if (included) included->push_back(owned);
  }

  const std::string table(entity->Name());
  auto create =
      std::make_shared<SqlCommandCreateTable>(makeSQlCreateTable(entity->GetPrimaryKey(), table));
  SqlCommandList parts;
  for (const auto& field : entity->EntityFields) {
    if (field->IsPrimaryKey) continue;
    parts.push_back(std::make_shared<SqlCommandAddColumn>(makeAlterTableAddColumn(table, *field)));
  }
  for (const auto& [name, fields] : entity->GetIndex()) {
    parts.push_back(std::make_shared<SqlCommandCreateIndex>(
        createSqlCreateIndexIfNotExists(table + "_" + name, table, fields)));
  }
  for (const auto& [name, fields] : entity->GetUniqueKey()) {
    parts.push_back(std::make_shared<SqlCommandCreateUnique>(
        createSqlCreateUniqueIndexIfNotExists(table + "_" + name, table, fields)));
  }
  create->WholeTableSql = makeSqlCreateWholeTable(*create, parts);
  if (!create->WholeTableSql.empty()) create->WholeTableCovers = parts.size();

  commands.push_back(std::move(create));
  commands.insert(commands.end(), parts.begin(), parts.end());
  for (auto& foreignKey : makeSqlCommandForeignKey(entity->GetForeignKeyRef())) {
    commands.push_back(std::move(foreignKey));
  }
  return Error();
}

CreateTableAction IExecutor::createTable(const std::string& dbName, EntityTypeRef entity) const {
  return createTableFor(dbName, {std::move(entity), Error()});
}

CreateTableAction IExecutor::createTable(const std::string& dbName,
                                         const EntityType& entity) const {
  return createTableFor(dbName, {std::make_shared<EntityType>(entity), Error()});
}

CreateTableAction IExecutor::createTable(const std::string& dbName, TypeInfo type) const {
  return createTableFor(dbName, CreateEntityType(type));
}

CreateTableAction IExecutor::createTable(const std::string& dbName, std::nullptr_t) const {
  return createTableFor(dbName, CreateEntityType(nullptr));
}

// What the createTable actions of one migration share.
struct MigrationRun {
  // The tables that its actions created new (empty).
  std::vector<std::string> createdTables;
  // What the database holds (see catalogueKeyOf), read by the first action
  // and kept up to date by every command that runs.
  bool catalogueRead = false;
  std::unordered_set<std::string> present;
};

namespace {

// Runs one migration command. Another session migrating the same database
// at once may hold locks this command needs while it waits for ones this
// session holds: the server ends the deadlock by refusing one of the two,
// which is then sent again.
Error execMigrationCommand(sql::DB& pool, const std::string& sql) {
  constexpr int kAttempts = 3;
  Error err;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ++migrationStatementsSent();
    err = pool.Exec(sql).err;
    if (err.Category() != ErrorCategory::SerializationFailure) break;
  }
  return err;
}

// The key of one catalogue object: its kind, its table and its name, the
// name folded where the server ignores its letter case.
std::string catalogueKey(char kind, std::string_view table, std::string_view name,
                         const CatalogueForm& form) {
  std::string key(1, kind);
  key += table;
  key += '\0';
  if (form.namesIgnoreCase) {
    key += ascii::toLower(name);
  } else {
    key += name;
  }
  return key;
}

// The key of the object that `command` makes; empty for a command of no
// known kind (always sent).
std::string catalogueKeyOf(const ISqlCommand& command, const CatalogueForm& form) {
  if (auto* c = dynamic_cast<const SqlCommandCreateTable*>(&command)) {
    return catalogueKey('T', c->TableName, "", form);
  }
  if (auto* c = dynamic_cast<const SqlCommandAddColumn*>(&command)) {
    return catalogueKey('C', c->TableName, c->ColName, form);
  }
  auto index = [&](const std::string& table, const std::string& name) {
    return catalogueKey('I', form.indexNamesPerTable ? std::string_view(table) : "", name, form);
  };
  if (auto* c = dynamic_cast<const SqlCommandCreateIndex*>(&command)) {
    return index(c->TableName, c->IndexName);
  }
  if (auto* c = dynamic_cast<const SqlCommandCreateUnique*>(&command)) {
    return index(c->TableName, c->IndexName);
  }
  if (auto* c = dynamic_cast<const SqlCommandForeignKey*>(&command)) {
    return catalogueKey('F', c->FromTable,
                        ddl::foreignKeyName(c->FromTable, c->FromFields, c->ToTable, c->ToFields),
                        form);
  }
  return {};
}

// Reads what the database holds into `run`, once per migration. A read
// that fails leaves nothing known: every command is sent, and the
// refusals of what exists are tolerated as ever.
void readCatalogueOnce(sql::DB& pool, const CatalogueForm& form, MigrationRun& run) {
  if (run.catalogueRead || form.sql.empty()) return;
  run.catalogueRead = true;
  ++migrationStatementsSent();
  auto [rows, err] = pool.Query(form.sql);
  if (err) return;
  std::unordered_set<std::string> present;
  std::string kind, table, name;
  while (rows.Next()) {
    if (rows.Scan(&kind, &table, &name) || kind.size() != 1) {
      (void)rows.Close();  // the read is given up
      return;
    }
    present.insert(catalogueKey(kind[0], table, name, form));
  }
  if (rows.Err() || rows.Close()) return;
  run.present = std::move(present);
}

// Runs a table's WholeTableSql when it has one; true when the server took it
// (the table was new), so that the commands it covers are not sent.
bool createdWhole(sql::DB& pool, const ISqlCommand& command, std::size_t& covers,
                  std::vector<std::string>& createdTables) {
  auto* create = dynamic_cast<const SqlCommandCreateTable*>(&command);
  if (!create || create->WholeTableSql.empty()) return false;
  // Any refusal (the table exists, most often) leaves the commands one by
  // one, which report what fails among them.
  if (execMigrationCommand(pool, create->WholeTableSql)) return false;
  covers = create->WholeTableCovers;
  createdTables.push_back(create->TableName);
  return true;
}

// Adds a foreign key to a table that this action created new, in the
// server's form that checks no rows (there are none); true when it did.
bool addedToNewTable(sql::DB& pool, const ISqlCommand& command,
                     const std::vector<std::string>& createdTables,
                     std::string (*foreignKeyOnNewTable)(const std::string&)) {
  if (!foreignKeyOnNewTable) return false;
  auto* foreignKey = dynamic_cast<const SqlCommandForeignKey*>(&command);
  if (!foreignKey) return false;
  if (std::find(createdTables.begin(), createdTables.end(), foreignKey->FromTable) ==
      createdTables.end()) {
    return false;
  }
  return !execMigrationCommand(pool, foreignKeyOnNewTable(foreignKey->Sql));
}

}  // namespace

CreateTableAction IExecutor::createTableFor(const std::string& dbName, Result<EntityTypeRef> entity,
                                            std::shared_ptr<MigrationRun> run) const {
  auto fail = [](Error err) { return [err](sql::DB) { return err; }; };
  if (entity.err) return fail(entity.err);
  if (!entity.value) return fail(Error("entityType is nil"));

  MigrationMemory& remembered = memory();
  std::string key = migrationKey(dbName, *entity.value);
  if (remembered.migratedTables.Contains(key)) return [](sql::DB) { return Error(); };

  // The tables of an owned type that is migrated already are left out: its
  // own createTable would send nothing either.
  SqlCommandList commands;
  std::vector<EntityTypeRef> owned;
  auto migrated = [&](const EntityType& e) {
    return remembered.migratedTables.Contains(migrationKey(dbName, e));
  };
  if (Error err = appendCommands(entity.value, commands, migrated, &owned)) return fail(err);
  // Once the action has run every command, the owned types it covered are
  // migrated as well.
  std::vector<std::string> keys{std::move(key)};
  for (const auto& e : owned) keys.push_back(migrationKey(dbName, *e));

  if (!run) run = std::make_shared<MigrationRun>();
  return [keys = std::move(keys), commands = std::move(commands), policy = failurePolicy(),
          form = catalogueForm(), run = std::move(run), &remembered](sql::DB pool) -> Error {
    if (!pool.valid()) return Error("please open db first");
    // Only what the catalogue lacks is sent. Another migrator may make an
    // object after the catalogue was read: its "already exists" is
    // tolerated as ever.
    readCatalogueOnce(pool, form, *run);
    auto made = [&](const ISqlCommand& command) {
      if (std::string key = catalogueKeyOf(command, form); !key.empty()) {
        run->present.insert(std::move(key));
      }
    };
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const ISqlCommand& command = *commands[i];
      if (std::string key = catalogueKeyOf(command, form);
          !key.empty() && run->present.count(key)) {
        continue;
      }
      std::size_t covered = 0;
      if (createdWhole(pool, command, covered, run->createdTables)) {
        for (std::size_t j = i; j <= i + covered && j < commands.size(); ++j) made(*commands[j]);
        i += covered;
        continue;
      }
      if (addedToNewTable(pool, command, run->createdTables, policy.foreignKeyOnNewTable)) {
        made(command);
        continue;
      }
      const std::string* sql = &command.String();
      Error err = execMigrationCommand(pool, *sql);
      if (err && !policy.isTolerated(err)) {
        if (const std::string* zeroForm =
                zeroDefaultFormFor(command, err, policy.isNullInExistingRows)) {
          sql = zeroForm;
          err = execMigrationCommand(pool, *sql);
        }
      }
      if (err && !policy.isTolerated(err)) {
        policy.report(*sql, err);
        return err;
      }
      made(command);
    }
    for (const std::string& key : keys) remembered.migratedTables.Store(key, true);
    return Error();
  };
}

CreateTableAction IExecutor::createTables(const std::string& dbName,
                                          const std::vector<EntityTypeRef>& entities) const {
  auto run = std::make_shared<MigrationRun>();
  std::vector<CreateTableAction> actions;
  actions.reserve(entities.size());
  for (const auto& entity : entities)
    actions.push_back(createTableFor(dbName, {entity, Error()}, run));
  return [actions = std::move(actions)](sql::DB pool) -> Error {
    for (const auto& action : actions) {
      if (Error err = action(pool)) return err;
    }
    return Error();
  };
}

}  // namespace zelk
