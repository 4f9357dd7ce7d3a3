// `zelk-sql compile`: runs the built tool on statements and a catalogue file.
// Skips when the tool was not built.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/program_run.h"
#include "support/scratch_db.h"

namespace {

using zelk::testenv::Lines;
using zelk::testenv::ProgramRun;
using zelk::testenv::RunZelkSql;
using zelk::testenv::TempFile;
using zelk::testenv::ZelkSqlTool;

class ZelkSql : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ZelkSqlTool().empty() || !std::filesystem::exists(ZelkSqlTool())) {
      GTEST_SKIP() << "zelk-sql is not built (" << ZelkSqlTool() << ")";
    }
    catalog_ = TempFile("catalog.csv",
                        "Employees,Code\nEmployees,Name\r\nEmployees,DeptId\n\nDepartments,Id\n"
                        "Departments,Name\nemployees,CODE\n\"Odd,Table\",\"Say \"\"x\"\"\"\n");
  }
  void TearDown() override {
    if (!catalog_.empty()) std::filesystem::remove(catalog_);
  }
  std::string catalog_;
};

TEST_F(ZelkSql, CompilesOneLinePerStatementInEachDialect) {
  const std::string input =
      "SELECT * FROM Employees WHERE len(code)>=?\n"
      "SELECT e.code FROM employees e JOIN departments d ON e.deptid = d.id WHERE d.name = ?\n"
      "\n"
      "SET x = 1\n"
      "CREATE DATABASE x\n"
      "SELECT code FROM Employees LIMIT 1\n"
      "SELECT * FROM `odd,table` WHERE `say \"x\"` = 'a\\nb'\n";
  const std::vector<std::pair<std::string, std::vector<std::string>>> want{
      {"mssql",
       {"SELECT * FROM [Employees] WHERE LEN([Employees].[Code]) >= ?",
        "SELECT [e].[Code] FROM [Employees] AS [e] join [Departments] AS [d] ON [e].[DeptId] = "
        "[d].[Id] WHERE [d].[Name] = ?",
        "ERROR: syntax error at position 1: unexpected end of statement, expected a statement",
        "ERROR: not support sql:   SET x = 1",
        "ERROR: not support ddl:  CREATE DATABASE x. Please call Walker.ParseDBDLL instead ",
        "SELECT [Employees].[Code] FROM [Employees] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH "
        "NEXT 1 ROWS ONLY",
        "SELECT * FROM [Odd,Table] WHERE [Odd,Table].[Say \"x\"] = 'a\\nb'"}},
      {"mysql",
       {"SELECT * FROM `Employees` WHERE LENGTH(`Employees`.`Code`) >= ?",
        "SELECT `e`.`Code` FROM `Employees` AS `e` join `Departments` AS `d` ON `e`.`DeptId` = "
        "`d`.`Id` WHERE `d`.`Name` = ?",
        "ERROR: syntax error at position 1: unexpected end of statement, expected a statement",
        "ERROR: not support sql:   SET x = 1",
        "ERROR: not support ddl:  CREATE DATABASE x. Please call Walker.ParseDBDLL instead ",
        "SELECT `Employees`.`Code` FROM `Employees` LIMIT 1",
        "SELECT * FROM `Odd,Table` WHERE `Odd,Table`.`Say \"x\"` = 'a\\nb'"}},
      {"postgres",
       {"SELECT * FROM \"Employees\" WHERE LENGTH(\"Employees\".\"Code\") >= $1",
        "SELECT \"e\".\"Code\" FROM \"Employees\" AS \"e\" join \"Departments\" AS \"d\" ON "
        "\"e\".\"DeptId\" = \"d\".\"Id\" WHERE \"d\".\"Name\" = $1",
        "ERROR: syntax error at position 1: unexpected end of statement, expected a statement",
        "ERROR: not support sql:   SET x = 1",
        "ERROR: not support ddl:  CREATE DATABASE x. Please call Walker.ParseDBDLL instead ",
        "SELECT \"Employees\".\"Code\" FROM \"Employees\" LIMIT 1",
        "SELECT * FROM \"Odd,Table\" WHERE \"Odd,Table\".\"Say \"\"x\"\"\" = 'a\\nb'"}},
  };
  for (const auto& [dialect, expected] : want) {
    ProgramRun run = RunZelkSql("compile --dialect " + dialect + " --catalog " + catalog_, input);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Lines(run.out), expected) << dialect;
  }
}

// Input is read in blocks of 64 KiB: a line longer than a block, lines that
// end in CR LF, a carriage return inside a literal (shown as \r, at every
// place around the tool's sixteen-byte scanning steps) and a last line
// without a line break.
TEST_F(ZelkSql, AnswersLinesOfEveryLengthAndLineBreaksInLiterals) {
  const std::string longText(100000, 'x');
  std::string input = "SELECT '" + longText + "' FROM Employees\r\n";
  std::vector<std::string> expected{"SELECT '" + longText + "' FROM `Employees`"};
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string before(pad, 'p');
    input += "SELECT '" + before + "\r'\n";
    expected.push_back("SELECT '" + before + "\\r'");
  }
  input += "SELECT code FROM employees";
  expected.push_back("SELECT `Employees`.`Code` FROM `Employees`");
  ProgramRun run = RunZelkSql("compile --dialect mysql --catalog " + catalog_, input);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(Lines(run.out), expected);
}

TEST_F(ZelkSql, HelpAndUsageErrors) {
  ProgramRun help = RunZelkSql("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("zelk-sql compile --dialect mssql|mysql|postgres [--catalog FILE]"),
            std::string::npos);
  EXPECT_EQ(RunZelkSql("compile --help").status, 0);
  EXPECT_EQ(RunZelkSql("compile --dialect oracle").status, 2);
  EXPECT_EQ(RunZelkSql("compile --dialect mssql --bogus 1").status, 2);
  EXPECT_EQ(RunZelkSql("nothing").status, 2);
  ProgramRun missing = RunZelkSql("compile --dialect mssql --catalog /nonexistent/file.csv");
  EXPECT_EQ(missing.status, 1);
  std::string bad = TempFile("bad.csv", "Employees\n");
  ProgramRun badRow = RunZelkSql("compile --dialect mssql --catalog " + bad);
  EXPECT_EQ(badRow.status, 1);
  EXPECT_NE(badRow.out.find(":1: want one table,column row per line"), std::string::npos)
      << badRow.out;
  std::filesystem::remove(bad);
}

TEST_F(ZelkSql, LoadsTheCatalogueOfALiveDatabase) {
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb db(*cfg);
  ASSERT_FALSE(db.Err()) << db.Err().Message();
  zelk::sql::DB pool = db.Open();
  ASSERT_FALSE(pool.Exec("CREATE TABLE \"Users\" (\"UserId\" int)").err);
  (void)pool.Close();  // done with it
  ProgramRun run = RunZelkSql("compile --dialect postgres --url '" + db.Dsn() + "'",
                              "SELECT userid FROM users\n");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "SELECT \"Users\".\"UserId\" FROM \"Users\"\n");
  ProgramRun down =
      RunZelkSql("compile --dialect postgres --url 'postgres://nobody@127.0.0.1:1/x'", "");
  EXPECT_EQ(down.status, 1);
}

}  // namespace
