// The benchmark program's output, run as a separate process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// The printed lines are the same with --times-file, and the file holds one
// line per run whose microseconds, truncated to milliseconds, are the run's
// printed figure.
TEST(BenchProgram, PrintsATimeAndCountLinePerRunThenTheAverage) {
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb tenant(*cfg, /*create=*/false, "zb");
  std::string env = "ZELK_HOST=" + cfg->Host + " ZELK_PORT=" + std::to_string(cfg->Port) +
                    " ZELK_USER=" + cfg->User + " ZELK_PASSWORD=" + cfg->Password;
  const std::string timesFile = zelk::testenv::TempFile("times", "stale content\n");
  ProgramRun r = runProgram(
      env, "--driver postgres --runs 3 --tenant " + tenant.Name() + " --times-file " + timesFile);
  ASSERT_EQ(r.status, 0) << r.out;
  auto got = Lines(r.out);
  ASSERT_EQ(got.size(), 7u) << r.out;
  const std::regex time("Elapse time in ms  ([0-9]+)");
  std::ifstream in(timesFile);
  std::stringstream times;
  times << in.rdbuf();
  std::filesystem::remove(timesFile);
  auto micros = Lines(times.str());
  ASSERT_EQ(micros.size(), 3u) << times.str();
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[2 * i], m, time)) << got[2 * i];
    EXPECT_EQ(got[2 * i + 1], "0");  // a fresh tenant's Employees is empty
    ASSERT_TRUE(std::regex_match(micros[i], std::regex("[0-9]+"))) << micros[i];
    EXPECT_EQ(std::stoll(micros[i]) / 1000, std::stoll(m[1])) << micros[i] << " vs " << got[2 * i];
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

  // Before anything is connected to.
  ProgramRun times = runProgram("ZELK_HOST=127.0.0.1 ZELK_USER=u",
                                "--driver postgres --times-file /nonexistent/dir/times");
  EXPECT_EQ(times.status, 2);
  EXPECT_NE(times.out.find("panic: cannot write the times file /nonexistent/dir/times"),
            std::string::npos)
      << times.out;
}

}  // namespace
