// Portable statements compiled for the three dialects, table-driven.
//
// Each case gives the SQL Server, MySQL and PostgreSQL texts, in that order.
// "ERROR: " marks a returned error, "RAISE: " a raised failure.
#include <gtest/gtest.h>

#include <string>

#include "compile_helpers.h"

namespace zelk {
namespace {

using testing::compile;
using testing::withCatalogue;

struct Case {
  const char* sql;
  const char* mssql;
  const char* mysql;
  const char* postgres;
};

void expectCases(const std::vector<Case>& cases) {
  auto ms = withCatalogue<CompilerMssql>();
  auto my = withCatalogue<CompilerMySql>();
  auto pg = withCatalogue<CompilerPostgres>();
  for (const Case& c : cases) {
    EXPECT_EQ(compile(ms, c.sql), c.mssql) << "mssql: " << c.sql;
    EXPECT_EQ(compile(my, c.sql), c.mysql) << "mysql: " << c.sql;
    EXPECT_EQ(compile(pg, c.sql), c.postgres) << "postgres: " << c.sql;
  }
}

TEST(Statements, BenchmarkQueryAndTheStatementExamples) {
  expectCases({
      {"SELECT * FROM Employees WHERE len(code)>=?",
       "SELECT * FROM [Employees] WHERE LEN([Employees].[Code]) >= ?",
       "SELECT * FROM `Employees` WHERE LENGTH(`Employees`.`Code`) >= ?",
       "SELECT * FROM \"Employees\" WHERE LENGTH(\"Employees\".\"Code\") >= $1"},
      {"SELECT * FROM employees", "SELECT * FROM [Employees]", "SELECT * FROM `Employees`",
       "SELECT * FROM \"Employees\""},
      {"SELECT code FROM Employees WHERE name = ?",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[Name] = ?",
       "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`Name` = ?",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"Name\" = $1"},
      {"SELECT code FROM Employees WHERE code = ? GROUP BY code",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[Code] = ? GROUP BY "
       "[Employees].[Code]",
       "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`Code` = ? GROUP BY "
       "`Employees`.`Code`",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"Code\" = $1 GROUP "
       "BY \"Employees\".\"Code\""},
      {"SELECT 'x from y'", "SELECT 'x from y'", "SELECT 'x from y'", "SELECT 'x from y'"},
      {"UPDATE Employees SET name = ?", "UPDATE [Employees] SET [Employees].[Name] = ?",
       "UPDATE `Employees` SET `Employees`.`Name` = ?", "UPDATE \"Employees\" SET \"Name\" = $1"},
      {"UPDATE Employees SET name = ? WHERE code = ?",
       "UPDATE [Employees] SET [Employees].[Name] = ? WHERE [Employees].[Code] = ?",
       "UPDATE `Employees` SET `Employees`.`Name` = ? WHERE `Employees`.`Code` = ?",
       "UPDATE \"Employees\" SET \"Name\" = $1 WHERE \"Employees\".\"Code\" = $2"},
      {"DELETE FROM Employees WHERE code = ?",
       "DELETE FROM [Employees] WHERE [Employees].[Code] = ?",
       "DELETE FROM `Employees` WHERE `Employees`.`Code` = ?",
       "DELETE FROM \"Employees\" WHERE \"Employees\".\"Code\" = $1"},
      {"DELETE FROM Employees", "DELETE FROM [Employees]", "DELETE FROM `Employees`",
       "DELETE FROM \"Employees\""},
      {"INSERT INTO employees (code, name) VALUES (?, ?)",
       "INSERT INTO [Employees] ([Code], [Name]) VALUES (?, ?)",
       "INSERT INTO `Employees` (`Code`, `Name`) VALUES (?, ?)",
       "INSERT INTO \"Employees\" (\"Code\", \"Name\") VALUES ($1, $2)"},
      {"INSERT INTO employees (code) VALUES (?), (?)",
       "INSERT INTO [Employees] ([Code]) VALUES (?), (?)",
       "INSERT INTO `Employees` (`Code`) VALUES (?), (?)",
       "INSERT INTO \"Employees\" (\"Code\") VALUES ($1), ($2)"},
      // No column list, no parentheses: "()" with values is refused everywhere.
      {"INSERT INTO t VALUES (1)", "INSERT INTO [t] VALUES (1)", "INSERT INTO `t` VALUES (1)",
       "INSERT INTO \"t\" VALUES (1)"},
      // A row of defaults: DEFAULT VALUES where "() VALUES ()" is MySQL's alone.
      {"INSERT INTO t () VALUES ()", "INSERT INTO [t] DEFAULT VALUES",
       "INSERT INTO `t` () VALUES ()", "INSERT INTO \"t\" DEFAULT VALUES"},
      {"INSERT INTO t () VALUES (), ()",
       "ERROR: not support INSERT of several rows of default values on this server",
       "INSERT INTO `t` () VALUES (), ()",
       "ERROR: not support INSERT of several rows of default values on this server"},
      {"SELECT a FROM t1 UNION SELECT b FROM t2",
       "SELECT [t1].[a] FROM [t1] union SELECT [t2].[b] FROM [t2]",
       "SELECT `t1`.`a` FROM `t1` union SELECT `t2`.`b` FROM `t2`",
       "SELECT \"t1\".\"a\" FROM \"t1\" union SELECT \"t2\".\"b\" FROM \"t2\""},
      {"SELECT a FROM t1 UNION ALL SELECT b FROM t2",
       "SELECT [t1].[a] FROM [t1] union all SELECT [t2].[b] FROM [t2]",
       "SELECT `t1`.`a` FROM `t1` union all SELECT `t2`.`b` FROM `t2`",
       "SELECT \"t1\".\"a\" FROM \"t1\" union all SELECT \"t2\".\"b\" FROM \"t2\""},
      {"SELECT code FROM Employees ORDER BY code",
       "SELECT [Employees].[Code] FROM [Employees] ORDER BY [Employees].[Code] ASC",
       "SELECT `Employees`.`Code` FROM `Employees` ORDER BY `Employees`.`Code` ASC",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" ORDER BY \"Employees\".\"Code\" ASC"},
      {"SELECT code FROM Employees ORDER BY code DESC, name",
       "SELECT [Employees].[Code] FROM [Employees] ORDER BY [Employees].[Code] DESC, "
       "[Employees].[Name] ASC",
       "SELECT `Employees`.`Code` FROM `Employees` ORDER BY `Employees`.`Code` DESC, "
       "`Employees`.`Name` ASC",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" ORDER BY \"Employees\".\"Code\" DESC, "
       "\"Employees\".\"Name\" ASC"},
      {"  SELECT 'a  b'  ", "SELECT 'a  b'", "SELECT 'a  b'", "SELECT 'a  b'"},
  });
}

TEST(Statements, ExpressionExamples) {
  expectCases({
      {"SELECT code FROM employees", "SELECT [Employees].[Code] FROM [Employees]",
       "SELECT `Employees`.`Code` FROM `Employees`",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\""},
      {"SELECT Code AS c FROM Employees", "SELECT [Employees].[Code] AS [c] FROM [Employees]",
       "SELECT `Employees`.`Code` AS `c` FROM `Employees`",
       "SELECT \"Employees\".\"Code\" AS \"c\" FROM \"Employees\""},
      {"SELECT e.code, d.name FROM Employees e join Departments d ON e.deptid = d.id",
       "SELECT [e].[Code], [d].[Name] FROM [Employees] AS [e] join [Departments] AS [d] ON "
       "[e].[DeptId] = [d].[Id]",
       "SELECT `e`.`Code`, `d`.`Name` FROM `Employees` AS `e` join `Departments` AS `d` ON "
       "`e`.`DeptId` = `d`.`Id`",
       "SELECT \"e\".\"Code\", \"d\".\"Name\" FROM \"Employees\" AS \"e\" join \"Departments\" AS "
       "\"d\" ON \"e\".\"DeptId\" = \"d\".\"Id\""},
      // Aliases are case-sensitive: E is no alias here and stays as written.
      {"SELECT E.code FROM Employees e join Departments d ON e.deptid = d.id",
       "SELECT [E].[code] FROM [Employees] AS [e] join [Departments] AS [d] ON [e].[DeptId] = "
       "[d].[Id]",
       "SELECT `E`.`code` FROM `Employees` AS `e` join `Departments` AS `d` ON `e`.`DeptId` = "
       "`d`.`Id`",
       "SELECT \"E\".\"code\" FROM \"Employees\" AS \"e\" join \"Departments\" AS \"d\" ON "
       "\"e\".\"DeptId\" = \"d\".\"Id\""},
      {"SELECT count(*) FROM Employees", "SELECT count(*) FROM [Employees]",
       "SELECT count(*) FROM `Employees`", "SELECT count(*) FROM \"Employees\""},
      {"SELECT * FROM Employees WHERE deptid * 2 > ?",
       "SELECT * FROM [Employees] WHERE [Employees].[DeptId] * 2 > ?",
       "SELECT * FROM `Employees` WHERE `Employees`.`DeptId` * 2 > ?",
       "SELECT * FROM \"Employees\" WHERE \"Employees\".\"DeptId\" * 2 > $1"},
      {"SELECT * FROM Employees WHERE (deptid + 2) * 3 > ?",
       "SELECT * FROM [Employees] WHERE ([Employees].[DeptId] + 2) * 3 > ?",
       "SELECT * FROM `Employees` WHERE (`Employees`.`DeptId` + 2) * 3 > ?",
       "SELECT * FROM \"Employees\" WHERE (\"Employees\".\"DeptId\" + 2) * 3 > $1"},
      {"SELECT * FROM Employees WHERE code IN (SELECT name FROM Departments)",
       "SELECT * FROM [Employees] WHERE [Employees].[Code] in (SELECT [Departments].[Name] FROM "
       "[Departments])",
       "SELECT * FROM `Employees` WHERE `Employees`.`Code` in (SELECT `Departments`.`Name` FROM "
       "`Departments`)",
       "SELECT * FROM \"Employees\" WHERE \"Employees\".\"Code\" in (SELECT "
       "\"Departments\".\"Name\" FROM \"Departments\")"},
      {"SELECT * FROM Employees WHERE NOT code = ?",
       "SELECT * FROM [Employees] WHERE NOT [Employees].[Code] = ?",
       "SELECT * FROM `Employees` WHERE NOT `Employees`.`Code` = ?",
       "SELECT * FROM \"Employees\" WHERE NOT \"Employees\".\"Code\" = $1"},
      {"SELECT * FROM Employees WHERE code = ? AND name = ? OR deptid <> ?",
       "SELECT * FROM [Employees] WHERE [Employees].[Code] = ? AND [Employees].[Name] = ? OR "
       "[Employees].[DeptId] != ?",
       "SELECT * FROM `Employees` WHERE `Employees`.`Code` = ? AND `Employees`.`Name` = ? OR "
       "`Employees`.`DeptId` != ?",
       "SELECT * FROM \"Employees\" WHERE \"Employees\".\"Code\" = $1 AND \"Employees\".\"Name\" = "
       "$2 OR \"Employees\".\"DeptId\" != $3"},
      {"SELECT ROW_NUMBER() AS rn, code FROM Employees ORDER BY code",
       "SELECT ROW_NUMBER() OVER (ORDER BY [Employees].[Code] ASC) AS [rn], [Employees].[Code] "
       "FROM [Employees]",
       "SELECT ROW_NUMBER() OVER (ORDER BY `Employees`.`Code` ASC) AS `rn`, `Employees`.`Code` "
       "FROM `Employees`",
       "SELECT ROW_NUMBER() OVER (ORDER BY \"Employees\".\"Code\" ASC) AS \"rn\", "
       "\"Employees\".\"Code\" FROM \"Employees\""},
      {"SELECT CASE WHEN code = ? THEN 2 ELSE 3 END FROM Employees",
       "SELECT CASE WHEN [Employees].[Code] = ? THEN 2 ELSE 3 END FROM [Employees]",
       "SELECT CASE WHEN `Employees`.`Code` = ? THEN 2 ELSE 3 END FROM `Employees`",
       "SELECT CASE WHEN \"Employees\".\"Code\" = $1 THEN 2 ELSE 3 END FROM \"Employees\""},
      {"SELECT NULL", "SELECT NULL", "SELECT NULL", "SELECT NULL"},
      {"SELECT * FROM Foo WHERE x.y = 1", "SELECT * FROM [Foo] WHERE [x].[y] = 1",
       "SELECT * FROM `Foo` WHERE `x`.`y` = 1", "SELECT * FROM \"Foo\" WHERE \"x\".\"y\" = 1"},
  });
}

TEST(Statements, FunctionMaps) {
  expectCases({
      {"SELECT len(code), LEN(code), Len(code) FROM Employees",
       "SELECT LEN([Employees].[Code]), LEN([Employees].[Code]), LEN([Employees].[Code]) FROM "
       "[Employees]",
       "SELECT LENGTH(`Employees`.`Code`), LENGTH(`Employees`.`Code`), LENGTH(`Employees`.`Code`) "
       "FROM `Employees`",
       "SELECT LENGTH(\"Employees\".\"Code\"), LENGTH(\"Employees\".\"Code\"), "
       "LENGTH(\"Employees\".\"Code\") FROM \"Employees\""},
      {"SELECT now(), foo(1, 'a')", "SELECT CURRENT_TIMESTAMP, foo(1, 'a')",
       "SELECT CURRENT_TIMESTAMP, foo(1, 'a')", "SELECT NOW(), foo(1, 'a')"},
      {"SELECT year(createdon), Second(createdon, code) FROM Employees",
       "SELECT year([Employees].[CreatedOn]), DATEPART(SECOND, [Employees].[CreatedOn]) FROM "
       "[Employees]",
       "SELECT year(`Employees`.`CreatedOn`), Second(`Employees`.`CreatedOn`, `Employees`.`Code`) "
       "FROM `Employees`",
       "SELECT EXTRACT(YEAR FROM \"Employees\".\"CreatedOn\"), EXTRACT(SECOND FROM "
       "\"Employees\".\"CreatedOn\") FROM \"Employees\""},
      {"SELECT hour(createdon), minute(createdon), day(createdon), month(createdon) FROM Employees",
       "SELECT DATEPART(HOUR, [Employees].[CreatedOn]), DATEPART(MINUTE, [Employees].[CreatedOn]), "
       "day([Employees].[CreatedOn]), month([Employees].[CreatedOn]) FROM [Employees]",
       "SELECT hour(`Employees`.`CreatedOn`), minute(`Employees`.`CreatedOn`), "
       "day(`Employees`.`CreatedOn`), month(`Employees`.`CreatedOn`) FROM `Employees`",
       "SELECT EXTRACT(HOUR FROM \"Employees\".\"CreatedOn\"), EXTRACT(MINUTE FROM "
       "\"Employees\".\"CreatedOn\"), EXTRACT(DAY FROM \"Employees\".\"CreatedOn\"), EXTRACT(MONTH "
       "FROM \"Employees\".\"CreatedOn\") FROM \"Employees\""},
      // A date part without argument has no EXTRACT form: printed as written.
      {"SELECT year(), hour()", "SELECT year(), hour()", "SELECT year(), hour()",
       "SELECT year(), hour()"},
      {"SELECT CURRENT_TIMESTAMP, CURRENT_DATE", "SELECT CURRENT_TIMESTAMP, CURRENT_DATE",
       "SELECT CURRENT_TIMESTAMP, CURRENT_DATE", "SELECT CURRENT_TIMESTAMP, CURRENT_DATE"},
  });
}

// Forms a server refuses as the portable dialect writes them. PostgreSQL
// cannot type a placeholder where a function takes "any", and its concat
// skips NULLs where MySQL's gives NULL; MySQL and MariaDB take no LIMIT in
// an IN subquery, which is read from a derived table instead.
TEST(Statements, UntypedPlaceholdersAndLimitedInSubqueries) {
  expectCases({
      {"SELECT concat(?, '%', code, 1, NULL, 'it''s'), concat(code) FROM Employees",
       "SELECT concat(?, '%', [Employees].[Code], 1, NULL, 'it''s'), concat([Employees].[Code]) "
       "FROM [Employees]",
       "SELECT concat(?, '%', `Employees`.`Code`, 1, NULL, 'it''s'), concat(`Employees`.`Code`) "
       "FROM `Employees`",
       "SELECT (CAST($1 AS text) || '%' || CAST(\"Employees\".\"Code\" AS text) || CAST(1 AS "
       "text) || CAST(NULL AS text) || 'it''s'), (CAST(\"Employees\".\"Code\" AS text)) FROM "
       "\"Employees\""},
      // A literal's quotes are told from a comparison of two literals.
      {"SELECT concat('a' = 'b', ?)", "SELECT concat('a' = 'b', ?)", "SELECT concat('a' = 'b', ?)",
       "SELECT (CAST('a' = 'b' AS text) || CAST($1 AS text))"},
      {"SELECT concat_ws(?, ?, code, ?), year(?), second(?), day(createdon) FROM Employees",
       "SELECT concat_ws(?, ?, [Employees].[Code], ?), year(?), DATEPART(SECOND, ?), "
       "day([Employees].[CreatedOn]) FROM [Employees]",
       "SELECT concat_ws(?, ?, `Employees`.`Code`, ?), year(?), second(?), "
       "day(`Employees`.`CreatedOn`) FROM `Employees`",
       "SELECT concat_ws(CAST($1 AS text), CAST($2 AS text), \"Employees\".\"Code\", CAST($3 AS "
       "text)), "
       "EXTRACT(YEAR FROM "
       "CAST($4 AS timestamp)), EXTRACT(SECOND FROM CAST($5 AS time)), EXTRACT(DAY FROM "
       "\"Employees\".\"CreatedOn\") FROM \"Employees\""},
      // Aggregates and MOD over a placeholder; a typed argument is left alone.
      {"SELECT count(?), sum(?), avg(?), mod(?, ?), mod(deptid, ?), count(*), sum(deptid) FROM "
       "Employees",
       "SELECT count(?), sum(?), avg(?), mod(?, ?), mod([Employees].[DeptId], ?), count(*), "
       "sum([Employees].[DeptId]) FROM [Employees]",
       "SELECT count(?), sum(?), avg(?), mod(?, ?), mod(`Employees`.`DeptId`, ?), count(*), "
       "sum(`Employees`.`DeptId`) FROM `Employees`",
       "SELECT count(CAST($1 AS text)), sum(CAST($2 AS numeric)), avg(CAST($3 AS numeric)), "
       "mod(CAST($4 AS numeric), CAST($5 AS numeric)), mod(\"Employees\".\"DeptId\", CAST($6 AS "
       "numeric)), count(*), sum(\"Employees\".\"DeptId\") FROM \"Employees\""},
      {"SELECT code FROM Employees WHERE deptid IN (SELECT id FROM Departments LIMIT 5)",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[DeptId] in (SELECT "
       "[Departments].[Id] FROM [Departments] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 5 "
       "ROWS ONLY)",
       "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`DeptId` in (SELECT * FROM "
       "(SELECT `Departments`.`Id` FROM `Departments` LIMIT 5) AS `zelk_limited`)",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"DeptId\" in (SELECT "
       "\"Departments\".\"Id\" FROM \"Departments\" LIMIT 5)"},
      // NOT IN and nested subqueries, each limited one wrapped, the others
      // left as written.
      {"SELECT code FROM Employees WHERE deptid NOT IN (SELECT id FROM Departments WHERE id IN "
       "(SELECT deptid FROM Employees LIMIT ?) AND id IN (SELECT id FROM Departments) LIMIT 1, 2)",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[DeptId] not in (SELECT "
       "[Departments].[Id] FROM [Departments] WHERE [Departments].[Id] in (SELECT "
       "[Employees].[DeptId] FROM [Employees] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT ? "
       "ROWS ONLY) AND [Departments].[Id] in (SELECT [Departments].[Id] FROM [Departments]) ORDER "
       "BY (SELECT NULL) OFFSET 1 ROWS FETCH NEXT 2 ROWS ONLY)",
       "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`DeptId` not in (SELECT * "
       "FROM (SELECT `Departments`.`Id` FROM `Departments` WHERE `Departments`.`Id` in (SELECT * "
       "FROM (SELECT `Employees`.`DeptId` FROM `Employees` LIMIT ?) AS `zelk_limited`) AND "
       "`Departments`.`Id` in (SELECT `Departments`.`Id` FROM `Departments`) LIMIT 1, 2) AS "
       "`zelk_limited`)",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"DeptId\" not in "
       "(SELECT \"Departments\".\"Id\" FROM \"Departments\" WHERE \"Departments\".\"Id\" in "
       "(SELECT "
       "\"Employees\".\"DeptId\" FROM \"Employees\" LIMIT $1) AND \"Departments\".\"Id\" in "
       "(SELECT "
       "\"Departments\".\"Id\" FROM \"Departments\") LIMIT 2 OFFSET 1)"},
      // Other subqueries take a LIMIT on every server.
      {"SELECT code FROM Employees WHERE deptid = (SELECT id FROM Departments LIMIT 1)",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[DeptId] = (SELECT "
       "[Departments].[Id] FROM [Departments] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 1 "
       "ROWS ONLY)",
       "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`DeptId` = (SELECT "
       "`Departments`.`Id` FROM `Departments` LIMIT 1)",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"DeptId\" = (SELECT "
       "\"Departments\".\"Id\" FROM \"Departments\" LIMIT 1)"},
  });
}

// Literals keep the meaning they have in the portable dialect.
TEST(Statements, Literals) {
  expectCases({
      {"SELECT 'O''Brien', '', 42, 3.5, -7, 1e3", "SELECT 'O''Brien', '', 42, 3.5, -7, 1e3",
       "SELECT 'O''Brien', '', 42, 3.5, -7, 1e3", "SELECT 'O''Brien', '', 42, 3.5, -7, 1e3"},
      {"SELECT '2', 'NaN', '1', 'true', '2024-02-29', '2024-02-29 10:00:00'",
       "SELECT '2', 'NaN', '1', 'true', '2024-02-29', '2024-02-29 10:00:00'",
       "SELECT '2', 'NaN', '1', 'true', '2024-02-29', '2024-02-29 10:00:00'",
       "SELECT '2', 'NaN', '1', 'true', '2024-02-29', '2024-02-29 10:00:00'"},
      {"SELECT TRUE, FALSE", "SELECT 1, 0", "SELECT TRUE, FALSE", "SELECT TRUE, FALSE"},
      // Only real placeholders are parameters.
      {"SELECT ':abc', '@home', ?", "SELECT ':abc', '@home', ?", "SELECT ':abc', '@home', ?",
       "SELECT ':abc', '@home', $1"},
      {"SELECT 0x1F, X'ff', b'101'", "SELECT 31, 255, 5", "SELECT 0x1F, 0xff, b'101'",
       "SELECT 31, 255, 5"},
      // A backslash is an escape in MySQL literals only.
      {"SELECT 'x\\\\', 'a\\'b'", "SELECT 'x\\', 'a''b'", "SELECT 'x\\\\', 'a''b'",
       "SELECT 'x\\', 'a''b'"},
      // Text beyond ASCII keeps its characters on SQL Server.
      {"SELECT 'Zoë'", "SELECT N'Zoë'", "SELECT 'Zoë'", "SELECT 'Zoë'"},
      {"SELECT 'a\nb\r'", "SELECT 'a\nb\r'", "SELECT 'a\\nb\\r'", "SELECT 'a\nb\r'"},
  });
}

TEST(Statements, RealisticStatements) {
  expectCases({
      {"SELECT d.name, count(*) AS n FROM Employees e LEFT JOIN Departments d ON e.deptid = d.id "
       "WHERE e.createdon >= ? GROUP BY d.name HAVING count(*) > 1 ORDER BY n DESC",
       "SELECT [d].[Name], count(*) AS [n] FROM [Employees] AS [e] left join [Departments] AS [d] "
       "ON [e].[DeptId] = [d].[Id] WHERE [e].[CreatedOn] >= ? GROUP BY [d].[Name] HAVING count(*) "
       "> 1 ORDER BY [n] DESC",
       "SELECT `d`.`Name`, count(*) AS `n` FROM `Employees` AS `e` left join `Departments` AS `d` "
       "ON `e`.`DeptId` = `d`.`Id` WHERE `e`.`CreatedOn` >= ? GROUP BY `d`.`Name` HAVING count(*) "
       "> 1 ORDER BY `n` DESC",
       "SELECT \"d\".\"Name\", count(*) AS \"n\" FROM \"Employees\" AS \"e\" left join "
       "\"Departments\" AS \"d\" ON \"e\".\"DeptId\" = \"d\".\"Id\" WHERE \"e\".\"CreatedOn\" >= "
       "$1 GROUP BY \"d\".\"Name\" HAVING count(*) > 1 ORDER BY \"n\" DESC"},
      {"SELECT x.code FROM (SELECT code FROM Employees WHERE deptid = ?) AS x WHERE x.code <> ?",
       "SELECT [x].[Code] FROM (SELECT [Employees].[Code] FROM [Employees] WHERE "
       "[Employees].[DeptId] = ?) AS [x] WHERE [x].[Code] != ?",
       "SELECT `x`.`Code` FROM (SELECT `Employees`.`Code` FROM `Employees` WHERE "
       "`Employees`.`DeptId` = ?) AS `x` WHERE `x`.`Code` != ?",
       "SELECT \"x\".\"Code\" FROM (SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE "
       "\"Employees\".\"DeptId\" = $1) AS \"x\" WHERE \"x\".\"Code\" != $2"},
      {"INSERT INTO Departments (id, name) SELECT deptid, code FROM Employees WHERE code = ?",
       "INSERT INTO [Departments] ([Id], [Name]) SELECT [Employees].[DeptId], [Employees].[Code] "
       "FROM [Employees] WHERE [Employees].[Code] = ?",
       "INSERT INTO `Departments` (`Id`, `Name`) SELECT `Employees`.`DeptId`, `Employees`.`Code` "
       "FROM `Employees` WHERE `Employees`.`Code` = ?",
       "INSERT INTO \"Departments\" (\"Id\", \"Name\") SELECT \"Employees\".\"DeptId\", "
       "\"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"Code\" = $1"},
      {"UPDATE Employees SET name = concat(name, ?), deptid = deptid + 1 WHERE code = ?",
       "UPDATE [Employees] SET [Employees].[Name] = concat([Employees].[Name], ?), "
       "[Employees].[DeptId] = [Employees].[DeptId] + 1 WHERE [Employees].[Code] = ?",
       "UPDATE `Employees` SET `Employees`.`Name` = concat(`Employees`.`Name`, ?), "
       "`Employees`.`DeptId` = `Employees`.`DeptId` + 1 WHERE `Employees`.`Code` = ?",
       "UPDATE \"Employees\" SET \"Name\" = (CAST(\"Employees\".\"Name\" AS text) || CAST($1 AS "
       "text)), \"DeptId\" = \"Employees\".\"DeptId\" + 1 WHERE \"Employees\".\"Code\" = $2"},
      {"SELECT code, CASE WHEN deptid = 1 THEN 'one' WHEN deptid = 2 THEN 'two' END AS word FROM "
       "Employees",
       "SELECT [Employees].[Code], CASE WHEN [Employees].[DeptId] = 1 THEN 'one' WHEN "
       "[Employees].[DeptId] = 2 THEN 'two' END AS [word] FROM [Employees]",
       "SELECT `Employees`.`Code`, CASE WHEN `Employees`.`DeptId` = 1 THEN 'one' WHEN "
       "`Employees`.`DeptId` = 2 THEN 'two' END AS `word` FROM `Employees`",
       "SELECT \"Employees\".\"Code\", CASE WHEN \"Employees\".\"DeptId\" = 1 THEN 'one' WHEN "
       "\"Employees\".\"DeptId\" = 2 THEN 'two' END AS \"word\" FROM \"Employees\""},
      {"SELECT code FROM Employees WHERE deptid IN (SELECT id FROM Departments WHERE name LIKE ?) "
       "UNION ALL SELECT name FROM Departments",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[DeptId] in (SELECT "
       "[Departments].[Id] FROM [Departments] WHERE [Departments].[Name] like ?) union all SELECT "
       "[Departments].[Name] FROM [Departments]",
       "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`DeptId` in (SELECT "
       "`Departments`.`Id` FROM `Departments` WHERE `Departments`.`Name` like ?) union all SELECT "
       "`Departments`.`Name` FROM `Departments`",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"DeptId\" in (SELECT "
       "\"Departments\".\"Id\" FROM \"Departments\" WHERE \"Departments\".\"Name\" like $1) union "
       "all SELECT \"Departments\".\"Name\" FROM \"Departments\""},
      {"SELECT code\nFROM\tEmployees -- trailing comment",
       "SELECT [Employees].[Code] FROM [Employees]", "SELECT `Employees`.`Code` FROM `Employees`",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\""},
  });
}

// Faults of the plain printers that would change what a statement does.
TEST(Statements, ClausesThatChangeTheResultArePrintedOrRefused) {
  expectCases({
      {"SELECT DISTINCT code FROM Employees", "SELECT DISTINCT [Employees].[Code] FROM [Employees]",
       "SELECT DISTINCT `Employees`.`Code` FROM `Employees`",
       "SELECT DISTINCT \"Employees\".\"Code\" FROM \"Employees\""},
      {"SELECT COUNT(DISTINCT code) FROM Employees",
       "SELECT COUNT(DISTINCT [Employees].[Code]) FROM [Employees]",
       "SELECT COUNT(DISTINCT `Employees`.`Code`) FROM `Employees`",
       "SELECT COUNT(DISTINCT \"Employees\".\"Code\") FROM \"Employees\""},
      {"SELECT CASE deptid WHEN 2 THEN 3 END FROM Employees",
       "SELECT CASE [Employees].[DeptId] WHEN 2 THEN 3 END FROM [Employees]",
       "SELECT CASE `Employees`.`DeptId` WHEN 2 THEN 3 END FROM `Employees`",
       "SELECT CASE \"Employees\".\"DeptId\" WHEN 2 THEN 3 END FROM \"Employees\""},
      {"SELECT * FROM Employees WHERE code LIKE 'a!%' ESCAPE '!'",
       "SELECT * FROM [Employees] WHERE [Employees].[Code] like 'a!%' ESCAPE '!'",
       "SELECT * FROM `Employees` WHERE `Employees`.`Code` like 'a!%' ESCAPE '!'",
       "SELECT * FROM \"Employees\" WHERE \"Employees\".\"Code\" like 'a!%' ESCAPE '!'"},
      {"DELETE FROM Employees WHERE code = ? LIMIT 1", "ERROR: not support clause: LIMIT of DELETE",
       "ERROR: not support clause: LIMIT of DELETE", "ERROR: not support clause: LIMIT of DELETE"},
      {"DELETE FROM Employees ORDER BY code", "ERROR: not support clause: ORDER BY of DELETE",
       "ERROR: not support clause: ORDER BY of DELETE",
       "ERROR: not support clause: ORDER BY of DELETE"},
      {"UPDATE Employees SET name = ? ORDER BY code",
       "ERROR: not support clause: ORDER BY of UPDATE",
       "ERROR: not support clause: ORDER BY of UPDATE",
       "ERROR: not support clause: ORDER BY of UPDATE"},
      {"UPDATE Employees SET name = ? LIMIT 1", "ERROR: not support clause: LIMIT of UPDATE",
       "ERROR: not support clause: LIMIT of UPDATE", "ERROR: not support clause: LIMIT of UPDATE"},
      {"INSERT IGNORE INTO Employees (code) VALUES (?)", "ERROR: not support clause: INSERT IGNORE",
       "ERROR: not support clause: INSERT IGNORE", "ERROR: not support clause: INSERT IGNORE"},
      {"REPLACE INTO Employees (code) VALUES (?)", "ERROR: not support clause: REPLACE",
       "ERROR: not support clause: REPLACE", "ERROR: not support clause: REPLACE"},
      {"INSERT INTO Employees (code) VALUES (?) ON DUPLICATE KEY UPDATE name = ?",
       "ERROR: not support clause: ON DUPLICATE KEY UPDATE",
       "ERROR: not support clause: ON DUPLICATE KEY UPDATE",
       "ERROR: not support clause: ON DUPLICATE KEY UPDATE"},
      {"SELECT a FROM t1 UNION SELECT b FROM t2 ORDER BY 1",
       "ERROR: not support clause: ORDER BY of UNION",
       "ERROR: not support clause: ORDER BY of UNION",
       "ERROR: not support clause: ORDER BY of UNION"},
      {"SELECT a FROM t1 UNION SELECT b FROM t2 LIMIT 3",
       "ERROR: not support clause: LIMIT of UNION", "ERROR: not support clause: LIMIT of UNION",
       "ERROR: not support clause: LIMIT of UNION"},
      {"SELECT * FROM Employees WHERE code = ? FOR UPDATE", "ERROR: not support clause: FOR UPDATE",
       "ERROR: not support clause: FOR UPDATE", "ERROR: not support clause: FOR UPDATE"},
      {"SELECT * FROM Employees LOCK IN SHARE MODE",
       "ERROR: not support clause: LOCK IN SHARE MODE",
       "ERROR: not support clause: LOCK IN SHARE MODE",
       "ERROR: not support clause: LOCK IN SHARE MODE"},
      {"SELECT * FROM Employees PARTITION (p0)", "ERROR: not support clause: PARTITION",
       "ERROR: not support clause: PARTITION", "ERROR: not support clause: PARTITION"},
      {"DELETE FROM Employees PARTITION (p0)", "ERROR: not support clause: PARTITION",
       "ERROR: not support clause: PARTITION", "ERROR: not support clause: PARTITION"},
      {"SELECT deptid, count(*) FROM Employees GROUP BY deptid WITH ROLLUP",
       "ERROR: not support clause: WITH ROLLUP", "ERROR: not support clause: WITH ROLLUP",
       "ERROR: not support clause: WITH ROLLUP"},
      // Hints may go.
      {"SELECT SQL_NO_CACHE code FROM Employees USE INDEX (ix)",
       "SELECT [Employees].[Code] FROM [Employees]", "SELECT `Employees`.`Code` FROM `Employees`",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\""},
  });
}

// Names resolve wherever the statement determines the table.
TEST(Statements, NamesResolveThroughAliasesAndTheCatalogue) {
  expectCases({
      {"SELECT e.code FROM Employees e", "SELECT [e].[Code] FROM [Employees] AS [e]",
       "SELECT `e`.`Code` FROM `Employees` AS `e`",
       "SELECT \"e\".\"Code\" FROM \"Employees\" AS \"e\""},
      {"SELECT code FROM Employees e", "SELECT [e].[Code] FROM [Employees] AS [e]",
       "SELECT `e`.`Code` FROM `Employees` AS `e`",
       "SELECT \"e\".\"Code\" FROM \"Employees\" AS \"e\""},
      {"SELECT e.code FROM Employees AS e WHERE e.name = ?",
       "SELECT [e].[Code] FROM [Employees] AS [e] WHERE [e].[Name] = ?",
       "SELECT `e`.`Code` FROM `Employees` AS `e` WHERE `e`.`Name` = ?",
       "SELECT \"e\".\"Code\" FROM \"Employees\" AS \"e\" WHERE \"e\".\"Name\" = $1"},
      // Three tables through a nested join.
      {"SELECT m.name FROM Employees e JOIN Departments d ON e.deptid = d.id JOIN Employees m ON "
       "m.code = e.code",
       "SELECT [m].[Name] FROM [Employees] AS [e] join [Departments] AS [d] ON [e].[DeptId] = "
       "[d].[Id] join [Employees] AS [m] ON [m].[Code] = [e].[Code]",
       "SELECT `m`.`Name` FROM `Employees` AS `e` join `Departments` AS `d` ON `e`.`DeptId` = "
       "`d`.`Id` join `Employees` AS `m` ON `m`.`Code` = `e`.`Code`",
       "SELECT \"m\".\"Name\" FROM \"Employees\" AS \"e\" join \"Departments\" AS \"d\" ON "
       "\"e\".\"DeptId\" = \"d\".\"Id\" join \"Employees\" AS \"m\" ON \"m\".\"Code\" = "
       "\"e\".\"Code\""},
      // An unqualified column goes to the one table whose catalogue holds it.
      {"SELECT code, id FROM Employees e, Departments d WHERE deptid = id",
       "SELECT [e].[Code], [d].[Id] FROM [Employees] AS [e], [Departments] AS [d] WHERE "
       "[e].[DeptId] = [d].[Id]",
       "SELECT `e`.`Code`, `d`.`Id` FROM `Employees` AS `e`, `Departments` AS `d` WHERE "
       "`e`.`DeptId` = `d`.`Id`",
       "SELECT \"e\".\"Code\", \"d\".\"Id\" FROM \"Employees\" AS \"e\", \"Departments\" AS \"d\" "
       "WHERE \"e\".\"DeptId\" = \"d\".\"Id\""},
      {"SELECT code FROM Employees JOIN Departments ON deptid = id",
       "SELECT [Employees].[Code] FROM [Employees] join [Departments] ON [Employees].[DeptId] = "
       "[Departments].[Id]",
       "SELECT `Employees`.`Code` FROM `Employees` join `Departments` ON `Employees`.`DeptId` = "
       "`Departments`.`Id`",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" join \"Departments\" ON "
       "\"Employees\".\"DeptId\" = \"Departments\".\"Id\""},
      // ... and stays as written when several or none do.
      {"SELECT name, nothere FROM Employees e JOIN Departments d ON e.deptid = d.id",
       "SELECT [name], [nothere] FROM [Employees] AS [e] join [Departments] AS [d] ON [e].[DeptId] "
       "= [d].[Id]",
       "SELECT `name`, `nothere` FROM `Employees` AS `e` join `Departments` AS `d` ON `e`.`DeptId` "
       "= `d`.`Id`",
       "SELECT \"name\", \"nothere\" FROM \"Employees\" AS \"e\" join \"Departments\" AS \"d\" ON "
       "\"e\".\"DeptId\" = \"d\".\"Id\""},
      // Never to an alias just because it is the only one.
      {"SELECT id FROM Employees e, Departments",
       "SELECT [Departments].[Id] FROM [Employees] AS [e], [Departments]",
       "SELECT `Departments`.`Id` FROM `Employees` AS `e`, `Departments`",
       "SELECT \"Departments\".\"Id\" FROM \"Employees\" AS \"e\", \"Departments\""},
      // A correlated subquery sees the aliases of the statement around it.
      {"SELECT code FROM Employees e WHERE deptid IN (SELECT id FROM Departments d WHERE d.name = "
       "e.name)",
       "SELECT [e].[Code] FROM [Employees] AS [e] WHERE [e].[DeptId] in (SELECT [d].[Id] FROM "
       "[Departments] AS [d] WHERE [d].[Name] = [e].[Name])",
       "SELECT `e`.`Code` FROM `Employees` AS `e` WHERE `e`.`DeptId` in (SELECT `d`.`Id` FROM "
       "`Departments` AS `d` WHERE `d`.`Name` = `e`.`Name`)",
       "SELECT \"e\".\"Code\" FROM \"Employees\" AS \"e\" WHERE \"e\".\"DeptId\" in (SELECT "
       "\"d\".\"Id\" FROM \"Departments\" AS \"d\" WHERE \"d\".\"Name\" = \"e\".\"Name\")"},
      // A column the catalogue lacks names its table as the FROM list prints it.
      {"SELECT nothere FROM employees", "SELECT [Employees].[nothere] FROM [Employees]",
       "SELECT `Employees`.`nothere` FROM `Employees`",
       "SELECT \"Employees\".\"nothere\" FROM \"Employees\""},
      // ... and an unqualified column its own tables lack is the outer one's.
      {"UPDATE Employees SET name = (SELECT name FROM Departments WHERE id = deptid)",
       "UPDATE [Employees] SET [Employees].[Name] = (SELECT [Departments].[Name] FROM "
       "[Departments] WHERE [Departments].[Id] = [Employees].[DeptId])",
       "UPDATE `Employees` SET `Employees`.`Name` = (SELECT `Departments`.`Name` FROM "
       "`Departments` WHERE `Departments`.`Id` = `Employees`.`DeptId`)",
       "UPDATE \"Employees\" SET \"Name\" = (SELECT \"Departments\".\"Name\" FROM "
       "\"Departments\" WHERE \"Departments\".\"Id\" = \"Employees\".\"DeptId\")"},
      {"SELECT code FROM Employees e WHERE code IN (SELECT name FROM Departments WHERE id = "
       "deptid)",
       "SELECT [e].[Code] FROM [Employees] AS [e] WHERE [e].[Code] in (SELECT [Departments].[Name] "
       "FROM [Departments] WHERE [Departments].[Id] = [e].[DeptId])",
       "SELECT `e`.`Code` FROM `Employees` AS `e` WHERE `e`.`Code` in (SELECT `Departments`.`Name` "
       "FROM `Departments` WHERE `Departments`.`Id` = `e`.`DeptId`)",
       "SELECT \"e\".\"Code\" FROM \"Employees\" AS \"e\" WHERE \"e\".\"Code\" in (SELECT "
       "\"Departments\".\"Name\" FROM \"Departments\" WHERE \"Departments\".\"Id\" = "
       "\"e\".\"DeptId\")"},
      // A table's own name qualifies its columns.
      {"SELECT employees.code FROM employees", "SELECT [Employees].[Code] FROM [Employees]",
       "SELECT `Employees`.`Code` FROM `Employees`",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\""},
      // ORDER BY a select-list alias prints the alias.
      {"SELECT code AS c FROM Employees ORDER BY c",
       "SELECT [Employees].[Code] AS [c] FROM [Employees] ORDER BY [c] ASC",
       "SELECT `Employees`.`Code` AS `c` FROM `Employees` ORDER BY `c` ASC",
       "SELECT \"Employees\".\"Code\" AS \"c\" FROM \"Employees\" ORDER BY \"c\" ASC"},
      {"SELECT e.code AS Code FROM Employees e ORDER BY code",
       "SELECT [e].[Code] AS [Code] FROM [Employees] AS [e] ORDER BY [Code] ASC",
       "SELECT `e`.`Code` AS `Code` FROM `Employees` AS `e` ORDER BY `Code` ASC",
       "SELECT \"e\".\"Code\" AS \"Code\" FROM \"Employees\" AS \"e\" ORDER BY \"Code\" ASC"},
      // GROUP BY takes a table's column first, then a select-list alias.
      {"SELECT deptid AS d, count(*) FROM Employees GROUP BY d",
       "SELECT [Employees].[DeptId] AS [d], count(*) FROM [Employees] GROUP BY [d]",
       "SELECT `Employees`.`DeptId` AS `d`, count(*) FROM `Employees` GROUP BY `d`",
       "SELECT \"Employees\".\"DeptId\" AS \"d\", count(*) FROM \"Employees\" GROUP BY \"d\""},
      {"SELECT name AS code FROM Employees GROUP BY code",
       "SELECT [Employees].[Name] AS [code] FROM [Employees] GROUP BY [Employees].[Code]",
       "SELECT `Employees`.`Name` AS `code` FROM `Employees` GROUP BY `Employees`.`Code`",
       "SELECT \"Employees\".\"Name\" AS \"code\" FROM \"Employees\" GROUP BY "
       "\"Employees\".\"Code\""},
      // A derived table's columns are named as its select list prints them
      // (as written where that list does not tell, as with "*").
      {"SELECT code FROM (SELECT code FROM Employees) AS s",
       "SELECT [s].[Code] FROM (SELECT [Employees].[Code] FROM [Employees]) AS [s]",
       "SELECT `s`.`Code` FROM (SELECT `Employees`.`Code` FROM `Employees`) AS `s`",
       "SELECT \"s\".\"Code\" FROM (SELECT \"Employees\".\"Code\" FROM \"Employees\") AS \"s\""},
      {"SELECT s.n, d.name FROM (SELECT count(*) AS N, deptid FROM Employees GROUP BY deptid) s "
       "JOIN Departments d ON s.deptid = d.id",
       "SELECT [s].[N], [d].[Name] FROM (SELECT count(*) AS [N], [Employees].[DeptId] FROM "
       "[Employees] GROUP BY [Employees].[DeptId]) AS [s] join [Departments] AS [d] ON "
       "[s].[DeptId] = [d].[Id]",
       "SELECT `s`.`N`, `d`.`Name` FROM (SELECT count(*) AS `N`, `Employees`.`DeptId` FROM "
       "`Employees` GROUP BY `Employees`.`DeptId`) AS `s` join `Departments` AS `d` ON "
       "`s`.`DeptId` = `d`.`Id`",
       "SELECT \"s\".\"N\", \"d\".\"Name\" FROM (SELECT count(*) AS \"N\", "
       "\"Employees\".\"DeptId\" FROM \"Employees\" GROUP BY \"Employees\".\"DeptId\") AS \"s\" "
       "join \"Departments\" AS \"d\" ON \"s\".\"DeptId\" = \"d\".\"Id\""},
      {"SELECT code FROM (SELECT * FROM Employees) AS s",
       "SELECT [code] FROM (SELECT * FROM [Employees]) AS [s]",
       "SELECT `code` FROM (SELECT * FROM `Employees`) AS `s`",
       "SELECT \"code\" FROM (SELECT * FROM \"Employees\") AS \"s\""},
      // A database part names another database than the tenant's: refused.
      {"SELECT code FROM other.employees",
       "ERROR: not support database qualifier `other`: a statement names only its own "
       "database's tables and functions",
       "ERROR: not support database qualifier `other`: a statement names only its own database's "
       "tables and functions",
       "ERROR: not support database qualifier `other`: a statement names only its own database's "
       "tables and functions"},
      // row_number takes the ORDER BY of its own SELECT, not of the outer one.
      {"SELECT code FROM Employees WHERE code IN (SELECT ROW_NUMBER() FROM Departments ORDER BY "
       "id) ORDER BY name",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[Code] in (SELECT "
       "ROW_NUMBER() OVER (ORDER BY [Departments].[Id] ASC) FROM [Departments]) ORDER BY "
       "[Employees].[Name] ASC",
       "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`Code` in (SELECT "
       "ROW_NUMBER() OVER (ORDER BY `Departments`.`Id` ASC) FROM `Departments`) ORDER BY "
       "`Employees`.`Name` ASC",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"Code\" in (SELECT "
       "ROW_NUMBER() OVER (ORDER BY \"Departments\".\"Id\" ASC) FROM \"Departments\") ORDER BY "
       "\"Employees\".\"Name\" ASC"},
  });
}

// Named queries are derived tables of the statement: their columns resolve
// against their column list or their select list, and a name refers to the
// query before it is a table.
TEST(Statements, NamedQueriesOfAWithClause) {
  expectCases({
      {"WITH recent AS (SELECT code, name FROM employees WHERE deptid = ?) "
       "SELECT r.code, name FROM recent r WHERE r.name = ?",
       "WITH [recent] AS (SELECT [Employees].[Code], [Employees].[Name] FROM [Employees] WHERE "
       "[Employees].[DeptId] = ?) SELECT [r].[Code], [r].[Name] FROM [recent] AS [r] WHERE "
       "[r].[Name] = ?",
       "WITH `recent` AS (SELECT `Employees`.`Code`, `Employees`.`Name` FROM `Employees` WHERE "
       "`Employees`.`DeptId` = ?) SELECT `r`.`Code`, `r`.`Name` FROM `recent` AS `r` WHERE "
       "`r`.`Name` = ?",
       "WITH \"recent\" AS (SELECT \"Employees\".\"Code\", \"Employees\".\"Name\" FROM "
       "\"Employees\" WHERE \"Employees\".\"DeptId\" = $1) SELECT \"r\".\"Code\", "
       "\"r\".\"Name\" FROM \"recent\" AS \"r\" WHERE \"r\".\"Name\" = $2"},
      {"WITH d (n) AS (SELECT name FROM Departments), e AS (SELECT n FROM d) SELECT n FROM e",
       "WITH [d] ([n]) AS (SELECT [Departments].[Name] FROM [Departments]), [e] AS (SELECT "
       "[d].[n] FROM [d]) SELECT [e].[n] FROM [e]",
       "WITH `d` (`n`) AS (SELECT `Departments`.`Name` FROM `Departments`), `e` AS (SELECT "
       "`d`.`n` FROM `d`) SELECT `e`.`n` FROM `e`",
       "WITH \"d\" (\"n\") AS (SELECT \"Departments\".\"Name\" FROM \"Departments\"), "
       "\"e\" AS (SELECT \"d\".\"n\" FROM \"d\") SELECT \"e\".\"n\" FROM \"e\""},
      {"WITH RECURSIVE r AS (SELECT 1 AS n) SELECT n FROM r",
       "ERROR: not support clause: WITH RECURSIVE", "ERROR: not support clause: WITH RECURSIVE",
       "ERROR: not support clause: WITH RECURSIVE"},
  });
}

TEST(Statements, DeleteWithTargets) {
  expectCases({
      // The written table by its alias, the others with their join conditions
      // moved to WHERE (PostgreSQL), or the alias before FROM (SQL Server).
      {"DELETE e FROM Employees e JOIN Departments d ON e.deptid = d.id WHERE d.name = ?",
       "DELETE [e] FROM [Employees] AS [e] join [Departments] AS [d] ON [e].[DeptId] = "
       "[d].[Id] WHERE [d].[Name] = ?",
       "DELETE FROM `e` USING `Employees` AS `e` join `Departments` AS `d` ON `e`.`DeptId` = "
       "`d`.`Id` WHERE `d`.`Name` = ?",
       "DELETE FROM \"Employees\" AS \"e\" USING \"Departments\" AS \"d\" WHERE (\"e\".\"DeptId\" "
       "= \"d\".\"Id\") AND (\"d\".\"Name\" = $1)"},
      // By the table's own name, without a WHERE.
      {"DELETE Employees FROM Employees JOIN Departments ON Employees.deptid = Departments.id",
       "DELETE [Employees] FROM [Employees] join [Departments] ON [Employees].[DeptId] = "
       "[Departments].[Id]",
       "DELETE FROM `Employees` USING `Employees` join `Departments` ON `Employees`.`DeptId` = "
       "`Departments`.`Id`",
       "DELETE FROM \"Employees\" USING \"Departments\" WHERE (\"Employees\".\"DeptId\" = "
       "\"Departments\".\"Id\")"},
      // One aliased table: MariaDB and SQL Server take no alias after DELETE FROM.
      {"DELETE FROM Employees e WHERE e.code = ?",
       "DELETE [e] FROM [Employees] AS [e] WHERE [e].[Code] = ?",
       "DELETE `e` FROM `Employees` AS `e` WHERE `e`.`Code` = ?",
       "DELETE FROM \"Employees\" AS \"e\" WHERE \"e\".\"Code\" = $1"},
      // A left join keeps rows a WHERE would lose; several targets are
      // MySQL's alone.
      {"DELETE e FROM Employees e LEFT JOIN Departments d ON e.deptid = d.id WHERE d.id = 1",
       "DELETE [e] FROM [Employees] AS [e] left join [Departments] AS [d] ON [e].[DeptId] = "
       "[d].[Id] WHERE [d].[Id] = 1",
       "DELETE FROM `e` USING `Employees` AS `e` left join `Departments` AS `d` ON `e`.`DeptId` "
       "= `d`.`Id` WHERE `d`.`Id` = 1",
       "ERROR: not support LEFT JOIN in an UPDATE or DELETE of joined tables on this server"},
      {"DELETE e, d FROM Employees e JOIN Departments d ON e.deptid = d.id",
       "ERROR: not support DELETE from several tables on this server",
       "DELETE FROM `e`, `d` USING `Employees` AS `e` join `Departments` AS `d` ON `e`.`DeptId` "
       "= `d`.`Id`",
       "ERROR: not support DELETE from several tables on this server"},
  });
}

TEST(Statements, UpdateOfJoinedTables) {
  expectCases({
      {"UPDATE Employees e JOIN Departments d ON e.deptid = d.id SET e.name = ? WHERE "
       "d.name = ?",
       "UPDATE [e] SET [e].[Name] = ? FROM [Employees] AS [e] join [Departments] AS [d] ON "
       "[e].[DeptId] = [d].[Id] WHERE [d].[Name] = ?",
       "UPDATE `Employees` AS `e` join `Departments` AS `d` ON `e`.`DeptId` = `d`.`Id` SET "
       "`e`.`Name` = ? WHERE `d`.`Name` = ?",
       "UPDATE \"Employees\" AS \"e\" SET \"Name\" = $1 FROM \"Departments\" AS \"d\" WHERE "
       "(\"e\".\"DeptId\" = \"d\".\"Id\") AND (\"d\".\"Name\" = $2)"},
      // A comma list joins too; the written table is the one its SET columns
      // belong to, wherever it stands.
      {"UPDATE Departments d, Employees e SET e.deptid = d.id WHERE e.name = d.name",
       "UPDATE [e] SET [e].[DeptId] = [d].[Id] FROM [Departments] AS [d], [Employees] AS [e] "
       "WHERE [e].[Name] = [d].[Name]",
       "UPDATE `Departments` AS `d`, `Employees` AS `e` SET `e`.`DeptId` = `d`.`Id` WHERE "
       "`e`.`Name` = `d`.`Name`",
       "UPDATE \"Employees\" AS \"e\" SET \"DeptId\" = \"d\".\"Id\" FROM \"Departments\" AS "
       "\"d\" WHERE (\"e\".\"Name\" = \"d\".\"Name\")"},
      // One aliased table.
      {"UPDATE Employees e SET e.name = ? WHERE e.code = ?",
       "UPDATE [e] SET [e].[Name] = ? FROM [Employees] AS [e] WHERE [e].[Code] = ?",
       "UPDATE `Employees` AS `e` SET `e`.`Name` = ? WHERE `e`.`Code` = ?",
       "UPDATE \"Employees\" AS \"e\" SET \"Name\" = $1 WHERE \"e\".\"Code\" = $2"},
      // Columns of two tables, or placeholders that SQL Server would read
      // in another order, are refused.
      {"UPDATE Employees e JOIN Departments d ON e.deptid = d.id SET e.name = ?, d.name = ?",
       "ERROR: not support UPDATE of several tables, or of a column whose table is unknown, on "
       "this server: qualify every SET column with the one table written",
       "UPDATE `Employees` AS `e` join `Departments` AS `d` ON `e`.`DeptId` = `d`.`Id` SET "
       "`e`.`Name` = ?, `d`.`Name` = ?",
       "ERROR: not support UPDATE of several tables, or of a column whose table is unknown, on "
       "this server: qualify every SET column with the one table written"},
      {"UPDATE Employees e JOIN Departments d ON e.deptid = d.id AND d.name = ? SET e.name = ?",
       "ERROR: not support placeholders both in the joined tables and in SET of an UPDATE on "
       "this server, which reads SET first",
       "UPDATE `Employees` AS `e` join `Departments` AS `d` ON `e`.`DeptId` = `d`.`Id` AND "
       "`d`.`Name` = ? SET `e`.`Name` = ?",
       "UPDATE \"Employees\" AS \"e\" SET \"Name\" = $2 FROM \"Departments\" AS \"d\" WHERE "
       "(\"e\".\"DeptId\" = \"d\".\"Id\" AND \"d\".\"Name\" = $1)"},
  });
}

TEST(Statements, PaginationInEveryDialect) {
  expectCases({
      {"SELECT code FROM Employees LIMIT 10",
       "SELECT [Employees].[Code] FROM [Employees] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH "
       "NEXT 10 ROWS ONLY",
       "SELECT `Employees`.`Code` FROM `Employees` LIMIT 10",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" LIMIT 10"},
      {"SELECT code FROM Employees ORDER BY name LIMIT 5, 10",
       "SELECT [Employees].[Code] FROM [Employees] ORDER BY [Employees].[Name] ASC OFFSET 5 ROWS "
       "FETCH NEXT 10 ROWS ONLY",
       "SELECT `Employees`.`Code` FROM `Employees` ORDER BY `Employees`.`Name` ASC LIMIT 5, 10",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" ORDER BY \"Employees\".\"Name\" ASC "
       "LIMIT 10 OFFSET 5"},
      {"SELECT code FROM Employees LIMIT 10 OFFSET 5",
       "SELECT [Employees].[Code] FROM [Employees] ORDER BY (SELECT NULL) OFFSET 5 ROWS FETCH "
       "NEXT 10 ROWS ONLY",
       "SELECT `Employees`.`Code` FROM `Employees` LIMIT 10 OFFSET 5",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" LIMIT 10 OFFSET 5"},
      // Placeholders keep the caller's order of arguments.
      {"SELECT code FROM Employees WHERE name = ? LIMIT ?, ?",
       "SELECT [Employees].[Code] FROM [Employees] WHERE [Employees].[Name] = ? ORDER BY (SELECT "
       "NULL) OFFSET ? ROWS FETCH NEXT ? ROWS ONLY",
       "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`Name` = ? LIMIT ?, ?",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"Name\" = $1 "
       "LIMIT $3 OFFSET $2"},
      {"SELECT code FROM Employees LIMIT ? OFFSET ?",
       "ERROR: not support LIMIT ? OFFSET ? on this server, whose clause takes the offset first: "
       "write LIMIT ?, ?",
       "SELECT `Employees`.`Code` FROM `Employees` LIMIT ? OFFSET ?",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" LIMIT $1 OFFSET $2"},
      // In a derived table too.
      {"SELECT s.code FROM (SELECT code FROM Employees ORDER BY code LIMIT 3) s",
       "SELECT [s].[Code] FROM (SELECT [Employees].[Code] FROM [Employees] ORDER BY "
       "[Employees].[Code] ASC OFFSET 0 ROWS FETCH NEXT 3 ROWS ONLY) AS [s]",
       "SELECT `s`.`Code` FROM (SELECT `Employees`.`Code` FROM `Employees` ORDER BY "
       "`Employees`.`Code` ASC LIMIT 3) AS `s`",
       "SELECT \"s\".\"Code\" FROM (SELECT \"Employees\".\"Code\" FROM \"Employees\" ORDER BY "
       "\"Employees\".\"Code\" ASC LIMIT 3) AS \"s\""},
  });
}

TEST(Statements, NullSafeEqualsAndRound) {
  expectCases({
      // ^ is bitwise XOR in MySQL and SQL Server, the power in PostgreSQL.
      {"SELECT deptid ^ 2 FROM Employees", "SELECT [Employees].[DeptId] ^ 2 FROM [Employees]",
       "SELECT `Employees`.`DeptId` ^ 2 FROM `Employees`",
       "SELECT \"Employees\".\"DeptId\" # 2 FROM \"Employees\""},
      {"SELECT deptid DIV 2 FROM Employees", "ERROR: not support operator DIV on this server",
       "SELECT `Employees`.`DeptId` div 2 FROM `Employees`",
       "ERROR: not support operator DIV on this server"},
      {"SELECT code FROM Employees WHERE name <=> ?",
       "SELECT [Employees].[Code] FROM [Employees] WHERE EXISTS (SELECT [Employees].[Name] "
       "INTERSECT SELECT ?)",
       "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`Name` <=> ?",
       "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"Name\" IS NOT "
       "DISTINCT FROM $1"},
      {"SELECT round(deptid, 2), round(deptid) FROM Employees",
       "SELECT round([Employees].[DeptId], 2), round([Employees].[DeptId]) FROM [Employees]",
       "SELECT round(`Employees`.`DeptId`, 2), round(`Employees`.`DeptId`) FROM `Employees`",
       "SELECT round(CAST(\"Employees\".\"DeptId\" AS numeric), 2), "
       "round(\"Employees\".\"DeptId\") FROM \"Employees\""},
  });
}

TEST(Statements, RefusalsCarryTheirMessages) {
  expectCases({
      {"SET x = 1", "ERROR: not support sql:   SET x = 1", "ERROR: not support sql:   SET x = 1",
       "ERROR: not support sql:   SET x = 1"},
      {"SHOW TABLES", "ERROR: not support sql:   SHOW TABLES",
       "ERROR: not support sql:   SHOW TABLES", "ERROR: not support sql:   SHOW TABLES"},
      {"BEGIN", "ERROR: not support sql:   BEGIN", "ERROR: not support sql:   BEGIN",
       "ERROR: not support sql:   BEGIN"},
      {"COMMIT", "ERROR: not support sql:   COMMIT", "ERROR: not support sql:   COMMIT",
       "ERROR: not support sql:   COMMIT"},
      {"ROLLBACK", "ERROR: not support sql:   ROLLBACK", "ERROR: not support sql:   ROLLBACK",
       "ERROR: not support sql:   ROLLBACK"},
      {"USE tenant", "ERROR: not support sql:   USE tenant", "ERROR: not support sql:   USE tenant",
       "ERROR: not support sql:   USE tenant"},
      {"CREATE TABLE t (a int)", "ERROR: not support sql:   CREATE TABLE t (a int)",
       "ERROR: not support sql:   CREATE TABLE t (a int)",
       "ERROR: not support sql:   CREATE TABLE t (a int)"},
      {"SHOW TABLES FROM x", "ERROR: unsupported statement type Show",
       "ERROR: unsupported statement type Show", "ERROR: unsupported statement type Show"},
      {"SHOW TABLES\nFROM x", "ERROR: unsupported statement type Show",
       "ERROR: unsupported statement type Show", "ERROR: unsupported statement type Show"},
      {"CREATE DATABASE x",
       "ERROR: not support ddl:  CREATE DATABASE x. Please call Walker.ParseDBDLL instead ",
       "ERROR: not support ddl:  CREATE DATABASE x. Please call Walker.ParseDBDLL instead ",
       "ERROR: not support ddl:  CREATE DATABASE x. Please call Walker.ParseDBDLL instead "},
      {"DROP DATABASE x",
       "ERROR: not support ddl:  DROP DATABASE x. Please call Walker.ParseDBDLL instead ",
       "ERROR: not support ddl:  DROP DATABASE x. Please call Walker.ParseDBDLL instead ",
       "ERROR: not support ddl:  DROP DATABASE x. Please call Walker.ParseDBDLL instead "},
      {"SELECT a FROM t1 UNION SELECT b FROM t2 UNION SELECT c FROM t3",
       "ERROR: unsupported type Union in parser.walkSQLNode",
       "ERROR: unsupported type Union in parser.walkSQLNode",
       "ERROR: unsupported type Union in parser.walkSQLNode"},
      {"(SELECT a FROM t1) UNION SELECT b FROM t2",
       "ERROR: unsupported type ParenSelect in parser.walkSQLNode",
       "ERROR: unsupported type ParenSelect in parser.walkSQLNode",
       "ERROR: unsupported type ParenSelect in parser.walkSQLNode"},
      {"INSERT INTO t (a) SELECT a FROM t1 UNION SELECT b FROM t2",
       "ERROR: unsupported type Union in parser.walkOnInsert",
       "ERROR: unsupported type Union in parser.walkOnInsert",
       "ERROR: unsupported type Union in parser.walkOnInsert"},
      {"SELECT * FROM (a, b)", "ERROR: unsupported type ParenTables in parser.walkOnTable",
       "ERROR: unsupported type ParenTables in parser.walkOnTable",
       "ERROR: unsupported type ParenTables in parser.walkOnTable"},
      {"SELECT * FROM Employees WHERE (code = ? OR name = ?)",
       "ERROR: unsupported type Or in parser.walkSQLParen",
       "ERROR: unsupported type Or in parser.walkSQLParen",
       "ERROR: unsupported type Or in parser.walkSQLParen"},
      {"SELECT * FROM Employees WHERE (code)",
       "ERROR: unsupported type ColumnRef in parser.walkSQLParen",
       "ERROR: unsupported type ColumnRef in parser.walkSQLParen",
       "ERROR: unsupported type ColumnRef in parser.walkSQLParen"},
      {"SELECT * FROM Employees WHERE code IS NULL",
       "ERROR: unsupported type Is in parser.walkSQLNode",
       "ERROR: unsupported type Is in parser.walkSQLNode",
       "ERROR: unsupported type Is in parser.walkSQLNode"},
      {"SELECT * FROM Employees WHERE deptid IN (2, 3)",
       "ERROR: unsupported type Tuple in parser.walkSQLNode",
       "ERROR: unsupported type Tuple in parser.walkSQLNode",
       "ERROR: unsupported type Tuple in parser.walkSQLNode"},
      {"SELECT * FROM Employees WHERE deptid BETWEEN 1 AND 2",
       "ERROR: unsupported type Between in parser.walkSQLNode",
       "ERROR: unsupported type Between in parser.walkSQLNode",
       "ERROR: unsupported type Between in parser.walkSQLNode"},
      {"SELECT * FROM a JOIN b USING (id)", "ERROR: unsupported type <nil> in parser.walkSQLNode",
       "ERROR: unsupported type <nil> in parser.walkSQLNode",
       "ERROR: unsupported type <nil> in parser.walkSQLNode"},
      {"SELECT ROW_NUMBER() AS rn, code FROM Employees", "ERROR: row_number require order by",
       "ERROR: row_number require order by", "ERROR: row_number require order by"},
      {"SELEC 1", "ERROR: syntax error at position 1 near 'SELEC': expected a statement",
       "ERROR: syntax error at position 1 near 'SELEC': expected a statement",
       "ERROR: syntax error at position 1 near 'SELEC': expected a statement"},
  });
}

TEST(Parse, CompiledTextComesBackUnchangedFromTheCache) {
  auto ms = withCatalogue<CompilerMssql>();
  std::string once = compile(ms, "SELECT code FROM employees WHERE name = ?");
  EXPECT_EQ(compile(ms, once), once);  // the parser alone would refuse [ ]
  // The cache is per dialect: PostgreSQL never gets a SQL Server text.
  auto pg = withCatalogue<CompilerPostgres>();
  EXPECT_EQ(compile(ms, "SELECT ?"), "SELECT ?");
  EXPECT_EQ(compile(pg, "SELECT ?"), "SELECT $1");
}

TEST(Parse, TidyLeavesLiteralsAndQuotedNamesAlone) {
  Compiler c;
  c.Quote = {"[", "]"};
  c.OnCompiler = [](const Compiler&, Node& n) {
    if (n.Nt == NodeType::Value) n.V = "'" + n.V + "'   ";  // three spaces after it
    if (n.Nt == NodeType::Alias) n.V = "[" + n.V + "  x]";  // two spaces inside a name
    return Error();
  };
  EXPECT_EQ(compile(c, "SELECT 'a   b'"), "SELECT 'a   b'");
  EXPECT_EQ(compile(c, "SELECT 'a', b AS n"), "SELECT 'a'  , b AS [n  x]");
}

}  // namespace
}  // namespace zelk
