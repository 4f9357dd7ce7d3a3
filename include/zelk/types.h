// Schema migration: entity types become tables, columns, indexes, unique
// constraints and foreign keys on SQL Server, MySQL (and MariaDB) and
// PostgreSQL.
//
// An executor (`IExecutor`) turns an entity type into a list of DDL commands
// (`getSQlCreateTable`): the tables of the record types it owns first, then
// its own table with its key columns, one command per other column, its
// indexes, its unique constraints and the foreign keys from the owned tables
// to it. Every command can run again on a database where it was applied
// already: it either tests the catalogue first or fails with an "already
// exists" error that the executor skips.
//
// Executors do not talk to a server when asked: `createDb` and `createTable`
// return actions that the caller runs later.
//
//   zelk::executorPostgres ex;
//   auto [server, err] = zelk::sql::DB::Open("postgres", serverDsn);
//   auto openTenant = [&] { return zelk::sql::DB::Open("postgres", tenantDsn); };
//   if (auto e = ex.createDb("acme")(server, openTenant)) return e;
//   auto [tenant, err2] = zelk::sql::DB::Open("postgres", tenantDsn);
//   if (auto e = ex.createTable("acme", demo::Employees{})(tenant)) return e;
//
// A table is migrated at most once per database, record type and process; a
// failing command is reported on standard output and ends the action with the
// server's error.
//
// Executors hold the text and the error policy of each server's schema
// commands. The steps a tenant goes through (probe, create, migrate, store
// the fingerprint, remember) are the tenant layer's, which runs them with
// this text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelk/entity_type.h"
#include "zelk/error.h"
#include "zelk/reflect.h"
#include "zelk/sql/sql.h"

namespace zelk {

struct MigrationRun;
struct MigrationMemory;

// How a createTable action reads what the database holds, so that it
// sends only the commands whose objects are missing.
struct CatalogueForm {
  // One query on the tenant database giving a row (kind, table, name) for
  // every table ('T', name empty), column ('C'), index or unique
  // constraint ('I') and foreign key ('F') of its tables. Empty where the
  // dialect's commands test for existence themselves: every command is
  // sent.
  std::string_view sql;
  // Whether index names belong to their table (else to the whole schema:
  // the rows' table is then empty).
  bool indexNamesPerTable = false;
  // Whether the server compares column, index and constraint names
  // without regard to (ASCII) letter case. Table names are compared as
  // written: a table of another spelling leaves its commands sent.
  bool namesIgnoreCase = false;
};

// ---------------------------------------------------------------------------
// Commands.

// One schema command: its complete SQL text, sent to the server as one batch.
// Threads: read-only once built: shared.
class ISqlCommand {
 public:
  virtual ~ISqlCommand() = default;
  virtual const std::string& String() const = 0;
};

// The table with its primary-key columns only.
struct SqlCommandCreateTable final : ISqlCommand {
  SqlCommandCreateTable(std::string sql, std::string tableName)
      : Sql(std::move(sql)), TableName(std::move(tableName)) {}
  const std::string& String() const override { return Sql; }

  std::string Sql;
  std::string TableName;
  // Where the dialect has one: a single statement that creates the table new
  // with everything the WholeTableCovers commands after this one add to it
  // (columns, indexes, unique constraints), and fails when the table exists.
  // Tried first; when it fails, the commands run one by one as usual.
  std::string WholeTableSql;
  std::size_t WholeTableCovers = 0;
};

// One non-key column.
struct SqlCommandAddColumn final : ISqlCommand {
  SqlCommandAddColumn(std::string sql, std::string tableName, std::string colName,
                      std::string zeroDefaultSql = {})
      : Sql(std::move(sql)),
        TableName(std::move(tableName)),
        ColName(std::move(colName)),
        ZeroDefaultSql(std::move(zeroDefaultSql)) {}
  const std::string& String() const override { return Sql; }

  std::string Sql;
  std::string TableName;
  std::string ColName;
  // For a NOT NULL column without a default, on servers that refuse to add
  // one to a table holding rows: the same column, the rows getting the zero
  // value of its type, and no default left afterwards. Run instead of Sql
  // when the server refuses Sql for that reason; empty otherwise.
  std::string ZeroDefaultSql;
};

// One non-unique index; `Index` holds its columns in order.
struct SqlCommandCreateIndex final : ISqlCommand {
  SqlCommandCreateIndex(std::string sql, std::string tableName, std::string indexName,
                        std::vector<EntityFieldRef> index)
      : Sql(std::move(sql)),
        TableName(std::move(tableName)),
        IndexName(std::move(indexName)),
        Index(std::move(index)) {}
  const std::string& String() const override { return Sql; }

  std::string Sql;
  std::string TableName;
  std::string IndexName;
  std::vector<EntityFieldRef> Index;
};

// One unique constraint (a unique index on PostgreSQL).
struct SqlCommandCreateUnique final : ISqlCommand {
  SqlCommandCreateUnique(std::string sql, std::string tableName, std::string indexName,
                         std::vector<EntityFieldRef> index)
      : Sql(std::move(sql)),
        TableName(std::move(tableName)),
        IndexName(std::move(indexName)),
        Index(std::move(index)) {}
  const std::string& String() const override { return Sql; }

  std::string Sql;
  std::string TableName;
  std::string IndexName;
  std::vector<EntityFieldRef> Index;
};

// One foreign key: FromTable(FromFields) references ToTable(ToFields).
struct SqlCommandForeignKey final : ISqlCommand {
  SqlCommandForeignKey(std::string sql, std::string fromTable, std::vector<std::string> fromFields,
                       std::string toTable, std::vector<std::string> toFields)
      : Sql(std::move(sql)),
        FromTable(std::move(fromTable)),
        FromFields(std::move(fromFields)),
        ToTable(std::move(toTable)),
        ToFields(std::move(toFields)) {}
  const std::string& String() const override { return Sql; }

  std::string Sql;
  std::string FromTable;
  std::vector<std::string> FromFields;
  std::string ToTable;
  std::vector<std::string> ToFields;
};

using SqlCommandRef = std::shared_ptr<const ISqlCommand>;

// Commands in execution order.
// Threads: a plain list: one thread at a time while it is filled.
class SqlCommandList : public std::vector<SqlCommandRef> {
 public:
  using std::vector<SqlCommandRef>::vector;

  // A copy of the first create-table command, if there is one.
  std::optional<SqlCommandCreateTable> GetSqlCommandCreateTable() const;
};

// ---------------------------------------------------------------------------
// Actions.

// Creates or extends tables through an open pool on the tenant database.
// Returns "please open db first" for a pool handle that holds no pool.
using CreateTableAction = std::function<Error(sql::DB pool)>;

// A pool on the tenant database. A database-creation action that calls it
// borrows the pool: whoever made the function closes what it opened.
using OpenTenantPool = std::function<Result<sql::DB>()>;

// Creates the tenant database through a pool on the server (or on another
// database of it) when it does not exist.
using CreateDbAction = std::function<Error(sql::DB server, const OpenTenantPool& openTenant)>;

// ---------------------------------------------------------------------------
// Models and their fingerprints.

// The table in every tenant database that lists the fingerprints of the
// models migrated into it (one row each: "Fingerprint", "MigratedAt"). A
// hyphen cannot occur in a record type's name, so no application table can
// have this name.
inline constexpr std::string_view kModelFingerprintTable = "zelk-model-fingerprint";

// What a tenant database receives: the registered entity types, and the
// fingerprint (SHA-256, 64 hex digits) of every command that migrating them
// sends, so that a database holding it needs no migration.
struct TenantModel {
  std::vector<EntityTypeRef> entities;
  std::string fingerprint;
  // The (table, column) pairs that migrating the entity types makes, owned
  // record types included, spelled as the migration spells them: what a
  // database holding the fingerprint is known to hold without asking it.
  std::vector<std::pair<std::string, std::string>> catalogue;
};

// The login of one tenant (see Cfg::TenantLoginSecret): a name the server
// takes as it is, and a password that is never stored, logged or shown.
struct TenantLogin {
  std::string Name;
  std::string Password;
};

// ---------------------------------------------------------------------------
// The executor contract.

// Threads: every implementation keeps no state of its own: shared.
// Lifetime: held by the handles that use it.
class IExecutor {
 public:
  // `serverKey` names the server this executor migrates for (see
  // ServerKey). `memory` is what this process remembers of that server's
  // databases, shared by every executor of the server (the tenant layer
  // keeps one per server); null for an executor made without a server,
  // which shares one with every other such executor.
  // `privateDatabases`: every tenant has a login of its own (see
  // Cfg::TenantLoginSecret), so the databases this executor makes are closed to
  // every other login from the start.
  explicit IExecutor(std::string serverKey = {}, bool privateDatabases = false,
                     MigrationMemory* memory = nullptr);
  virtual ~IExecutor() = default;

  // "driver://host:port" of the server whose databases this executor
  // migrates; empty for the process-wide executors of executorForDriver.
  const std::string& ServerKey() const { return serverKey_; }

  // What this process remembers of the server's databases (see the
  // constructor).
  MigrationMemory& memory() const { return *memory_; }

  // Refuses, before anything is sent, a tenant database name with leading or
  // trailing white space and the names of the server's own databases
  // (compared as the server compares database names).
  Error checkTenantName(const std::string& dbName) const;

  // What the server cannot hold as a database name, refused before anything
  // is sent: by default what checkTenantName refuses.
  virtual Error databaseNameError(const std::string& dbName) const {
    return checkTenantName(dbName);
  }

  // The action that creates database `dbName` when it is missing. What
  // databaseNameError refuses, and a name that the server would fold onto
  // an existing database of another spelling, are refused before anything
  // is created.
  virtual CreateDbAction createDb(const std::string& dbName) const = 0;

  // The model of `entities` as this executor migrates it.
  Result<TenantModel> tenantModel(const std::vector<EntityTypeRef>& entities) const;

  // One statement giving one row: the current database's name as the
  // server spells it, the server's folding of database names (0 where it
  // has none), and the number of rows of kModelFingerprintTable holding
  // `fingerprint` (64 hex digits).
  virtual std::string probeTenantSql(std::string_view fingerprint) const = 0;
  // The statements, in order, that create kModelFingerprintTable when it is
  // missing and store `fingerprint` in it (once).
  virtual std::vector<std::string> storeFingerprintSql(std::string_view fingerprint) const = 0;

  // Whether `err`, of a schema command, means that what it makes exists
  // already (another migrator made it): the command is skipped.
  bool toleratesError(const Error& err) const { return failurePolicy().isTolerated(err); }

  // The longest login name, in bytes, that the server takes.
  virtual std::size_t maxLoginNameLength() const = 0;

  // The statement that drops database `dbName` when it exists. It is sent
  // through a pool on the server (not on that database), by the tenant
  // layer's drop, which first ends the other sessions on it where the
  // server would refuse or wait for them.
  virtual std::string dropDatabaseSql(const std::string& dbName) const = 0;
  // The statement that drops tenant login `loginName` (see
  // Cfg::TenantLoginSecret) when it exists, run after its database is dropped.
  // `host`: where a server keeps an account per host, the host of one
  // account of that name (the tenant layer asks for them); ignored
  // elsewhere.
  virtual std::string dropTenantLoginSql(const std::string& loginName,
                                         const std::string& host) const = 0;

  // One non-unique index `name` on `tableName` over `cols`, in order.
  virtual SqlCommandCreateIndex createSqlCreateIndexIfNotExists(
      const std::string& name, const std::string& tableName,
      const std::vector<EntityFieldRef>& cols) const = 0;

  // One unique constraint `name` on `tableName` over `cols`, in order.
  virtual SqlCommandCreateUnique createSqlCreateUniqueIndexIfNotExists(
      const std::string& name, const std::string& tableName,
      const std::vector<EntityFieldRef>& cols) const = 0;

  // The action that creates or extends the tables of `entity` in `dbName`.
  // `entity` is an entity type (shared: used as it is; a value: copied), a
  // type, or a value of a record type (or a reference or list of one), which
  // goes through CreateEntityType. Errors of resolving the entity type and of
  // building the commands come back from the action. Once an action for
  // the same database and record type has succeeded in this process, the
  // action does nothing.
  CreateTableAction createTable(const std::string& dbName, EntityTypeRef entity) const;
  CreateTableAction createTable(const std::string& dbName, const EntityType& entity) const;
  CreateTableAction createTable(const std::string& dbName, TypeInfo type) const;
  CreateTableAction createTable(const std::string& dbName, std::nullptr_t) const;
  template <class T>
  CreateTableAction createTable(const std::string& dbName, const T& /*value*/) const {
    return createTable(dbName, TypeOf<T>());
  }
  // createTable for each of `entities` in order, as one migration: the
  // tables one of them creates new stay new (empty) for the foreign keys
  // the next ones add, and the catalogue is read once for all of them.
  CreateTableAction createTables(const std::string& dbName,
                                 const std::vector<EntityTypeRef>& entities) const;

  // Every command for `entity` and the entity types it owns, in order.
  // Fails with "entityType is nil", and for key columns that this executor
  // cannot write (see keyColumnsError), before anything is built.
  virtual Result<SqlCommandList> getSQlCreateTable(const EntityTypeRef& entity) const;

  // One non-key column of `tableName`.
  virtual SqlCommandAddColumn makeAlterTableAddColumn(const std::string& tableName,
                                                      EntityField field) const = 0;

  // The table `tableName` with the key columns `keys`.
  virtual SqlCommandCreateTable makeSQlCreateTable(const std::vector<EntityFieldRef>& keys,
                                                   const std::string& tableName) const = 0;

  // One foreign-key command per relation, in order.
  virtual std::vector<std::shared_ptr<SqlCommandForeignKey>> makeSqlCommandForeignKey(
      const std::vector<std::shared_ptr<ForeignKeyInfo>>& refs) const = 0;

  // The dialect's quoted form of an identifier made of `parts`.
  virtual std::string quote(const std::vector<std::string_view>& parts) const = 0;

 protected:
  // How a createTable action treats a failed command. Plain functions, so
  // that an action does not refer to the executor that made it.
  struct FailurePolicy {
    // True for a server error that means "already exists": the action skips
    // the command and goes on.
    bool (*isTolerated)(const Error& err);
    // Writes the report of a failed command to standard output.
    void (*report)(const std::string& sql, const Error& err);
    // True for the refusal to add a NOT NULL column to a table that holds
    // rows: the command's ZeroDefaultSql runs instead. Null where the server
    // fills the zero value by itself.
    bool (*isNullInExistingRows)(const Error& err);
    // The form of a foreign-key command for a referencing table that this
    // action has just created new (empty): it need not check rows. Null
    // where the server has none; tried first, the plain form on a refusal.
    std::string (*foreignKeyOnNewTable)(const std::string& sql) = nullptr;
  };
  virtual FailurePolicy failurePolicy() const = 0;

  // How this executor's createTable actions read what the database holds.
  virtual CatalogueForm catalogueForm() const { return {}; }

  // The WholeTableSql of `create` (see SqlCommandCreateTable), given the
  // commands that follow it for the same table; empty text where the
  // dialect has no such form.
  virtual std::string makeSqlCreateWholeTable(const SqlCommandCreateTable& create,
                                              const SqlCommandList& parts) const;

  // An error for key columns that this executor cannot write, checked
  // before any command is built. All executors refuse an entity type
  // without key fields.
  virtual Error keyColumnsError(const EntityType& entity) const;

  // The databases that the server keeps for itself, and whether it compares
  // database names without regard to (ASCII) letter case.
  struct ReservedNames {
    std::vector<std::string_view> names;
    bool ignoreCase = false;
    std::string_view prefix{};  // names of the library's own databases begin so
  };
  virtual ReservedNames reservedDatabases() const = 0;

 public:
  // The key under which memory().migratedTables remembers `entity`'s
  // tables in database `dbName`.
  static std::string migrationKey(const std::string& dbName, const EntityType& entity);

 private:
  // `run`: what the actions of one migration share (the tables they made
  // new, what the database's catalogue holds); one of its own when null.
  CreateTableAction createTableFor(const std::string& dbName, Result<EntityTypeRef> entity,
                                   std::shared_ptr<MigrationRun> run = nullptr) const;
  // getSQlCreateTable, leaving out the commands of owned entity types for
  // which `skipOwned` is true; the owned types whose commands it holds are
  // added to `included`.
  Error appendCommands(const EntityTypeRef& entity, SqlCommandList& out,
                       const std::function<bool(const EntityType&)>& skipOwned,
                       std::vector<EntityTypeRef>* included) const;

  std::string serverKey_;
  MigrationMemory* memory_;

 protected:
  bool privateDatabases_ = false;

 public:
  // See the constructor.
  bool privateDatabases() const { return privateDatabases_; }
};

// The refusal of a tenant name that the server would take for the existing
// database `existing` of another spelling.
Error tenantNameCollision(const std::string& dbName, const std::string& existing);

// The MySQL rule for folded names. With lower_case_table_names = 0 the server
// keeps every spelling apart; otherwise a name is refused when a database
// that the server folds together with it exists under another spelling
// (`sameFolded`: the names of such databases, the name itself included when
// it exists), and with lower_case_table_names = 1 (names stored in lower case)
// also when it is not its own lower-case form `lowered`: the database it
// created would be shared with that spelling.
Error mysqlFoldedNameError(const std::string& dbName, long long lowerCaseTableNames,
                           const std::vector<std::string>& sameFolded, const std::string& lowered);

// ---------------------------------------------------------------------------
// The three executors. They have no members; any instance serves.

// SQL Server: every command tests the catalogue views before it changes
// anything, so no error is tolerated.
// Threads: shared, as every IExecutor.
class executorMssql final : public IExecutor {
 public:
  using IExecutor::IExecutor;
  std::string probeTenantSql(std::string_view fingerprint) const override;
  std::vector<std::string> storeFingerprintSql(std::string_view fingerprint) const override;
  std::size_t maxLoginNameLength() const override;
  std::string dropDatabaseSql(const std::string& dbName) const override;
  std::string dropTenantLoginSql(const std::string& loginName,
                                 const std::string& host) const override;
  // Sends the create-database statement every time it runs; nothing is cached.
  CreateDbAction createDb(const std::string& dbName) const override;
  SqlCommandCreateIndex createSqlCreateIndexIfNotExists(
      const std::string& name, const std::string& tableName,
      const std::vector<EntityFieldRef>& cols) const override;
  SqlCommandCreateUnique createSqlCreateUniqueIndexIfNotExists(
      const std::string& name, const std::string& tableName,
      const std::vector<EntityFieldRef>& cols) const override;
  SqlCommandAddColumn makeAlterTableAddColumn(const std::string& tableName,
                                              EntityField field) const override;
  SqlCommandCreateTable makeSQlCreateTable(const std::vector<EntityFieldRef>& keys,
                                           const std::string& tableName) const override;
  std::vector<std::shared_ptr<SqlCommandForeignKey>> makeSqlCommandForeignKey(
      const std::vector<std::shared_ptr<ForeignKeyInfo>>& refs) const override;
  // "[a][b]".
  std::string quote(const std::vector<std::string_view>& parts) const override;

 protected:
  // Refuses composite keys as well: each key column would carry its own
  // PRIMARY KEY clause.
  Error keyColumnsError(const EntityType& entity) const override;
  FailurePolicy failurePolicy() const override;
  // master, model, msdb, tempdb; the default collation ignores case.
  ReservedNames reservedDatabases() const override;
};

// MySQL 8 and MariaDB: tolerates duplicate column (1060), duplicate key name
// (1061), duplicate foreign-key name (1826, and MariaDB's 1005 with errno 121).
// Threads: shared, as every IExecutor.
class executorMySql final : public IExecutor {
 public:
  using IExecutor::IExecutor;
  std::string probeTenantSql(std::string_view fingerprint) const override;
  std::vector<std::string> storeFingerprintSql(std::string_view fingerprint) const override;
  std::size_t maxLoginNameLength() const override;
  std::string dropDatabaseSql(const std::string& dbName) const override;
  std::string dropTenantLoginSql(const std::string& loginName,
                                 const std::string& host) const override;
  // Creates the database with utf8mb4 and utf8mb4_0900_ai_ci (the nearest
  // collation the server has when it lacks that one); remembered in
  // memory().preparedDatabases once it has succeeded.
  CreateDbAction createDb(const std::string& dbName) const override;
  SqlCommandCreateIndex createSqlCreateIndexIfNotExists(
      const std::string& name, const std::string& tableName,
      const std::vector<EntityFieldRef>& cols) const override;
  SqlCommandCreateUnique createSqlCreateUniqueIndexIfNotExists(
      const std::string& name, const std::string& tableName,
      const std::vector<EntityFieldRef>& cols) const override;
  SqlCommandAddColumn makeAlterTableAddColumn(const std::string& tableName,
                                              EntityField field) const override;
  SqlCommandCreateTable makeSQlCreateTable(const std::vector<EntityFieldRef>& keys,
                                           const std::string& tableName) const override;
  std::vector<std::shared_ptr<SqlCommandForeignKey>> makeSqlCommandForeignKey(
      const std::vector<std::shared_ptr<ForeignKeyInfo>>& refs) const override;
  // "`a`,`b`".
  std::string quote(const std::vector<std::string_view>& parts) const override;

 protected:
  Error keyColumnsError(const EntityType& entity) const override;
  FailurePolicy failurePolicy() const override;
  CatalogueForm catalogueForm() const override;
  // mysql, information_schema, performance_schema, sys, in any letter case:
  // the server matches information_schema so, and the others so whenever
  // lower_case_table_names is not 0.
  ReservedNames reservedDatabases() const override;
  // CREATE TABLE with the key, every column, index and unique constraint:
  // each ALTER TABLE rebuilds the table on this server, one statement
  // instead of one per column saves most of a new tenant's time.
  std::string makeSqlCreateWholeTable(const SqlCommandCreateTable& create,
                                      const SqlCommandList& parts) const override;
};

// PostgreSQL: tolerates duplicate table (42P07), column (42701) and object
// (42710). Composite keys are written as one PRIMARY KEY clause.
// Threads: shared, as every IExecutor.
class executorPostgres final : public IExecutor {
 public:
  using IExecutor::IExecutor;
  std::string probeTenantSql(std::string_view fingerprint) const override;
  std::vector<std::string> storeFingerprintSql(std::string_view fingerprint) const override;
  // The executor of tenants that are schemas of one shared database: every
  // table, sequence and foreign key it writes is qualified by `schema`, and
  // the catalogue it reads and the fingerprint table it probes and writes
  // are that schema's. `serverKey` names the shared database (the caches
  // keep its schemas apart from databases of the same names). Databases are
  // not made by this executor: see createSchemaSql.
  executorPostgres(std::string serverKey, bool privateDatabases, MigrationMemory* memory,
                   std::string schema);
  // The schema of the constructor above; empty for a database's executor.
  const std::string& Schema() const { return schema_; }
  // The statement that creates this executor's schema when it is missing.
  std::string createSchemaSql() const;
  // One text that creates this executor's schema new, with every table of
  // `model` and its fingerprint: the server runs it as one transaction (one
  // round trip, one commit), and refuses it whole when the schema exists.
  Result<std::string> createSchemaWithModelSql(const TenantModel& model) const;
  // Refuses, before anything is sent, a schema name that cannot be a
  // tenant's: empty, longer than the server keeps (63 bytes), white space
  // at either end, the server's own (pg_*, information_schema, public,
  // which holds the extensions every tenant shares) and the library's own
  // (zelk-*).
  static Error checkSchemaName(const std::string& schema);
  std::size_t maxLoginNameLength() const override;
  std::string dropDatabaseSql(const std::string& dbName) const override;
  std::string dropTenantLoginSql(const std::string& loginName,
                                 const std::string& host) const override;
  // "dbName is empty", a name longer than the server keeps (63 bytes), and
  // what checkTenantName refuses.
  Error databaseNameError(const std::string& dbName) const override;
  // Creates the database when pg_database lacks it, then the citext and
  // uuid-ossp extensions in it; remembered in memory().preparedDatabases
  // once done.
  CreateDbAction createDb(const std::string& dbName) const override;
  SqlCommandCreateIndex createSqlCreateIndexIfNotExists(
      const std::string& name, const std::string& tableName,
      const std::vector<EntityFieldRef>& cols) const override;
  SqlCommandCreateUnique createSqlCreateUniqueIndexIfNotExists(
      const std::string& name, const std::string& tableName,
      const std::vector<EntityFieldRef>& cols) const override;
  SqlCommandAddColumn makeAlterTableAddColumn(const std::string& tableName,
                                              EntityField field) const override;
  SqlCommandCreateTable makeSQlCreateTable(const std::vector<EntityFieldRef>& keys,
                                           const std::string& tableName) const override;
  std::vector<std::shared_ptr<SqlCommandForeignKey>> makeSqlCommandForeignKey(
      const std::vector<std::shared_ptr<ForeignKeyInfo>>& refs) const override;
  // "\"a\".\"b\"", names unchanged.
  std::string quote(const std::vector<std::string_view>& parts) const override;

 protected:
  FailurePolicy failurePolicy() const override;
  CatalogueForm catalogueForm() const override;
  // template0, template1, postgres; names compare byte for byte. Also the
  // names of the template databases new tenants are copied from,
  // zelk-template-*.
  ReservedNames reservedDatabases() const override;

 private:
  // `name` as a relation of this executor's schema ("schema"."name"), or
  // alone when it has none.
  std::string relation(std::string_view name) const;
  std::string schema_;
  std::string catalogueSql_;
};

// The executor of a driver name ("mssql", "mysql", "postgres"); null for any
// other name. The executors are process-wide and stateless.
const IExecutor* executorForDriver(std::string_view driver);

// Migrate functions: run `createTable(dbName, entity)` of the dialect's
// executor on `pool` and return its result.
template <class Entity>
Error mssqlSqlMigrateEntity(sql::DB pool, const std::string& dbName, const Entity& entity) {
  return executorMssql().createTable(dbName, entity)(std::move(pool));
}
template <class Entity>
Error mySqlMigrateEntity(sql::DB pool, const std::string& dbName, const Entity& entity) {
  return executorMySql().createTable(dbName, entity)(std::move(pool));
}
template <class Entity>
Error postgresMigrateEntity(sql::DB pool, const std::string& dbName, const Entity& entity) {
  return executorPostgres().createTable(dbName, entity)(std::move(pool));
}

// ---------------------------------------------------------------------------
// Process-wide tables.

// Column type per value type; a type without an entry gives empty text.
using TypeMap = std::unordered_map<TypeInfo, std::string>;
const TypeMap& mapValueTypeToMssqlSqlType();
const TypeMap& mapValueTypeToMySqlType();
const TypeMap& mapValueTypeToPostgresType();

// Default-value token of a `db` tag ("now()", "uuid()", "auto") -> the SQL
// that replaces it; any other token is written as a quoted literal.
using DefaultValueMap = std::unordered_map<std::string, std::string>;
const DefaultValueMap& mapDefaultValueFuncMssqlMysql();  // SQL Server's, despite the name
const DefaultValueMap& mapDefaultValueFuncToMysql();
const DefaultValueMap& mapDefaultValueFuncToPg();

// The type map's entry for `type`; empty text when it has none.
std::string_view lookupType(const TypeMap& map, TypeInfo type);

}  // namespace zelk
