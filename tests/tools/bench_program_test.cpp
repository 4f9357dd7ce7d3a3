// The benchmark program's output, run as a separate process.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_db.h"

namespace {

using zelk::testenv::Lines;
using zelk::testenv::ProgramRun;

// Runs the benchmark program of this build with `env` in front (through the
// shell); captures stdout and stderr together.
ProgramRun runProgram(const std::string& env, const std::string& args) {
  return zelk::testenv::RunProgram(env + " " + zelk::testenv::BuiltProgram("cmd/main/zelk-bench") +
                                   " " + args);
}

TEST(BenchProgram, PrintsATimeAndCountLinePerRunThenTheAverage) {
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb tenant(*cfg, /*create=*/false, "zb");
  std::string env = "ZELK_HOST=" + cfg->Host + " ZELK_PORT=" + std::to_string(cfg->Port) +
                    " ZELK_USER=" + cfg->User + " ZELK_PASSWORD=" + cfg->Password;
  ProgramRun r = runProgram(env, "--driver postgres --runs 3 --tenant " + tenant.Name());
  ASSERT_EQ(r.status, 0) << r.out;
  auto got = Lines(r.out);
  ASSERT_EQ(got.size(), 7u) << r.out;
  const std::regex time("Elapse time in ms  [0-9]+");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(got[2 * i], time)) << got[2 * i];
    EXPECT_EQ(got[2 * i + 1], "0");  // a fresh tenant's Employees is empty
  }
  EXPECT_TRUE(std::regex_match(got[6], std::regex("Average time in ms  [0-9]+"))) << got[6];
}

TEST(BenchProgram, RefusesMissingSettingsAndUnknownDrivers) {
  ProgramRun missing = runProgram("env -u ZELK_HOST -u ZELK_USER", "--driver postgres");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.out.find("host and user are required"), std::string::npos) << missing.out;

  ProgramRun bogus = runProgram("ZELK_HOST=127.0.0.1 ZELK_USER=u", "--driver bogus --runs 1");
  EXPECT_EQ(bogus.status, 2);
  EXPECT_NE(bogus.out.find("panic: unsupported driver bogus"), std::string::npos) << bogus.out;
  EXPECT_EQ(bogus.out.find("Elapse time"), std::string::npos);

  ProgramRun flag = runProgram("ZELK_HOST=h ZELK_USER=u", "--password secret");
  EXPECT_EQ(flag.status, 2);  // a password is never taken from the command line
}

}  // namespace
