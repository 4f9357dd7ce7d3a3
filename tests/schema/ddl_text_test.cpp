// The DDL that each executor writes for the demo model and for small records
// that show the type maps, defaults and the refused key layouts. Texts are
// compared character for character; no server is needed.
#include "schema/ddl_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "demo/model.h"
#include "zelk/types.h"

namespace schematest {

// One field per column value type.
struct AllTypes {
  long long Id = 0;
  long long Int = 0;
  std::int8_t Int8 = 0;
  std::int16_t Int16 = 0;
  std::int32_t Int32 = 0;
  std::int64_t Int64 = 0;
  unsigned long long Uint = 0;
  std::uint8_t Uint8 = 0;
  std::uint16_t Uint16 = 0;
  std::uint32_t Uint32 = 0;
  std::uint64_t Uint64 = 0;
  float Float32 = 0;
  double Float64 = 0;
  std::string Text;
  bool Bool = false;
  zelk::TimePoint Time;
  zelk::Decimal Dec;
  zelk::Uuid Guid;
};
ZELK_RECORD(AllTypes, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Int), ZELK_FIELD(Int8), ZELK_FIELD(Int16),
            ZELK_FIELD(Int32), ZELK_FIELD(Int64), ZELK_FIELD(Uint), ZELK_FIELD(Uint8),
            ZELK_FIELD(Uint16), ZELK_FIELD(Uint32), ZELK_FIELD(Uint64), ZELK_FIELD(Float32),
            ZELK_FIELD(Float64), ZELK_FIELD(Text), ZELK_FIELD(Bool), ZELK_FIELD(Time),
            ZELK_FIELD(Dec), ZELK_FIELD(Guid))

// Defaults and a non-key "auto" column.
struct Defaults {
  long long Id = 0;
  zelk::Uuid Token;
  std::string Label;
  std::string Zero;
  long long Seq = 0;
};
ZELK_RECORD(Defaults, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Token, "df:uuid()"),
            ZELK_FIELD(Label, "df:abc"), ZELK_FIELD(Zero, "df:0"), ZELK_FIELD(Seq, "auto"))

struct TwoKeys {
  long long A = 0;
  std::string B;
  std::string Note;
};
ZELK_RECORD(TwoKeys, ZELK_FIELD(A, "pk"), ZELK_FIELD(B, "pk;varchar(20)"), ZELK_FIELD(Note))

struct NoKey {
  std::string Note;
};
ZELK_RECORD(NoKey, ZELK_FIELD(Note))

// A key declared as a reference still gets the value type's column type.
struct NullableKey {
  std::optional<long long> Id;
  std::optional<std::string> Code;
};
ZELK_RECORD(NullableKey, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Code))

struct NullableTextKey {
  std::optional<std::string> Id;
};
ZELK_RECORD(NullableTextKey, ZELK_FIELD(Id, "pk;varchar(36)"))

// Text tagged "bin" compares byte for byte; the tag means nothing on a
// number.
struct CaseSensitive {
  std::string Name;
  std::string Code;
  std::optional<std::string> Note;
  long long Count = 0;
};
ZELK_RECORD(CaseSensitive, ZELK_FIELD(Name, "pk;bin;size:40"), ZELK_FIELD(Code, "bin;size:8"),
            ZELK_FIELD(Note, "bin"), ZELK_FIELD(Count, "bin"))

// An owner whose owned type cannot be written: the whole list is refused.
struct OwnsKeyless {
  long long Id = 0;
  std::vector<NoKey> Notes;
};
ZELK_RECORD(OwnsKeyless, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Notes, "fk:Note"))

}  // namespace schematest

namespace {

using zelk::EntityTypeRef;
using zelk::IExecutor;
using zelk::SqlCommandList;

const std::string kTab8(8, '\t');
const std::string kTab9(9, '\t');
const std::string kTab10(10, '\t');

template <class T>
EntityTypeRef entityOf() {
  auto [entity, err] = zelk::CreateEntityType(zelk::TypeOf<T>());
  EXPECT_FALSE(err) << err.Message();
  return entity;
}

const IExecutor& executor(std::string_view dialect) {
  return *zelk::executorForDriver(dialect);
}

SqlCommandList commandsOf(std::string_view dialect, const EntityTypeRef& entity) {
  auto [commands, err] = executor(dialect).getSQlCreateTable(entity);
  EXPECT_FALSE(err) << err.Message();
  return commands;
}

// A name for each command that says what it makes: "table:T", "column:T.C",
// "index:NAME", "unique:NAME", "fk:NAME".
std::string describe(const zelk::ISqlCommand& command) {
  if (auto* c = dynamic_cast<const zelk::SqlCommandCreateTable*>(&command))
    return "table:" + c->TableName;
  if (auto* c = dynamic_cast<const zelk::SqlCommandAddColumn*>(&command))
    return "column:" + c->TableName + "." + c->ColName;
  if (auto* c = dynamic_cast<const zelk::SqlCommandCreateIndex*>(&command))
    return "index:" + c->IndexName;
  if (auto* c = dynamic_cast<const zelk::SqlCommandCreateUnique*>(&command))
    return "unique:" + c->IndexName;
  if (auto* c = dynamic_cast<const zelk::SqlCommandForeignKey*>(&command))
    return "fk:" + c->FromTable + "(" + zelk::ddl::join(c->FromFields, ",") + ")->" + c->ToTable +
           "(" + zelk::ddl::join(c->ToFields, ",") + ")";
  return "?";
}

std::map<std::string, std::string> textsByName(const SqlCommandList& commands) {
  std::map<std::string, std::string> out;
  for (const auto& c : commands) out.emplace(describe(*c), c->String());
  return out;
}

// ---------------------------------------------------------------------------
// The demo model's texts.

struct DemoText {
  const char* dialect;
  const char* entity;   // registered demo type whose command list holds the command
  const char* command;  // as `describe` names it
  std::string text;
};

std::vector<DemoText> demoTexts() {
  auto mssqlColumn = [](const std::string& table, const std::string& col,
                        const std::string& statement) {
    return "IF NOT EXISTS (SELECT 1 FROM sys.columns WHERE Name = N'" + col +
           "' AND Object_ID = Object_ID(N'" + table + "')) BEGIN \n" + statement + "\n END;";
  };
  auto mssqlTable = [](const std::string& table, const std::string& columns) {
    return "IF NOT EXISTS (SELECT * FROM sys.tables WHERE name = '" + table +
           "' AND type = 'U')\n" + kTab8 + "BEGIN\n" + kTab9 + "CREATE TABLE [" + table + "] (\n" +
           kTab10 + columns + "\n" + kTab10 + ");\n" + kTab8 + "END;";
  };
  return {
      // SQL Server.
      {"mssql", "WorkingDays", "table:WorkingDays",
       mssqlTable("WorkingDays", "[Id] INT IDENTITY(1,1)  PRIMARY KEY ")},
      {"mssql", "Users", "table:Users", mssqlTable("Users", "[Id] NVARCHAR(36) PRIMARY KEY ")},
      {"mssql", "WorkingDays", "column:WorkingDays.Day",
       mssqlColumn("WorkingDays", "Day",
                   "ALTER TABLE [WorkingDays] ADD [Day] NVARCHAR(50)  NOT NULL")},
      {"mssql", "Employees", "column:Employees.CreatedOn",
       mssqlColumn("Employees", "CreatedOn",
                   "ALTER TABLE [Employees] ADD [CreatedOn] DATETIME  NOT NULL DEFAULT GETDATE()")},
      {"mssql", "Employees", "column:Employees.UpdatedOn",
       mssqlColumn("Employees", "UpdatedOn", "ALTER TABLE [Employees] ADD [UpdatedOn] DATETIME ")},
      {"mssql", "Employees", "column:Employees.Gender",
       mssqlColumn("Employees", "Gender", "ALTER TABLE [Employees] ADD [Gender] BIT  NOT NULL")},
      {"mssql", "Employees", "column:Employees.BasicSalary",
       mssqlColumn("Employees", "BasicSalary",
                   "ALTER TABLE [Employees] ADD [BasicSalary] FLOAT  NOT NULL")},
      {"mssql", "Employees", "column:Employees.UserId",
       mssqlColumn("Employees", "UserId", "ALTER TABLE [Employees] ADD [UserId] NVARCHAR(36) ")},
      {"mssql", "Employees", "unique:Employees_Code_uk",
       "IF NOT EXISTS (SELECT 1 FROM sys.objects WHERE object_id = OBJECT_ID(N'Employees_Code_uk') "
       "AND parent_object_id = OBJECT_ID(N'Employees') AND type = 'UQ') \nBEGIN \n"
       "ALTER TABLE [Employees] ADD CONSTRAINT [Employees_Code_uk] UNIQUE ([Code])\n END;"},
      {"mssql", "Employees", "index:Employees_CreatedOn_idx",
       "IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'Employees_CreatedOn_idx' AND "
       "object_id = OBJECT_ID(N'Employees')) BEGIN \n"
       "CREATE INDEX [Employees_CreatedOn_idx] ON [Employees] ([CreatedOn])\n END;"},
      {"mssql", "Employees", "fk:WorkingDays(EmployeeId)->Employees(EmployeeId)",
       "IF NOT EXISTS (SELECT 1 FROM sys.foreign_keys WHERE name = "
       "N'WorkingDays_EmployeeIdEmployees_EmployeeId_fkey' AND parent_object_id = "
       "OBJECT_ID(N'WorkingDays')) BEGIN \n"
       "ALTER TABLE [WorkingDays] ADD CONSTRAINT [WorkingDays_EmployeeIdEmployees_EmployeeId_fkey] "
       "FOREIGN KEY ([EmployeeId]) REFERENCES [Employees]([EmployeeId])  ON UPDATE CASCADE\n END;"},

      // MySQL.
      {"mysql", "WorkingDays", "table:WorkingDays",
       "CREATE TABLE IF NOT EXISTS `WorkingDays` (`Id` INT AUTO_INCREMENT  PRIMARY KEY )"},
      {"mysql", "Users", "table:Users",
       "CREATE TABLE IF NOT EXISTS `Users` (`Id` NVARCHAR(36) PRIMARY KEY  COLLATE "
       "utf8mb3_general_ci)"},
      {"mysql", "WorkingDays", "column:WorkingDays.Day",
       "ALTER TABLE `WorkingDays` ADD COLUMN `Day` VARCHAR(50)  NOT NULL COLLATE "
       "utf8mb3_general_ci"},
      {"mysql", "Employees", "column:Employees.CreatedOn",
       "ALTER TABLE `Employees` ADD COLUMN `CreatedOn` DATETIME  NOT NULL DEFAULT NOW()"},
      {"mysql", "Employees", "column:Employees.Description",
       "ALTER TABLE `Employees` ADD COLUMN `Description` TEXT "},
      {"mysql", "Employees", "column:Employees.BasicSalary",
       "ALTER TABLE `Employees` ADD COLUMN `BasicSalary` FLOAT  NOT NULL"},
      {"mysql", "Employees", "column:Employees.Gender",
       "ALTER TABLE `Employees` ADD COLUMN `Gender` BOOL  NOT NULL"},
      {"mysql", "Employees", "index:Employees_CreatedOn_idx",
       "ALTER TABLE `Employees` ADD INDEX `Employees_CreatedOn_idx` (`CreatedOn`)"},
      {"mysql", "Employees", "unique:Employees_Code_uk",
       "ALTER TABLE `Employees` ADD CONSTRAINT `Employees_Code_uk` UNIQUE (`Code`)"},
      {"mysql", "Employees", "fk:WorkingDays(EmployeeId)->Employees(EmployeeId)",
       "ALTER TABLE `WorkingDays` ADD CONSTRAINT `WorkingDays_EmployeeIdEmployees_EmployeeId_fkey` "
       "FOREIGN KEY (`EmployeeId`) REFERENCES `Employees`(`EmployeeId`)  ON UPDATE CASCADE"},

      // PostgreSQL.
      {"postgres", "WorkingDays", "table:WorkingDays",
       "CREATE TABLE IF NOT EXISTS \"WorkingDays\"(\"Id\" SERIAL, PRIMARY KEY (\"Id\"))"},
      {"postgres", "Users", "table:Users",
       "CREATE TABLE IF NOT EXISTS \"Users\"(\"Id\" citext, PRIMARY KEY (\"Id\"))"},
      {"postgres", "WorkingDays", "column:WorkingDays.Day",
       "ALTER TABLE \"WorkingDays\" ADD COLUMN \"Day\" citext  NOT NULL;"
       "ALTER TABLE IF EXISTS \"WorkingDays\" ADD CONSTRAINT \"WorkingDays_Day_check_length\" "
       "CHECK (char_length(\"Day\") <= 50) NOT VALID;;"},
      {"postgres", "Employees", "column:Employees.CreatedOn",
       "ALTER TABLE \"Employees\" ADD COLUMN \"CreatedOn\" timestamp  NOT NULL DEFAULT "
       "CURRENT_TIMESTAMP"},
      {"postgres", "Employees", "column:Employees.UpdatedOn",
       "ALTER TABLE \"Employees\" ADD COLUMN \"UpdatedOn\" timestamp "},
      {"postgres", "Employees", "index:Employees_CreatedOn_idx",
       "CREATE INDEX IF NOT EXISTS \"Employees_CreatedOn_idx\" ON \"Employees\" (\"CreatedOn\")"},
      {"postgres", "Employees", "unique:Employees_Code_uk",
       "CREATE UNIQUE INDEX IF NOT EXISTS \"Employees_Code_uk\" ON \"Employees\" (\"Code\")"},
      {"postgres", "Employees", "fk:WorkingDays(EmployeeId)->Employees(EmployeeId)",
       "ALTER TABLE \"WorkingDays\" ADD CONSTRAINT "
       "\"WorkingDays_EmployeeIdEmployees_EmployeeId_fkey\" "
       "FOREIGN KEY (\"EmployeeId\") REFERENCES \"Employees\" (\"EmployeeId\") ON UPDATE CASCADE"},
  };
}

EntityTypeRef demoEntity(std::string_view name) {
  if (name == "Employees") return entityOf<demo::Employees>();
  if (name == "Departments") return entityOf<demo::Departments>();
  if (name == "Users") return entityOf<demo::Users>();
  if (name == "WorkingDays") return entityOf<demo::WorkingDays>();
  ADD_FAILURE() << "no demo type " << name;
  return nullptr;
}

TEST(DdlText, DemoModelTextsAreExact) {
  for (const auto& c : demoTexts()) {
    auto texts = textsByName(commandsOf(c.dialect, demoEntity(c.entity)));
    auto it = texts.find(c.command);
    ASSERT_NE(it, texts.end()) << c.dialect << " " << c.entity << " has no " << c.command;
    EXPECT_EQ(it->second, c.text) << c.dialect << " " << c.command;
  }
}

// Owned tables come first, then the owner's table, its columns in field
// order, its indexes and unique constraints (each group in any order) and
// the foreign keys from the owned tables. Username has no index of its own:
// it belongs to a unique constraint.
TEST(DdlText, UsersCommandOrder) {
  const std::vector<std::vector<std::string>> expected = {
      {"table:WorkingDays"},
      {"column:WorkingDays.Day"},
      {"column:WorkingDays.StartTime"},
      {"column:WorkingDays.EndTime"},
      {"column:WorkingDays.EmployeeId"},
      {"table:Employees"},
      {"column:Employees.Code"},
      {"column:Employees.Title"},
      {"column:Employees.BasicSalary"},
      {"column:Employees.DepartmentId"},
      {"column:Employees.UserId"},
      {"column:Employees.CreatedOn"},
      {"column:Employees.CreatedBy"},
      {"column:Employees.UpdatedOn"},
      {"column:Employees.UpdatedBy"},
      {"column:Employees.Description"},
      {"column:Employees.FirstName"},
      {"column:Employees.LastName"},
      {"column:Employees.Gender"},
      {"column:Employees.BirthDate"},
      {"column:Employees.Address"},
      {"column:Employees.Phone"},
      {"column:Employees.Email"},
      {"index:Employees_CreatedOn_idx", "index:Employees_CreatedBy_idx",
       "index:Employees_UpdatedOn_idx", "index:Employees_UpdatedBy_idx",
       "index:Employees_FirstName_idx", "index:Employees_LastName_idx"},
      {"unique:Employees_Code_uk"},
      {"fk:WorkingDays(EmployeeId)->Employees(EmployeeId)"},
      {"table:Users"},
      {"column:Users.Username"},
      {"column:Users.HashPassword"},
      {"unique:Users_Username_uk"},
      {"fk:Employees(UserId)->Users(Id)"},
  };
  for (std::string_view dialect : {"mssql", "mysql", "postgres"}) {
    SqlCommandList commands = commandsOf(dialect, entityOf<demo::Users>());
    std::vector<std::string> names;
    for (const auto& c : commands) names.push_back(describe(*c));

    std::size_t pos = 0;
    for (const auto& group : expected) {
      ASSERT_LE(pos + group.size(), names.size()) << dialect << ": list too short";
      std::multiset<std::string> got(names.begin() + pos, names.begin() + pos + group.size());
      EXPECT_EQ(got, std::multiset<std::string>(group.begin(), group.end()))
          << dialect << " at command " << pos;
      pos += group.size();
    }
    EXPECT_EQ(pos, names.size()) << dialect << ": extra commands";

    auto create = commands.GetSqlCommandCreateTable();
    ASSERT_TRUE(create.has_value());
    EXPECT_EQ(create->TableName, "WorkingDays");
  }
}

// A tag "fk(...)" on a plain column is kept as metadata only: Departments
// gets the foreign keys of its owned tables and nothing for ManagerId or
// ParentId.
TEST(DdlText, PlainForeignKeyTagsMakeNoConstraint) {
  for (std::string_view dialect : {"mssql", "mysql", "postgres"}) {
    std::vector<std::string> foreignKeys;
    for (const auto& c : commandsOf(dialect, entityOf<demo::Departments>())) {
      if (dynamic_cast<const zelk::SqlCommandForeignKey*>(c.get()))
        foreignKeys.push_back(describe(*c));
    }
    EXPECT_EQ(foreignKeys,
              (std::vector<std::string>{"fk:WorkingDays(EmployeeId)->Employees(EmployeeId)",
                                        "fk:Employees(DepartmentId)->Departments(Id)"}))
        << dialect;
  }
}

TEST(DdlText, EmptyListHasNoCreateTable) {
  EXPECT_FALSE(SqlCommandList().GetSqlCommandCreateTable().has_value());
}

// ---------------------------------------------------------------------------
// Type maps and defaults, through the column each one produces.

std::string columnType(std::string_view dialect, const std::string& col) {
  auto entity = entityOf<schematest::AllTypes>();
  auto command = executor(dialect).makeAlterTableAddColumn("T", *entity->GetFieldByName(col));
  // Every column of AllTypes is NOT NULL without default: the type sits
  // between the column name and "  NOT NULL".
  const std::string& sql = command.Sql;
  std::size_t end = sql.rfind("  NOT NULL");
  std::string name = dialect == "mssql"   ? "[" + col + "] "
                     : dialect == "mysql" ? "`" + col + "` "
                                          : "\"" + col + "\" ";
  std::size_t start = sql.find(name);
  EXPECT_NE(start, std::string::npos) << sql;
  EXPECT_NE(end, std::string::npos) << sql;
  if (start == std::string::npos || end == std::string::npos) return "?";
  start += name.size();
  return sql.substr(start, end - start);
}

TEST(DdlText, ColumnTypePerValueType) {
  struct Row {
    const char* field;
    const char* mssql;
    const char* mysql;
    const char* postgres;
  };
  const Row rows[] = {
      {"Int", "INT", "INT", "integer"},
      {"Int8", "TINYINT", "TINYINT", "smallint"},
      {"Int16", "SMALLINT", "SMALLINT", "smallint"},
      {"Int32", "INT", "INT", "integer"},
      {"Int64", "BIGINT", "BIGINT", "bigint"},
      {"Uint", "INT", "INT", "integer"},
      {"Uint8", "TINYINT", "TINYINT", "smallint"},
      {"Uint16", "SMALLINT", "SMALLINT", "integer"},
      {"Uint32", "INT", "INT", "bigint"},
      {"Uint64", "BIGINT", "BIGINT", "bigint"},
      {"Float32", "FLOAT", "FLOAT", "real"},
      {"Float64", "FLOAT", "DOUBLE", "double precision"},
      {"Text", "NVARCHAR(MAX)", "TEXT", "citext"},
      {"Bool", "BIT", "BOOL", "boolean"},
      {"Time", "DATETIME", "DATETIME", "timestamp"},
      {"Dec", "DECIMAL(10,2)", "DECIMAL(10,2)", "numeric"},
      {"Guid", "UNIQUEIDENTIFIER", "VARCHAR(36)", "uuid"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(columnType("mssql", row.field), row.mssql) << row.field;
    EXPECT_EQ(columnType("mysql", row.field), row.mysql) << row.field;
    EXPECT_EQ(columnType("postgres", row.field), row.postgres) << row.field;
  }
  EXPECT_EQ(zelk::mapValueTypeToMssqlSqlType().size(), 17u);
  EXPECT_EQ(zelk::mapValueTypeToMySqlType().size(), 17u);
  EXPECT_EQ(zelk::mapValueTypeToPostgresType().size(), 17u);
}

TEST(DdlText, DefaultsAndNonKeyAuto) {
  auto entity = entityOf<schematest::Defaults>();
  auto texts = [&](std::string_view dialect) { return textsByName(commandsOf(dialect, entity)); };
  auto mssql = texts("mssql");
  auto mysql = texts("mysql");
  auto postgres = texts("postgres");

  EXPECT_NE(mssql["column:Defaults.Token"].find(
                "ADD [Token] UNIQUEIDENTIFIER  NOT NULL DEFAULT NEWID()\n"),
            std::string::npos);
  EXPECT_NE(
      mssql["column:Defaults.Label"].find("ADD [Label] NVARCHAR(MAX)  NOT NULL DEFAULT 'abc'\n"),
      std::string::npos);
  // "auto" on a non-key column: a plain column, no identity, no default.
  EXPECT_NE(mssql["column:Defaults.Seq"].find("ADD [Seq] INT  NOT NULL\n"), std::string::npos);

  EXPECT_EQ(mysql["column:Defaults.Token"],
            "ALTER TABLE `Defaults` ADD COLUMN `Token` VARCHAR(36)  NOT NULL DEFAULT uuid()");
  EXPECT_EQ(mysql["column:Defaults.Zero"],
            "ALTER TABLE `Defaults` ADD COLUMN `Zero` TEXT  NOT NULL DEFAULT '0'");
  EXPECT_EQ(mysql["column:Defaults.Seq"], "ALTER TABLE `Defaults` ADD COLUMN `Seq` INT  NOT NULL");

  EXPECT_EQ(
      postgres["column:Defaults.Token"],
      "ALTER TABLE \"Defaults\" ADD COLUMN \"Token\" uuid  NOT NULL DEFAULT uuid_generate_v4()");
  EXPECT_EQ(postgres["column:Defaults.Label"],
            "ALTER TABLE \"Defaults\" ADD COLUMN \"Label\" citext  NOT NULL DEFAULT 'abc'");
  EXPECT_EQ(postgres["column:Defaults.Seq"],
            "CREATE SEQUENCE IF NOT EXISTS \"Defaults_Seq_seq\";"
            "ALTER TABLE \"Defaults\" ADD COLUMN \"Seq\" integer  NOT NULL DEFAULT "
            "nextval('\"Defaults_Seq_seq\"');"
            "ALTER SEQUENCE \"Defaults_Seq_seq\" OWNED BY \"Defaults\".\"Seq\";");
  // No indexes, no unique constraints, no owned types: table and columns only.
  for (const auto* t : {&mssql, &mysql, &postgres}) {
    EXPECT_EQ(t->size(), 5u);
    EXPECT_TRUE(t->count("table:Defaults"));
  }
}

// ---------------------------------------------------------------------------
// Key layouts.

TEST(DdlText, KeylessAndCompositeKeysAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* dialect;
    EntityTypeRef entity;
    std::string error;  // empty: accepted
  };
  const std::string noKey = "table NoKey has no primary key: tag one of its fields \"pk\"";
  const Case cases[] = {
      {"mssql", entityOf<schematest::NoKey>(), noKey},
      {"mysql", entityOf<schematest::NoKey>(), noKey},
      {"postgres", entityOf<schematest::NoKey>(), noKey},
      {"mysql", entityOf<schematest::OwnsKeyless>(), noKey},
      {"mssql", entityOf<schematest::TwoKeys>(),
       "table TwoKeys has a composite primary key (A, B), which the SQL Server executor does not "
       "support"},
      {"mysql", entityOf<schematest::TwoKeys>(),
       "table TwoKeys has a composite primary key (A, B), which the MySQL executor does not "
       "support"},
      {"postgres", entityOf<schematest::TwoKeys>(), ""},
  };
  for (const auto& c : cases) {
    auto [commands, err] = executor(c.dialect).getSQlCreateTable(c.entity);
    EXPECT_EQ(err.Message(), c.error) << c.dialect << " " << c.entity->TableName;
    if (!c.error.empty()) {
      EXPECT_TRUE(commands.empty());
      // The action fails with the same error without looking at the pool.
      EXPECT_EQ(executor(c.dialect).createTable("keys", c.entity)(zelk::sql::DB()).Message(),
                c.error);
    }
  }
  auto [commands, err] = executor("postgres").getSQlCreateTable(entityOf<schematest::TwoKeys>());
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front()->String(),
            "CREATE TABLE IF NOT EXISTS \"TwoKeys\"(\"A\" integer, \"B\" citext, PRIMARY KEY "
            "(\"A\", \"B\"))");
}

TEST(DdlText, BinaryTextComparesByteForByte) {
  struct Case {
    std::string_view dialect;
    std::vector<std::string> texts;  // the table, then Code, Note and Count
  };
  const Case cases[] = {
      {"postgres",
       {"CREATE TABLE IF NOT EXISTS \"CaseSensitive\"(\"Name\" text, PRIMARY KEY (\"Name\"))",
        "ALTER TABLE \"CaseSensitive\" ADD COLUMN \"Code\" text  NOT NULL;ALTER TABLE IF EXISTS "
        "\"CaseSensitive\" ADD CONSTRAINT \"CaseSensitive_Code_check_length\" CHECK "
        "(char_length(\"Code\") <= 8) NOT VALID;;",
        "ALTER TABLE \"CaseSensitive\" ADD COLUMN \"Note\" text ",
        "ALTER TABLE \"CaseSensitive\" ADD COLUMN \"Count\" integer  NOT NULL"}},
      {"mysql",
       {"CREATE TABLE IF NOT EXISTS `CaseSensitive` (`Name` VARCHAR(40) CHARACTER SET utf8mb4 "
        "COLLATE utf8mb4_bin PRIMARY KEY )",
        "ALTER TABLE `CaseSensitive` ADD COLUMN `Code` VARCHAR(8) CHARACTER SET utf8mb4 COLLATE "
        "utf8mb4_bin  NOT NULL",
        "ALTER TABLE `CaseSensitive` ADD COLUMN `Note` TEXT CHARACTER SET utf8mb4 COLLATE "
        "utf8mb4_bin ",
        "ALTER TABLE `CaseSensitive` ADD COLUMN `Count` INT  NOT NULL"}},
  };
  for (const Case& c : cases) {
    auto [commands, err] =
        executor(c.dialect).getSQlCreateTable(entityOf<schematest::CaseSensitive>());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(commands.size(), c.texts.size()) << c.dialect;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(commands[i]->String(), c.texts[i]) << c.dialect << " " << i;
    }
  }
  // SQL Server's text columns take a binary collation alike.
  auto [mssql, err] = executor("mssql").getSQlCreateTable(entityOf<schematest::CaseSensitive>());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(
      mssql[0]->String().find("[Name] NVARCHAR(40) COLLATE Latin1_General_100_BIN2 PRIMARY KEY"),
      std::string::npos);
  EXPECT_NE(
      mssql[1]->String().find("ADD [Code] NVARCHAR(8) COLLATE Latin1_General_100_BIN2  NOT NULL"),
      std::string::npos);
  EXPECT_NE(mssql[2]->String().find("ADD [Note] NVARCHAR(MAX) COLLATE Latin1_General_100_BIN2 "),
            std::string::npos);
  EXPECT_EQ(mssql[3]->String().find("COLLATE"), std::string::npos);
}

TEST(DdlText, KeyDeclaredAsReferenceGetsTheValueType) {
  auto key = entityOf<schematest::NullableKey>()->GetPrimaryKey();
  auto textKey = entityOf<schematest::NullableTextKey>()->GetPrimaryKey();
  EXPECT_NE(executor("mssql").makeSQlCreateTable(key, "K").Sql.find("[Id] INT PRIMARY KEY "),
            std::string::npos);
  EXPECT_NE(
      executor("mssql").makeSQlCreateTable(textKey, "K").Sql.find("[Id] NVARCHAR(36) PRIMARY KEY "),
      std::string::npos);
  EXPECT_EQ(executor("mysql").makeSQlCreateTable(key, "K").Sql,
            "CREATE TABLE IF NOT EXISTS `K` (`Id` INT PRIMARY KEY )");
  EXPECT_EQ(executor("mysql").makeSQlCreateTable(textKey, "K").Sql,
            "CREATE TABLE IF NOT EXISTS `K` (`Id` NVARCHAR(36) PRIMARY KEY  COLLATE "
            "utf8mb3_general_ci)");
  EXPECT_EQ(executor("postgres").makeSQlCreateTable(key, "K").Sql,
            "CREATE TABLE IF NOT EXISTS \"K\"(\"Id\" integer, PRIMARY KEY (\"Id\"))");
}

// ---------------------------------------------------------------------------
// The contract's other operations.

TEST(DdlText, QuoteAndNilEntity) {
  EXPECT_EQ(executor("mssql").quote({"a", "b"}), "[a][b]");
  EXPECT_EQ(executor("mysql").quote({"a", "b"}), "`a`,`b`");
  EXPECT_EQ(executor("postgres").quote({"a", "b"}), "\"a\".\"b\"");
  EXPECT_EQ(zelk::executorForDriver("oracle"), nullptr);

  for (std::string_view dialect : {"mssql", "mysql", "postgres"}) {
    EXPECT_EQ(executor(dialect).getSQlCreateTable(nullptr).err.Message(), "entityType is nil");
    EXPECT_EQ(executor(dialect).createTable("db", EntityTypeRef())(zelk::sql::DB()).Message(),
              "entityType is nil");
    EXPECT_EQ(executor(dialect).createTable("db", nullptr)(zelk::sql::DB()).Message(),
              "entity type must not be nil");
    EXPECT_EQ(executor(dialect).createTable("db", 42)(zelk::sql::DB()).Message(),
              "entity type must be a struct or a slice of struct, but got int32");
    EXPECT_EQ(executor(dialect).createTable("db", demo::WorkingDays{})(zelk::sql::DB()).Message(),
              "please open db first");
  }
}

TEST(DdlText, SqlServerFailureReportIsOneLine) {
  testing::internal::CaptureStdout();
  zelk::ddl::reportOneLine("SELECT 1", zelk::Error("boom"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[0;31mSQL: \x1b[0mSELECT 1 \x1b[0;31mError: \x1b[0mboom\n");
}

// The tenant database name is outside input: whatever it holds stays inside
// its quotes.
TEST(DdlText, CreateDatabaseKeepsTheNameQuoted) {
  const std::string name = "t\"'`];x";
  EXPECT_EQ(zelk::ddl::mssqlCreateDatabaseSql(name),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N't\"''`];x') "
            "CREATE DATABASE [t\"'`]];x]");
  EXPECT_EQ(zelk::ddl::mysqlCreateDatabaseSql(name, "utf8mb4_0900_ai_ci"),
            "CREATE DATABASE IF NOT EXISTS `t\"'``];x` CHARACTER SET utf8mb4 COLLATE "
            "utf8mb4_0900_ai_ci");
  EXPECT_EQ(zelk::ddl::postgresCreateDatabaseSql(name), "CREATE DATABASE  \"t\"\"'`];x\"");
  EXPECT_EQ(zelk::executorPostgres().createDb("")(zelk::sql::DB(), nullptr).Message(),
            "dbName is empty");
}

}  // namespace
