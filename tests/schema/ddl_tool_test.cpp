// `zelk-sql ddl`: the demo model's migration printed as a JSON array, in the
// order the executor runs it. Runs the built tool; skips when it was not built.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "models.h"
#include "zelk/types.h"

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

// The tool of this build: under ZELK_BINARY_DIR, or else beside the tests
// directory this program runs from.
std::string toolPath() {
  if (const char* dir = std::getenv("ZELK_BINARY_DIR"); dir && *dir) {
    return std::string(dir) + "/cmd/zelk-sql/zelk-sql";
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (self.parent_path().parent_path() / "cmd" / "zelk-sql" / "zelk-sql").string();
}

ToolRun runTool(const std::string& args) {
  ToolRun run;
  FILE* p = popen((toolPath() + " " + args + " 2>&1").c_str(), "r");
  if (!p) return run;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) run.out.append(buffer, n);
  int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class DdlTool : public testing::Test {
 protected:
  void SetUp() override {
    if (toolPath().empty() || !std::filesystem::exists(toolPath())) {
      GTEST_SKIP() << "zelk-sql is not built (" << toolPath() << ")";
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
      ToolRun run = runTool("ddl --dialect " + std::string(dialect) + " --entity " + name);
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
    ToolRun run = runTool(c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.args << "\n" << run.out;
  }
}

}  // namespace
