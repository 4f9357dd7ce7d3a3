// Migrations against real servers: PostgreSQL and MariaDB from
// scripts/dbservers.sh (ZELK_PG_*, ZELK_MYSQL_*), SQL Server when
// ZELK_MSSQL_URL names one. What the migration made is read back from each
// server's catalogue. Tests skip, saying why, when a server is not configured.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "demo/model.h"
#include "schema/ddl_text.h"
#include "schema/migration_caches.h"
#include "support/output_capture.h"
#include "support/test_servers.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace migratetest {

// A second entity type: defaults that need server functions (uuid-ossp on
// PostgreSQL), a non-key generated column, a length check.
struct Widget {
  long long Id = 0;
  zelk::Uuid Token;
  std::string Label;
  zelk::TimePoint Made;
  long long Seq = 0;
};
ZELK_RECORD(Widget, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Token, "df:uuid()"),
            ZELK_FIELD(Label, "nvarchar(20);df:none;idx"), ZELK_FIELD(Made, "df:now()"),
            ZELK_FIELD(Seq, "auto"))

// A column whose default the server refuses: the migration fails.
struct Broken {
  long long Id = 0;
  zelk::TimePoint When;
};
ZELK_RECORD(Broken, ZELK_FIELD(Id, "pk"), ZELK_FIELD(When, "df:not a time"))

// A foreign key between columns of different types: the server refuses it
// (MariaDB with 1005 too, but errno 150, which is not "already exists").
struct Part {
  long long Id = 0;
  long long OwnerCode = 0;
};
ZELK_RECORD(Part, ZELK_FIELD(Id, "pk"), ZELK_FIELD(OwnerCode))

struct Owner {
  std::string Code;
  std::vector<Part> Parts;
};
ZELK_RECORD(Owner, ZELK_FIELD(Code, "pk;varchar(10)"), ZELK_FIELD(Parts, "fk:OwnerCode"))

}  // namespace migratetest

namespace {

using zelk::sql::DB;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string percentEncoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Where one server is and how to reach a database on it.
struct Server {
  std::string driver;
  std::string serverDsn;
  std::function<std::string(const std::string&)> tenantDsn;
};

std::optional<Server> serverFor(std::string_view driver) {
  if (driver == "postgres") {
    std::string host = env("ZELK_PG_HOST");
    if (host.empty() || env("ZELK_PG_URL").empty()) return std::nullopt;
    std::string base = "postgres://" + percentEncoded(env("ZELK_PG_USER")) + ":" +
                       percentEncoded(env("ZELK_PG_PASSWORD")) + "@" + host + ":" +
                       env("ZELK_PG_PORT") + "/";
    return Server{"postgres", env("ZELK_PG_URL"), [base](const std::string& db) {
                    return base + percentEncoded(db) + "?sslmode=disable";
                  }};
  }
  if (driver == "mysql") {
    std::string host = env("ZELK_MYSQL_HOST");
    if (host.empty() || env("ZELK_MYSQL_DSN").empty()) return std::nullopt;
    std::string base = env("ZELK_MYSQL_USER") + ":" + env("ZELK_MYSQL_PASSWORD") + "@tcp(" + host +
                       ":" + env("ZELK_MYSQL_PORT") + ")/";
    return Server{"mysql", env("ZELK_MYSQL_DSN"), [base](const std::string& db) {
                    return base + db + "?multiStatements=true&parseTime=true";
                  }};
  }
  if (driver == "mssql") {
    std::string url = env("ZELK_MSSQL_URL");
    if (url.empty()) return std::nullopt;
    return Server{"mssql", url, [url](const std::string& db) {
                    return url + (url.find('?') == std::string::npos ? "?" : "&") +
                           "database=" + percentEncoded(db);
                  }};
  }
  return std::nullopt;
}

// A database name no other test run uses.
std::string freshName(std::string_view what) {
  static std::atomic<int> counter{0};
  return "zelk_schema_" + std::string(what) + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
}

// The rows of a catalogue query, each as its columns' text joined by " ".
std::vector<std::string> rowsOf(DB db, std::string_view sql, zelk::sql::ArgsView args = {}) {
  auto [rows, err] = db.Query(sql, args);
  EXPECT_FALSE(err) << err.Message() << "\n" << sql;
  std::vector<std::string> out;
  if (err) return out;
  while (rows.Next()) {
    std::string line;
    for (std::size_t i = 0; i < rows.ColumnCount(); ++i) {
      if (i > 0) line += " ";
      line += rows.At(i).ToString();
    }
    out.push_back(std::move(line));
  }
  EXPECT_FALSE(rows.Err()) << rows.Err().Message();
  return out;
}

std::set<std::string> setOf(const std::vector<std::string>& rows) {
  return {rows.begin(), rows.end()};
}

// ---------------------------------------------------------------------------
// Catalogue readers, one form per server.

// "Name type nullable" per column, in column order.
std::vector<std::string> columnsOf(DB db, const std::string& driver, const std::string& table) {
  if (driver == "postgres") {
    return rowsOf(db,
                  "SELECT column_name, udt_name, is_nullable FROM information_schema.columns "
                  "WHERE table_schema = 'public' AND table_name = $1 ORDER BY ordinal_position",
                  {table});
  }
  if (driver == "mysql") {
    return rowsOf(db,
                  "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE FROM information_schema.COLUMNS "
                  "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                  {table});
  }
  return rowsOf(db,
                "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE FROM INFORMATION_SCHEMA.COLUMNS "
                "WHERE TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                {table});
}

// "P|U|I name(col,col)" per index of the table.
std::set<std::string> indexesOf(DB db, const std::string& driver, const std::string& table) {
  if (driver == "postgres") {
    return setOf(rowsOf(
        db,
        "SELECT CASE WHEN ix.indisprimary THEN 'P' WHEN ix.indisunique THEN 'U' ELSE 'I' END "
        "|| ' ' || i.relname || '(' || string_agg(a.attname, ',' ORDER BY k.n) || ')' "
        "FROM pg_index ix JOIN pg_class t ON t.oid = ix.indrelid "
        "JOIN pg_class i ON i.oid = ix.indexrelid "
        "JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, n) ON true "
        "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
        "WHERE t.relname = $1 AND t.relnamespace = 'public'::regnamespace "
        "GROUP BY ix.indisprimary, ix.indisunique, i.relname",
        {table}));
  }
  if (driver == "mysql") {
    return setOf(rowsOf(
        db,
        "SELECT CONCAT(CASE WHEN INDEX_NAME = 'PRIMARY' THEN 'P' WHEN NON_UNIQUE = 0 THEN 'U' "
        "ELSE 'I' END, ' ', INDEX_NAME, '(', GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX), "
        "')') FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ? GROUP BY INDEX_NAME, NON_UNIQUE",
        {table}));
  }
  return setOf(rowsOf(
      db,
      "SELECT CASE WHEN i.is_primary_key = 1 THEN 'P' WHEN i.is_unique = 1 THEN 'U' ELSE 'I' "
      "END + ' ' + i.name + '(' + STRING_AGG(c.name, ',') WITHIN GROUP (ORDER BY ic.key_ordinal) "
      "+ ')' FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND "
      "ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id "
      "= ic.column_id WHERE i.object_id = OBJECT_ID(?) GROUP BY i.name, i.is_primary_key, "
      "i.is_unique",
      {table}));
}

// "Table Name Col -> RefTable.RefCol UpdateRule" per foreign key in the database.
std::set<std::string> foreignKeysOf(DB db, const std::string& driver) {
  if (driver == "postgres") {
    return setOf(rowsOf(
        db,
        "SELECT t.relname || ' ' || c.conname || ' ' || a.attname || ' -> ' || rt.relname || "
        "'.' || ra.attname || ' ' || CASE c.confupdtype WHEN 'c' THEN 'CASCADE' ELSE "
        "c.confupdtype::text END FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid "
        "JOIN pg_class rt ON rt.oid = c.confrelid "
        "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
        "JOIN pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = c.confkey[1] "
        "WHERE c.contype = 'f'"));
  }
  if (driver == "mysql") {
    return setOf(rowsOf(
        db,
        "SELECT CONCAT(k.TABLE_NAME, ' ', k.CONSTRAINT_NAME, ' ', k.COLUMN_NAME, ' -> ', "
        "k.REFERENCED_TABLE_NAME, '.', k.REFERENCED_COLUMN_NAME, ' ', r.UPDATE_RULE) "
        "FROM information_schema.KEY_COLUMN_USAGE k JOIN "
        "information_schema.REFERENTIAL_CONSTRAINTS r ON r.CONSTRAINT_SCHEMA = "
        "k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND r.TABLE_NAME = "
        "k.TABLE_NAME WHERE k.TABLE_SCHEMA = DATABASE() AND k.REFERENCED_TABLE_NAME IS NOT NULL"));
  }
  return setOf(rowsOf(
      db,
      "SELECT OBJECT_NAME(f.parent_object_id) + ' ' + f.name + ' ' + COL_NAME(fc.parent_object_id, "
      "fc.parent_column_id) + ' -> ' + OBJECT_NAME(f.referenced_object_id) + '.' + "
      "COL_NAME(fc.referenced_object_id, fc.referenced_column_id) + ' ' + "
      "f.update_referential_action_desc FROM sys.foreign_keys f JOIN sys.foreign_key_columns fc "
      "ON fc.constraint_object_id = f.object_id"));
}

std::set<std::string> databasesOf(DB server, const std::string& driver) {
  if (driver == "postgres") return setOf(rowsOf(server, "SELECT datname FROM pg_database"));
  if (driver == "mysql")
    return setOf(rowsOf(server, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA"));
  return setOf(rowsOf(server, "SELECT name FROM sys.databases"));
}

// ---------------------------------------------------------------------------

const std::vector<std::string> kDemoTables = {"Departments", "Employees", "Users", "WorkingDays"};

// A pool that cannot reach any server: an action that sends anything on it
// fails.
DB deadPool(const std::string& driver) {
  std::string dsn = driver == "postgres" ? "postgres://nobody:x@127.0.0.1:1/none?connect_timeout=2"
                    : driver == "mysql"  ? "nobody:x@tcp(127.0.0.1:1)/none?timeout=2s"
                                         : "sqlserver://nobody:x@127.0.0.1:1?database=none";
  auto [db, err] = DB::Open(driver, dsn);
  EXPECT_FALSE(err) << err.Message();
  return db;
}

class Migrate : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto server = serverFor(GetParam());
    if (!server) {
      // Under scripts/test.sh a missing PostgreSQL or MariaDB fails the test.
      if (GetParam() != "mssql") GTEST_SKIP() << zelk::testenv::kNoServer;
      GTEST_SKIP() << "no SQL Server configured: set ZELK_MSSQL_URL";
    }
    server_ = *server;
    auto [db, err] = DB::Open(server_.driver, server_.serverDsn);
    ASSERT_FALSE(err) << err.Message();
    serverPool_ = db;
  }

  void TearDown() override {
    for (auto& pool : tenantPools_) (void)pool.Close();  // done with it
    // Tear-down: a database left behind holds a unique name and no result.
    for (const auto& name : created_) {
      if (server_.driver == "postgres") {
        (void)serverPool_.Exec("DROP DATABASE IF EXISTS \"" + zelk::ddl::doubled(name, '"') +
                               "\" WITH (FORCE)");
      } else if (server_.driver == "mysql") {
        (void)serverPool_.Exec("DROP DATABASE IF EXISTS `" + zelk::ddl::doubled(name, '`') + "`");
      } else {
        (void)serverPool_.Exec("IF DB_ID(N'" + zelk::ddl::doubled(name, '\'') +
                               "') IS NOT NULL DROP "
                               "DATABASE [" +
                               zelk::ddl::doubled(name, ']') + "]");
      }
    }
    if (serverPool_.valid()) (void)serverPool_.Close();  // done with it
  }

  const std::string& driver() const { return server_.driver; }
  const zelk::IExecutor& executor() const { return *zelk::executorForDriver(driver()); }

  // The action borrows the pool it opens; TearDown closes it.
  zelk::OpenTenantPool opener(const std::string& name) {
    return [this, name] {
      auto opened = DB::Open(driver(), server_.tenantDsn(name));
      if (!opened.err) tenantPools_.push_back(opened.value);
      return opened;
    };
  }

  // Runs createDb for `name` and opens a pool on the new database.
  DB createDatabase(const std::string& name) {
    created_.push_back(name);
    zelk::Error err = executor().createDb(name)(serverPool_, opener(name));
    EXPECT_FALSE(err) << err.Message();
    auto [pool, openErr] = DB::Open(driver(), server_.tenantDsn(name));
    EXPECT_FALSE(openErr) << openErr.Message();
    tenantPools_.push_back(pool);
    return pool;
  }

  // Migrates the demo model; returns what it printed.
  std::string migrateDemoModel(const std::string& name, DB pool) {
    testing::internal::CaptureStdout();
    for (const auto& err : {executor().createTable(name, demo::Employees{})(pool),
                            executor().createTable(name, demo::Departments{})(pool),
                            executor().createTable(name, demo::Users{})(pool),
                            executor().createTable(name, demo::WorkingDays{})(pool)}) {
      EXPECT_FALSE(err) << err.Message();
    }
    return testing::internal::GetCapturedStdout();
  }

  // Everything a migration leaves in the catalogue, for before/after checks.
  std::vector<std::string> snapshot(DB pool) {
    std::vector<std::string> all;
    for (const auto& table : kDemoTables) {
      for (auto& c : columnsOf(pool, driver(), table)) all.push_back(table + " " + c);
      for (auto& i : indexesOf(pool, driver(), table)) all.push_back(table + " " + i);
    }
    for (auto& f : foreignKeysOf(pool, driver())) all.push_back(f);
    return all;
  }

  // Runs the demo model's migration again in a new process (fresh caches)
  // and returns what that process printed, or fails the test.
  std::string migrateInChildProcess(const std::string& name) {
    setenv("ZELK_SCHEMA_CHILD_DRIVER", driver().c_str(), 1);
    setenv("ZELK_SCHEMA_CHILD_DB", name.c_str(), 1);
    setenv("ZELK_SCHEMA_CHILD_DSN", server_.tenantDsn(name).c_str(), 1);
    std::string command =
        "/proc/" + std::to_string(getpid()) + "/exe --gtest_filter=ChildProcess.* 2>&1";
    std::string output;
    FILE* child = popen(command.c_str(), "r");
    EXPECT_NE(child, nullptr);
    if (!child) return output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, child)) output.append(buffer, n);
    int status = pclose(child);
    unsetenv("ZELK_SCHEMA_CHILD_DRIVER");
    unsetenv("ZELK_SCHEMA_CHILD_DB");
    unsetenv("ZELK_SCHEMA_CHILD_DSN");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("child migrated the demo model"), std::string::npos) << output;
    return output;
  }

  Server server_;
  DB serverPool_;
  std::vector<DB> tenantPools_;
  std::vector<std::string> created_;
};

INSTANTIATE_TEST_SUITE_P(Servers, Migrate, testing::Values("postgres", "mysql", "mssql"),
                         [](const auto& info) { return info.param; });

TEST_P(Migrate, DemoModelMakesTheTablesAndRepeatsHarmlessly) {
  const std::string name = freshName("demo");
  DB pool = createDatabase(name);
  EXPECT_EQ(migrateDemoModel(name, pool), "");

  if (driver() == "postgres") {
    EXPECT_EQ(
        columnsOf(pool, driver(), "Employees"),
        (std::vector<std::string>{
            "EmployeeId int4 NO", "Code citext NO", "Title citext NO", "BasicSalary float4 NO",
            "DepartmentId int4 YES", "UserId citext YES", "CreatedOn timestamp NO",
            "CreatedBy citext NO", "UpdatedOn timestamp YES", "UpdatedBy citext YES",
            "Description citext YES", "FirstName citext NO", "LastName citext NO", "Gender bool NO",
            "BirthDate timestamp NO", "Address citext NO", "Phone citext NO", "Email citext NO"}));
    EXPECT_EQ(
        columnsOf(pool, driver(), "Users"),
        (std::vector<std::string>{"Id citext NO", "Username citext NO", "HashPassword citext NO"}));
    EXPECT_EQ(columnsOf(pool, driver(), "WorkingDays"),
              (std::vector<std::string>{"Id int4 NO", "Day citext NO", "StartTime timestamp NO",
                                        "EndTime timestamp NO", "EmployeeId int4 NO"}));
    auto checks = setOf(rowsOf(pool, "SELECT conname FROM pg_constraint WHERE contype = 'c'"));
    EXPECT_TRUE(checks.count("WorkingDays_Day_check_length"));
    EXPECT_TRUE(checks.count("Users_HashPassword_check_length"));
    EXPECT_FALSE(checks.count("Users_Id_check_length"));  // keys get no length check
  } else if (driver() == "mysql") {
    EXPECT_EQ(columnsOf(pool, driver(), "Employees"),
              (std::vector<std::string>{
                  "EmployeeId int(11) NO", "Code varchar(50) NO", "Title varchar(50) NO",
                  "BasicSalary float NO", "DepartmentId int(11) YES", "UserId varchar(36) YES",
                  "CreatedOn datetime NO", "CreatedBy varchar(50) NO", "UpdatedOn datetime YES",
                  "UpdatedBy varchar(50) YES", "Description text YES", "FirstName varchar(50) NO",
                  "LastName varchar(50) NO", "Gender tinyint(1) NO", "BirthDate datetime NO",
                  "Address varchar(200) NO", "Phone varchar(50) NO", "Email varchar(50) NO"}));
    EXPECT_EQ(columnsOf(pool, driver(), "Users"),
              (std::vector<std::string>{"Id varchar(36) NO", "Username varchar(50) NO",
                                        "HashPassword varchar(400) NO"}));
  } else {
    EXPECT_EQ(columnsOf(pool, driver(), "Users"),
              (std::vector<std::string>{"Id nvarchar NO", "Username nvarchar NO",
                                        "HashPassword nvarchar NO"}));
  }

  // Indexes and unique constraints. MariaDB adds an index of its own for a
  // foreign key that has none, so only the expected ones are looked for.
  const std::string pk = driver() == "postgres" ? "Employees_pkey" : "PRIMARY";
  std::set<std::string> wanted = {"U Employees_Code_uk(Code)",
                                  "I Employees_CreatedOn_idx(CreatedOn)",
                                  "I Employees_CreatedBy_idx(CreatedBy)",
                                  "I Employees_UpdatedOn_idx(UpdatedOn)",
                                  "I Employees_UpdatedBy_idx(UpdatedBy)",
                                  "I Employees_FirstName_idx(FirstName)",
                                  "I Employees_LastName_idx(LastName)"};
  if (driver() != "mssql") wanted.insert("P " + pk + "(EmployeeId)");
  auto employees = indexesOf(pool, driver(), "Employees");
  for (const auto& index : wanted) EXPECT_TRUE(employees.count(index)) << index;
  if (driver() == "postgres") {
    EXPECT_EQ(employees, wanted);
  }

  auto users = indexesOf(pool, driver(), "Users");
  EXPECT_TRUE(users.count("U Users_Username_uk(Username)"));
  for (const auto& index : users) EXPECT_EQ(index.find("Users_Username_idx"), std::string::npos);

  const std::string cascade = "CASCADE";
  EXPECT_EQ(foreignKeysOf(pool, driver()),
            (std::set<std::string>{
                "WorkingDays WorkingDays_EmployeeIdEmployees_EmployeeId_fkey EmployeeId -> "
                "Employees.EmployeeId " +
                    cascade,
                "Employees Employees_DepartmentIdDepartments_Id_fkey DepartmentId -> "
                "Departments.Id " +
                    cascade,
                "Employees Employees_UserIdUsers_Id_fkey UserId -> Users.Id " + cascade}));

  // Again in this process: the actions send nothing (a pool that reaches no
  // server would fail them).
  EXPECT_EQ(migrateDemoModel(name, deadPool(driver())), "");

  // Again in a new process with fresh caches: the catalogue shows every
  // object made, nothing is reported and nothing changes.
  auto before = snapshot(pool);
  std::string output = migrateInChildProcess(name);
  EXPECT_EQ(output.find(std::string(zelk::ddl::red)), std::string::npos) << output;
  EXPECT_EQ(snapshot(pool), before);
}

// Not a test of its own: the new process of the repeat-migration test.
TEST(ChildProcess, MigratesTheDemoModelAgain) {
  std::string driver = env("ZELK_SCHEMA_CHILD_DRIVER");
  if (driver.empty()) GTEST_SKIP() << "runs only as the child of a repeat-migration test";
  auto [pool, err] = DB::Open(driver, env("ZELK_SCHEMA_CHILD_DSN"));
  ASSERT_FALSE(err) << err.Message();
  const zelk::IExecutor& ex = *zelk::executorForDriver(driver);
  std::string name = env("ZELK_SCHEMA_CHILD_DB");
  ASSERT_FALSE(ex.createTable(name, demo::Employees{})(pool));
  ASSERT_FALSE(ex.createTable(name, demo::Departments{})(pool));
  ASSERT_FALSE(ex.createTable(name, demo::Users{})(pool));
  ASSERT_FALSE(ex.createTable(name, demo::WorkingDays{})(pool));
  std::printf("child migrated the demo model\n");
  (void)pool.Close();  // done with it
}

// A migration reads the catalogue once and sends only what the database
// lacks: objects taken away behind the library's back (as a model one
// release later adds them) cost one statement each besides the read, and
// no command fails on an object that exists.
TEST_P(Migrate, AMigrationSendsOnlyWhatTheCatalogueLacks) {
  if (driver() == "mssql") GTEST_SKIP() << "SQL Server's commands test the catalogue themselves";
  const bool pg = driver() == "postgres";
  auto q = [pg](const std::string& n) { return pg ? "\"" + n + "\"" : "`" + n + "`"; };
  const std::string fk = "WorkingDays_EmployeeIdEmployees_EmployeeId_fkey";
  const std::string name = freshName("diff");
  DB pool = createDatabase(name);
  EXPECT_EQ(migrateDemoModel(name, pool), "");
  const auto before = snapshot(pool);
  const std::set<std::string> wanted(before.begin(), before.end());

  struct Case {
    const char* what;
    std::vector<std::string> dropped;
    long long statements;  // the catalogue read and one per missing object
  };
  const Case cases[] = {
      {"one column", {"ALTER TABLE " + q("Employees") + " DROP COLUMN " + q("Description")}, 2},
      {"an index and a foreign key",
       {pg ? "DROP INDEX " + q("Employees_FirstName_idx")
           : "ALTER TABLE " + q("Employees") + " DROP INDEX " + q("Employees_FirstName_idx"),
        "ALTER TABLE " + q("WorkingDays") + (pg ? " DROP CONSTRAINT " : " DROP FOREIGN KEY ") +
            q(fk)},
       3},
      {"nothing", {}, 1},
  };
  for (const Case& c : cases) {
    for (const std::string& sql : c.dropped) {
      zelk::Error err = pool.Exec(sql).err;
      ASSERT_FALSE(err) << sql << ": " << err.Message();
    }
    executor().memory().migratedTables.Clear();  // as in a new process
    const long long sentBefore = zelk::migrationStatementsSent();
    testing::internal::CaptureStdout();
    zelk::Error err = executor().createTable(name, demo::Employees{})(pool);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    ASSERT_FALSE(err) << c.what << ": " << err.Message();
    EXPECT_EQ(zelk::migrationStatementsSent() - sentBefore, c.statements) << c.what;
    const auto after = snapshot(pool);
    EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), wanted) << c.what;
  }
}

TEST_P(Migrate, OneEntityTypeIntoTwoDatabases) {
  const std::string first = freshName("w1");
  const std::string second = freshName("w2");
  for (const auto& name : {first, second}) {
    DB pool = createDatabase(name);
    testing::internal::CaptureStdout();
    zelk::Error err = executor().createTable(name, migratetest::Widget{})(pool);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(columnsOf(pool, driver(), "Widget").size(), 5u) << name;
    if (driver() == "postgres") {
      // The defaults work: uuid_generate_v4(), now, the sequence.
      ASSERT_FALSE(pool.Exec("INSERT INTO \"Widget\" DEFAULT VALUES").err);
      auto row = rowsOf(pool, "SELECT \"Seq\", \"Label\", length(\"Token\"::text) FROM \"Widget\"");
      EXPECT_EQ(row, (std::vector<std::string>{"1 none 36"}));
    }
    if (driver() == "mysql") {
      // "auto" on a non-key column is a plain column on MySQL: Seq needs a value.
      auto [result, insertErr] = pool.Exec("INSERT INTO `Widget` (`Seq`) VALUES (7)");
      ASSERT_FALSE(insertErr) << insertErr.Message();
      auto row = rowsOf(pool, "SELECT `Label`, LENGTH(`Token`) FROM `Widget`");
      EXPECT_EQ(row, (std::vector<std::string>{"none 36"}));
    }
  }
}

TEST_P(Migrate, CreateDbSecondTimeSendsNothing) {
  if (driver() == "mssql") GTEST_SKIP() << "the SQL Server executor sends its statement every time";
  const std::string name = freshName("db");
  created_.push_back(name);
  ASSERT_FALSE(executor().createDb(name)(serverPool_, opener(name)));
  EXPECT_TRUE(databasesOf(serverPool_, driver()).count(name));

  bool opened = false;
  zelk::OpenTenantPool watch = [&] {
    opened = true;
    return DB::Open(driver(), server_.tenantDsn(name));
  };
  EXPECT_FALSE(executor().createDb(name)(deadPool(driver()), watch));
  EXPECT_FALSE(opened);

  if (driver() == "mysql") {
    // MariaDB lacks utf8mb4_0900_ai_ci and gets its nearest collation.
    auto charset = rowsOf(serverPool_,
                          "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM "
                          "information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
                          {name});
    ASSERT_EQ(charset.size(), 1u);
    EXPECT_TRUE(charset[0] == "utf8mb4 utf8mb4_0900_ai_ci" ||
                charset[0] == "utf8mb4 utf8mb4_uca1400_ai_ci")
        << charset[0];
  }
  if (driver() == "postgres") {
    DB pool = createDatabase(name);
    EXPECT_EQ(setOf(rowsOf(pool, "SELECT extname FROM pg_extension WHERE extname <> 'plpgsql'")),
              (std::set<std::string>{"citext", "uuid-ossp"}));
  }
}

// The tenant database name is outside input. A name built to end the quoted
// identifier early and run a statement of its own creates exactly one
// database, of exactly that name.
TEST_P(Migrate, TenantNameIsKeptInsideItsQuotes) {
  const std::string marker = "zq" + std::to_string(getpid()) + "n";
  std::string name;
  if (driver() == "postgres") name = marker + "'`\"; CREATE DATABASE \"" + marker + "x";
  if (driver() == "mysql") name = marker + "'\"`; CREATE DATABASE `" + marker + "x";
  if (driver() == "mssql") name = marker + "'\"`]; CREATE DATABASE [" + marker + "x";
  created_.push_back(name);
  created_.push_back(marker + "x");

  ASSERT_FALSE(executor().createDb(name)(serverPool_, opener(name)));
  std::set<std::string> withMarker;
  for (const auto& db : databasesOf(serverPool_, driver())) {
    if (db.find(marker) != std::string::npos) withMarker.insert(db);
  }
  EXPECT_EQ(withMarker, std::set<std::string>{name});
}

// On MySQL a table that does not exist yet is created by one statement with
// its columns, indexes and unique constraints, instead of one ALTER TABLE
// each (every one a rebuild of the table). What it makes must be exactly what
// the commands one by one make.
TEST_P(Migrate, NewTableInOneStatementEqualsTheCommandsOneByOne) {
  if (driver() != "mysql") {
    GTEST_SKIP() << "only the MySQL executor creates a new table in one statement";
  }
  // The server's own statement counts, on a pool of one connection.
  auto ddlCounts = [](DB& pool) {
    auto rows = rowsOf(pool,
                       "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                       "VARIABLE_NAME IN ('COM_CREATE_TABLE', 'COM_ALTER_TABLE') ORDER BY "
                       "VARIABLE_NAME");
    EXPECT_EQ(rows.size(), 2u);
    return rows.size() == 2u ? std::make_pair(std::stoll(rows[0]), std::stoll(rows[1]))
                             : std::make_pair(0LL, 0LL);
  };

  const std::string whole = freshName("whole");
  DB wholePool = createDatabase(whole);
  wholePool.SetMaxOpenConns(1);
  auto [altersBefore, createsBefore] = ddlCounts(wholePool);
  EXPECT_EQ(migrateDemoModel(whole, wholePool), "");
  auto [altersAfter, createsAfter] = ddlCounts(wholePool);
  // Four tables, and one ALTER TABLE for each foreign key only.
  EXPECT_EQ(createsAfter - createsBefore, 4);
  EXPECT_EQ(altersAfter - altersBefore, 3);

  // The same model where every table exists already with its key alone:
  // the one-statement form is refused and the commands run one by one.
  const std::string oneByOne = freshName("onebyone");
  DB onePool = createDatabase(oneByOne);
  std::set<std::string> keyOnly;
  for (zelk::TypeInfo type : {zelk::TypeOf<demo::Departments>(), zelk::TypeOf<demo::Users>()}) {
    auto entity = zelk::CreateEntityType(type);
    ASSERT_FALSE(entity.err);
    auto commands = executor().getSQlCreateTable(entity.value);
    ASSERT_FALSE(commands.err);
    for (const auto& command : commands.value) {
      auto* create = dynamic_cast<const zelk::SqlCommandCreateTable*>(command.get());
      if (!create) continue;
      EXPECT_NE(create->WholeTableSql, "") << create->TableName;
      ASSERT_FALSE(onePool.Exec(create->Sql).err);
      keyOnly.insert(create->TableName);
    }
  }
  ASSERT_EQ(keyOnly, std::set<std::string>(kDemoTables.begin(), kDemoTables.end()));
  EXPECT_EQ(migrateDemoModel(oneByOne, onePool), "");

  EXPECT_EQ(snapshot(wholePool), snapshot(onePool));
  for (const auto& table : kDemoTables) {
    auto definition = [&](DB& pool) {
      auto rows = rowsOf(pool, "SHOW CREATE TABLE `" + table + "`");
      return rows.empty() ? std::string() : rows[0];
    };
    EXPECT_EQ(definition(wholePool), definition(onePool)) << table;
  }
}

TEST_P(Migrate, FailedCommandIsReportedAndTriedAgainNextTime) {
  if (driver() == "mssql") {
    GTEST_SKIP() << "SQL Server may accept a bad constant default until a row uses it";
  }
  const std::string name = freshName("broken");
  DB pool = createDatabase(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto commands =
        executor().getSQlCreateTable(zelk::CreateEntityType(migratetest::Broken{}).value);
    ASSERT_FALSE(commands.err);
    const std::string& failing = commands.value.at(1)->String();  // the column with the default

    testing::internal::CaptureStdout();
    zelk::Error err = executor().createTable(name, migratetest::Broken{})(pool);
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err) << "attempt " << attempt;
    const std::string r(zelk::ddl::red), z(zelk::ddl::reset);
    if (driver() == "postgres") {
      EXPECT_EQ(err.SqlState(), "22007");
      EXPECT_EQ(output,
                r + "Error: " + z + err.Message() + "\n" + r + "SQL: " + z + failing + "\n");
    } else {
      EXPECT_EQ(output, r + "SQL: " + z + failing + " " + r + "Error: " + z + err.Message() + "\n");
    }
  }
  // The table made by the first command stays.
  EXPECT_EQ(columnsOf(pool, driver(), "Broken").size(), 1u);
}

// An application that sets an output sink gets the failure report in it,
// word for word what standard output gets otherwise, and standard output
// gets nothing; with an empty sink the report is dropped and the error is
// still returned.
TEST_P(Migrate, FailedCommandReportGoesToTheOutputSink) {
  if (driver() == "mssql") {
    GTEST_SKIP() << "SQL Server may accept a bad constant default until a row uses it";
  }
  const std::string name = freshName("sink");
  DB pool = createDatabase(name);
  auto commands = executor().getSQlCreateTable(zelk::CreateEntityType(migratetest::Broken{}).value);
  ASSERT_FALSE(commands.err);
  const std::string failing = commands.value.at(1)->String();

  testing::internal::CaptureStdout();
  zelk::Error err;
  std::vector<std::string> calls;
  {
    zelk::testenv::OutputCapture capture;
    err = executor().createTable(name, migratetest::Broken{})(pool);
    calls = capture.calls();
  }
  zelk::Error silencedErr;
  {
    zelk::testenv::OutputSilenced silence;
    silencedErr = executor().createTable(name, migratetest::Broken{})(pool);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(err);
  const std::string r(zelk::ddl::red), z(zelk::ddl::reset);
  const std::string report =
      driver() == "postgres"
          ? r + "Error: " + z + err.Message() + "\n" + r + "SQL: " + z + failing + "\n"
          : r + "SQL: " + z + failing + " " + r + "Error: " + z + err.Message() + "\n";
  EXPECT_EQ(calls, std::vector<std::string>{report});
  ASSERT_TRUE(silencedErr);
  EXPECT_EQ(silencedErr.Message(), err.Message());
}

TEST_P(Migrate, RefusedForeignKeyIsNotTakenForADuplicate) {
  const std::string name = freshName("fk");
  DB pool = createDatabase(name);
  testing::internal::CaptureStdout();
  zelk::Error err = executor().createTable(name, migratetest::Owner{})(pool);
  std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(output.find("Owner_Code_fkey"), std::string::npos) << output;
  if (driver() == "mysql") {
    EXPECT_EQ(err.Number(), 1005);
    EXPECT_EQ(err.Message().find("errno: 121"), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(foreignKeysOf(pool, driver()).empty());
}

}  // namespace
