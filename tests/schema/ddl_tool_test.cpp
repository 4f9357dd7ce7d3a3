// `zelk-sql ddl`: the demo model's migration printed as a JSON array, in the
// order the executor runs it. Runs the built tool; skips when it was not built.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "demo/model.h"
#include "support/program_run.h"
#include "zelk/types.h"

namespace {

using zelk::testenv::ProgramRun;
using zelk::testenv::RunZelkSql;
using zelk::testenv::ZelkSqlTool;

class DdlTool : public testing::Test {
 protected:
  void SetUp() override {
    if (ZelkSqlTool().empty() || !std::filesystem::exists(ZelkSqlTool())) {
      GTEST_SKIP() << "zelk-sql is not built (" << ZelkSqlTool() << ")";
    }
  }
};

TEST_F(DdlTool, PrintsTheCommandListAsJson) {
  const std::pair<const char*, zelk::TypeInfo> entities[] = {
      {"Employees", zelk::TypeOf<demo::Employees>()},
      {"Departments", zelk::TypeOf<demo::Departments>()},
      {"Users", zelk::TypeOf<demo::Users>()},
      {"WorkingDays", zelk::TypeOf<demo::WorkingDays>()},
  };
  for (std::string_view dialect : {"mssql", "mysql", "postgres"}) {
    for (const auto& [name, type] : entities) {
      ProgramRun run = RunZelkSql("ddl --dialect " + std::string(dialect) + " --entity " + name);
      ASSERT_EQ(run.status, 0) << run.out;
      auto printed = nlohmann::json::parse(run.out, nullptr, false);
      ASSERT_TRUE(printed.is_array()) << run.out;

      auto [commands, err] =
          zelk::executorForDriver(dialect)->getSQlCreateTable(zelk::CreateEntityType(type).value);
      ASSERT_FALSE(err);
      std::vector<std::string> expected;
      for (const auto& c : commands) expected.push_back(c->String());
      EXPECT_EQ(printed.get<std::vector<std::string>>(), expected) << dialect << " " << name;
    }
  }
}

TEST_F(DdlTool, RefusesBadArguments) {
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"ddl --dialect oracle --entity Users", "--dialect must be mssql, mysql or postgres"},
      {"ddl --dialect mysql --entity Persons",
       "no entity type \"Persons\" in the demo model (Departments, Employees, Users, "
       "WorkingDays)"},
      {"ddl --dialect mysql", "--entity is missing"},
      {"ddl --dialect", "--dialect needs a value"},
      {"ddl --table Users", "unknown argument \"--table\""},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunZelkSql(c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.args << "\n" << run.out;
  }
}

}  // namespace
