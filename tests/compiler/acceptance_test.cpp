// Every statement the compiler prints, the server accepts: realistic portable
// statements over the demo model, compiled for PostgreSQL and MariaDB
// against a database that the demo model's own migration (zelk-sql ddl)
// built, and prepared there (parsed and analysed by the server, never run).
// SQL Server has no server here: its texts are checked as text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "compile_helpers.h"
#include "support/program_run.h"
#include "support/scratch_db.h"

namespace {

using zelk::testing::compile;

struct Statement {
  const char* sql;
  const char* mssql;  // the SQL Server text, or "ERROR: ..." for a refusal
};

// Joins, GROUP BY / HAVING, subqueries in FROM and WHERE, WITH, UNION, INSERT ...
// SELECT, UPDATE and DELETE of joined tables, the common functions,
// row_number, pagination, and placeholders in every position a server can
// type them.
const std::vector<Statement>& statements() {
  static const std::vector<Statement> all = {
      {"SELECT * FROM Employees WHERE len(code) >= ?",
       "SELECT * FROM [Employees] WHERE LEN([Employees].[Code]) >= ?"},
      {"SELECT e.code, e.firstname, d.name, u.username FROM Employees e "
       "JOIN Departments d ON e.departmentid = d.id LEFT JOIN Users u ON u.id = e.userid "
       "WHERE d.code = ? AND e.basicsalary > ? ORDER BY e.code DESC",
       "SELECT [e].[Code], [e].[FirstName], [d].[Name], [u].[Username] FROM [Employees] AS [e] "
       "join [Departments] AS [d] ON [e].[DepartmentId] = [d].[Id] left join [Users] AS [u] ON "
       "[u].[Id] = [e].[UserId] WHERE [d].[Code] = ? AND [e].[BasicSalary] > ? ORDER BY "
       "[e].[Code] DESC"},
      {"SELECT d.name, count(*) AS n, sum(e.basicsalary) AS total, avg(e.basicsalary), "
       "min(e.birthdate), max(e.createdon) FROM Departments d JOIN Employees e ON "
       "e.departmentid = d.id GROUP BY d.name HAVING count(*) > ? ORDER BY n DESC",
       "SELECT [d].[Name], count(*) AS [n], sum([e].[BasicSalary]) AS [total], "
       "avg([e].[BasicSalary]), min([e].[BirthDate]), max([e].[CreatedOn]) FROM [Departments] "
       "AS [d] join [Employees] AS [e] ON [e].[DepartmentId] = [d].[Id] GROUP BY [d].[Name] "
       "HAVING count(*) > ? ORDER BY [n] DESC"},
      {"SELECT s.departmentid, s.n FROM (SELECT departmentid, count(*) AS n FROM Employees "
       "GROUP BY departmentid) s WHERE s.n > ?",
       "SELECT [s].[DepartmentId], [s].[n] FROM (SELECT [Employees].[DepartmentId], count(*) AS "
       "[n] FROM [Employees] GROUP BY [Employees].[DepartmentId]) AS [s] WHERE [s].[n] > ?"},
      {"SELECT code FROM Employees WHERE departmentid IN (SELECT id FROM Departments WHERE "
       "name = ?) AND basicsalary >= ?",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[DepartmentId] in (SELECT "
       "[Departments].[Id] FROM [Departments] WHERE [Departments].[Name] = ?) AND "
       "[Employees].[BasicSalary] >= ?"},
      {"SELECT d.name FROM Departments d WHERE d.id IN (SELECT e.departmentid FROM Employees e "
       "WHERE e.departmentid = d.id AND e.basicsalary > ?)",
       "SELECT [d].[Name] FROM [Departments] AS [d] WHERE [d].[Id] in (SELECT "
       "[e].[DepartmentId] FROM [Employees] AS [e] WHERE [e].[DepartmentId] = [d].[Id] AND "
       "[e].[BasicSalary] > ?)"},
      {"SELECT code FROM Employees WHERE title = ? UNION SELECT code FROM Departments WHERE "
       "name = ?",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[Title] = ? union SELECT "
       "[Departments].[Code] FROM [Departments] WHERE [Departments].[Name] = ?"},
      {"WITH paid AS (SELECT departmentid, sum(basicsalary) AS total FROM Employees GROUP BY "
       "departmentid) SELECT d.name, p.total FROM paid p JOIN Departments d ON d.id = "
       "p.departmentid WHERE p.total > ?",
       "WITH [paid] AS (SELECT [Employees].[DepartmentId], sum([Employees].[BasicSalary]) AS "
       "[total] FROM [Employees] GROUP BY [Employees].[DepartmentId]) SELECT [d].[Name], "
       "[p].[total] FROM [paid] AS [p] join [Departments] AS [d] ON [d].[Id] = "
       "[p].[DepartmentId] WHERE [p].[total] > ?"},
      {"SELECT username FROM Users UNION ALL SELECT code FROM Employees",
       "SELECT [Users].[Username] FROM [Users] union all SELECT [Employees].[Code] FROM "
       "[Employees]"},
      {"INSERT INTO Departments (code, name, createdon, createdby) VALUES (?, ?, now(), ?)",
       "INSERT INTO [Departments] ([Code], [Name], [CreatedOn], [CreatedBy]) VALUES (?, ?, "
       "CURRENT_TIMESTAMP, ?)"},
      {"INSERT INTO WorkingDays (day, starttime, endtime, employeeid) SELECT 'Monday', "
       "createdon, createdon, employeeid FROM Employees WHERE code = ?",
       "INSERT INTO [WorkingDays] ([Day], [StartTime], [EndTime], [EmployeeId]) SELECT "
       "'Monday', [Employees].[CreatedOn], [Employees].[CreatedOn], [Employees].[EmployeeId] "
       "FROM [Employees] WHERE [Employees].[Code] = ?"},
      {"INSERT INTO Users () VALUES ()", "INSERT INTO [Users] DEFAULT VALUES"},
      {"UPDATE Employees SET title = ?, basicsalary = basicsalary * 1.1 WHERE code = ?",
       "UPDATE [Employees] SET [Employees].[Title] = ?, [Employees].[BasicSalary] = "
       "[Employees].[BasicSalary] * 1.1 WHERE [Employees].[Code] = ?"},
      {"UPDATE Employees e SET e.title = ? WHERE e.code = ?",
       "UPDATE [e] SET [e].[Title] = ? FROM [Employees] AS [e] WHERE [e].[Code] = ?"},
      {"UPDATE Employees e JOIN Departments d ON e.departmentid = d.id SET e.title = ? "
       "WHERE d.code = ?",
       "UPDATE [e] SET [e].[Title] = ? FROM [Employees] AS [e] join [Departments] AS [d] ON "
       "[e].[DepartmentId] = [d].[Id] WHERE [d].[Code] = ?"},
      {"DELETE FROM WorkingDays WHERE employeeid = ?",
       "DELETE FROM [WorkingDays] WHERE [WorkingDays].[EmployeeId] = ?"},
      {"DELETE FROM WorkingDays w WHERE w.day = ?",
       "DELETE [w] FROM [WorkingDays] AS [w] WHERE [w].[Day] = ?"},
      {"DELETE w FROM WorkingDays w JOIN Employees e ON w.employeeid = e.employeeid WHERE "
       "e.code = ?",
       "DELETE [w] FROM [WorkingDays] AS [w] join [Employees] AS [e] ON [w].[EmployeeId] = "
       "[e].[EmployeeId] WHERE [e].[Code] = ?"},
      {"SELECT code FROM Employees WHERE userid <=> ?",
       "SELECT [Employees].[Code] FROM [Employees] WHERE EXISTS (SELECT [Employees].[UserId] "
       "INTERSECT SELECT ?)"},
      {"SELECT round(basicsalary, 2) AS salary, round(basicsalary) FROM Employees",
       "SELECT round([Employees].[BasicSalary], 2) AS [salary], round([Employees].[BasicSalary]) "
       "FROM [Employees]"},
      {"SELECT upper(firstname), lower(lastname), len(email), abs(basicsalary), "
       "coalesce(description, ''), year(birthdate), month(birthdate), day(birthdate), "
       "hour(createdon), now() FROM Employees WHERE gender = TRUE",
       "SELECT upper([Employees].[FirstName]), lower([Employees].[LastName]), "
       "LEN([Employees].[Email]), abs([Employees].[BasicSalary]), "
       "coalesce([Employees].[Description], ''), year([Employees].[BirthDate]), "
       "month([Employees].[BirthDate]), day([Employees].[BirthDate]), DATEPART(HOUR, "
       "[Employees].[CreatedOn]), CURRENT_TIMESTAMP FROM [Employees] WHERE "
       "[Employees].[Gender] = 1"},
      {"SELECT CASE WHEN basicsalary > ? THEN 'high' ELSE 'low' END AS band, code FROM "
       "Employees WHERE (basicsalary + 10) * 2 > ?",
       "SELECT CASE WHEN [Employees].[BasicSalary] > ? THEN 'high' ELSE 'low' END AS [band], "
       "[Employees].[Code] FROM [Employees] WHERE ([Employees].[BasicSalary] + 10) * 2 > ?"},
      {"SELECT ROW_NUMBER() AS rn, code FROM Employees ORDER BY code",
       "SELECT ROW_NUMBER() OVER (ORDER BY [Employees].[Code] ASC) AS [rn], [Employees].[Code] "
       "FROM [Employees]"},
      {"SELECT DISTINCT title FROM Employees ORDER BY title LIMIT 10",
       "SELECT DISTINCT [Employees].[Title] FROM [Employees] ORDER BY [Employees].[Title] ASC "
       "OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"},
      {"SELECT code FROM Employees WHERE departmentid = ? ORDER BY code LIMIT ?",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[DepartmentId] = ? ORDER "
       "BY [Employees].[Code] ASC OFFSET 0 ROWS FETCH NEXT ? ROWS ONLY"},
      {"SELECT code FROM Employees LIMIT ?, ?",
       "SELECT [Employees].[Code] FROM [Employees] ORDER BY (SELECT NULL) OFFSET ? ROWS FETCH "
       "NEXT ? ROWS ONLY"},
      {"SELECT code FROM Employees ORDER BY code LIMIT 20 OFFSET ?",
       "SELECT [Employees].[Code] FROM [Employees] ORDER BY [Employees].[Code] ASC OFFSET ? ROWS "
       "FETCH NEXT 20 ROWS ONLY"},
      // A prefix search; the placeholder's type comes from the text it joins.
      {"SELECT code FROM Employees WHERE lastname LIKE concat(?, '%')",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[LastName] like concat(?, "
       "'%')"},
      {"SELECT concat_ws(?, firstname, ?, lastname), concat(code, '-', departmentid, ?) FROM "
       "Employees WHERE year(birthdate) = year(?) AND hour(createdon) < hour(?)",
       "SELECT concat_ws(?, [Employees].[FirstName], ?, [Employees].[LastName]), "
       "concat([Employees].[Code], '-', [Employees].[DepartmentId], ?) FROM [Employees] WHERE "
       "year([Employees].[BirthDate]) = year(?) AND DATEPART(HOUR, [Employees].[CreatedOn]) < "
       "DATEPART(HOUR, ?)"},
      {"SELECT code FROM Employees WHERE departmentid IN (SELECT id FROM Departments LIMIT 5)",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[DepartmentId] in (SELECT "
       "[Departments].[Id] FROM [Departments] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 5 "
       "ROWS ONLY)"},
      {"SELECT code FROM Employees WHERE departmentid NOT IN (SELECT id FROM Departments WHERE "
       "id IN (SELECT departmentid FROM Employees ORDER BY code LIMIT ?) ORDER BY name LIMIT 2, 5)",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[DepartmentId] not in "
       "(SELECT [Departments].[Id] FROM [Departments] WHERE [Departments].[Id] in (SELECT "
       "[Employees].[DepartmentId] FROM [Employees] ORDER BY [Employees].[Code] ASC OFFSET 0 ROWS "
       "FETCH NEXT ? ROWS ONLY) ORDER BY [Departments].[Name] ASC OFFSET 2 ROWS FETCH NEXT 5 ROWS "
       "ONLY)"},
      {"SELECT departmentid, count(?), sum(?), avg(?) FROM Employees GROUP BY departmentid",
       "SELECT [Employees].[DepartmentId], count(?), sum(?), avg(?) FROM [Employees] GROUP BY "
       "[Employees].[DepartmentId]"},
      {"SELECT code FROM Employees ORDER BY code LIMIT ? OFFSET ?",
       "ERROR: not support LIMIT ? OFFSET ? on this server, whose clause takes the offset "
       "first: write LIMIT ?, ?"},
  };
  return all;
}

// The demo model's tables, made by the DDL its migration sends (zelk-sql
// ddl); a foreign key to a table not made yet is left out, which prepared
// statements do not need.
void migrateDemoModel(zelk::sql::DB& pool, const std::string& dialect) {
  // Text columns are citext on PostgreSQL, whose extension the tenant
  // database creation installs.
  if (dialect == "postgres") {
    ASSERT_FALSE(pool.Exec("CREATE EXTENSION IF NOT EXISTS citext").err);
  }
  for (const char* entity : {"Departments", "Users", "Employees", "WorkingDays"}) {
    auto run = zelk::testenv::RunZelkSql("ddl --dialect " + dialect + " --entity " + entity);
    ASSERT_EQ(run.status, 0) << run.out;
    for (const auto& command : nlohmann::json::parse(run.out)) {
      (void)pool.Exec(command.get<std::string>());
    }
  }
}

// Prepares `text` on one connection of `pool` (the server parses and
// analyses it, names and types included) and drops it again.
zelk::Error prepareOnServer(zelk::sql::DB& pool, const std::string& dialect,
                            const std::string& text) {
  auto [conn, err] = pool.AcquireConn();
  if (err) return err;
  zelk::Error result;
  if (dialect == "postgres") {
    result = conn.Exec("PREPARE zelk_acceptance AS " + text).err;
    if (!result) (void)conn.Exec("DEALLOCATE zelk_acceptance");
  } else {
    result = conn.Exec("SET @zelk_acceptance = ?", {text}).err;
    if (!result) result = conn.Exec("PREPARE zelk_acceptance FROM @zelk_acceptance").err;
    if (!result) (void)conn.Exec("DEALLOCATE PREPARE zelk_acceptance");
  }
  (void)conn.Close();  // the statement's result is what the caller asked for
  return result;
}

// The compiler of one of the servers that run here.
std::unique_ptr<zelk::ICompiler> serverCompiler(const std::string& dialect) {
  if (dialect == "postgres") return std::make_unique<zelk::CompilerPostgres>();
  return std::make_unique<zelk::CompilerMySql>();
}

class Acceptance : public ::testing::TestWithParam<std::string> {};

TEST_P(Acceptance, EveryCompiledStatementIsAcceptedByTheServer) {
  auto cfg = zelk::testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  ASSERT_TRUE(std::filesystem::exists(zelk::testenv::ZelkSqlTool()))
      << zelk::testenv::ZelkSqlTool();
  zelk::testenv::ScratchDb db(*cfg, /*create=*/true, "zca");
  ASSERT_FALSE(db.Err()) << db.Err().Message();
  zelk::sql::DB pool = db.Open();
  migrateDemoModel(pool, GetParam());
  std::unique_ptr<zelk::ICompiler> compiler = serverCompiler(GetParam());
  ASSERT_FALSE(compiler->LoadDbDictionary(db.Name(), pool));
  int accepted = 0;
  for (const Statement& s : statements()) {
    if (std::string(s.mssql).starts_with("ERROR: ")) continue;  // SQL Server's refusal only
    const std::string text = compile(*compiler, s.sql);
    ASSERT_FALSE(text.starts_with("ERROR: ") || text.starts_with("RAISE: ")) << s.sql << "\n"
                                                                             << text;
    zelk::Error err = prepareOnServer(pool, GetParam(), text);
    EXPECT_FALSE(err) << s.sql << "\n  compiled: " << text << "\n  server: " << err.Message();
    ++accepted;
  }
  EXPECT_GE(accepted, 25);
  (void)pool.Close();  // done with it
}

// Texts joined and dates read from placeholders mean on PostgreSQL what
// they mean on MariaDB: a NULL joined with CONCAT gives NULL, CONCAT_WS
// skips it.
TEST_P(Acceptance, JoinedTextsAndDatePartsOfPlaceholdersMeanTheSameOnBothServers) {
  auto cfg = zelk::testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb db(*cfg, /*create=*/true, "zcm");
  ASSERT_FALSE(db.Err()) << db.Err().Message();
  zelk::sql::DB pool = db.Open();
  std::unique_ptr<zelk::ICompiler> compiler = serverCompiler(GetParam());
  using zelk::sql::Value;
  const Value null;
  struct Case {
    const char* sql;
    std::vector<Value> args;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"SELECT concat(?, '%')", {Value("ab")}, "ab%"},
      {"SELECT concat(?, '%')", {null}, std::nullopt},
      {"SELECT concat('a', ?, 'c')", {null}, std::nullopt},
      {"SELECT concat(?, 'it''s', 7)", {Value("x")}, "xit's7"},
      {"SELECT concat_ws(?, 'a', ?, 'b')", {Value(","), null}, "a,b"},
      {"SELECT concat_ws(?, 'a', 'b')", {null}, std::nullopt},
      {"SELECT count(?)", {null}, "0"},
      {"SELECT mod(?, ?)", {Value(17), Value(5)}, "2"},
      {"SELECT year(?)", {Value("2021-03-04 05:06:07")}, "2021"},
      {"SELECT month(?)", {Value("2021-03-04")}, "3"},
      {"SELECT hour(?)", {Value("2021-03-04 05:06:07")}, "5"},
  };
  for (const Case& c : cases) {
    const std::string text = compile(*compiler, c.sql);
    std::optional<std::string> got = "unset";
    auto row = pool.QueryRow(text, c.args);
    zelk::Error err = row.Scan(&got);
    ASSERT_FALSE(err) << c.sql << "\n  compiled: " << text << "\n  " << err.Message();
    EXPECT_EQ(got, c.want) << c.sql << "\n  compiled: " << text;
  }
  (void)pool.Close();  // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, Acceptance, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// SQL Server: the same statements as text, over the demo model's catalogue.
TEST(AcceptanceText, SqlServerTexts) {
  auto ms = zelk::testing::withCatalogue<zelk::CompilerMssql>({
      {"Employees", "EmployeeId"},
      {"Employees", "Code"},
      {"Employees", "FirstName"},
      {"Employees", "LastName"},
      {"Employees", "Gender"},
      {"Employees", "BirthDate"},
      {"Employees", "Email"},
      {"Employees", "CreatedOn"},
      {"Employees", "Description"},
      {"Employees", "Title"},
      {"Employees", "BasicSalary"},
      {"Employees", "DepartmentId"},
      {"Employees", "UserId"},
      {"Departments", "Id"},
      {"Departments", "Code"},
      {"Departments", "Name"},
      {"Departments", "CreatedOn"},
      {"Departments", "CreatedBy"},
      {"Users", "Id"},
      {"Users", "Username"},
      {"WorkingDays", "Id"},
      {"WorkingDays", "Day"},
      {"WorkingDays", "StartTime"},
      {"WorkingDays", "EndTime"},
      {"WorkingDays", "EmployeeId"},
  });
  for (const Statement& s : statements()) EXPECT_EQ(compile(ms, s.sql), s.mssql) << s.sql;
}

}  // namespace
