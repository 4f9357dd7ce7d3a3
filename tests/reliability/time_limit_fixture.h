// Shared by the time limit tests (the client's I/O limit and the server's
// statement limit): statements that sleep, the server's own count of the
// sessions still running one, the check of a call that ended at a limit, and
// a fixture with a connection of the server's login to count them with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reliability_fixture.h"

namespace reltest {

using TimeLimitClock = std::chrono::steady_clock;

inline bool IsPostgres(const std::string& driver) {
  return driver == "postgres";
}

// Through the pool's own operations: a statement that sleeps for `seconds`
// on the server, and one that takes the seconds as its argument 1.
inline std::string RawSleep(const std::string& driver, int seconds) {
  return (IsPostgres(driver) ? "SELECT pg_sleep(" : "SELECT SLEEP(") + std::to_string(seconds) +
         ")";
}
inline std::string RawSleepArg(const std::string& driver) {
  return IsPostgres(driver) ? "SELECT pg_sleep($1)" : "SELECT SLEEP(?)";
}

// Sessions the server holds on `databases`, counted from `admin` (other
// than its own); `running`: only those running a statement (on MariaDB a
// prepared one's command is Execute, a text's Query).
inline long long ServerSessions(zelk::sql::DB& admin, const std::string& driver,
                                const std::vector<std::string>& databases, bool running) {
  std::string in;
  for (const auto& db : databases) in += (in.empty() ? "'" : ", '") + db + "'";
  const std::string sql =
      IsPostgres(driver)
          ? "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND datname IN (" +
                in + ")" + (running ? " AND state = 'active'" : "")
          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
            "DB IN (" +
                in + ")" + (running ? " AND COMMAND <> 'Sleep'" : "");
  long long n = -1;
  zelk::Error err = admin.QueryRow(sql).Scan(&n);
  EXPECT_FALSE(err) << err.Message();
  return n;
}

// The sessions on `databases` still running a statement once none does or
// `within` has passed: a server shows a session idle a moment after it has
// answered.
inline long long AwaitNoneRunning(zelk::sql::DB& admin, const std::string& driver,
                                  const std::vector<std::string>& databases,
                                  TimeLimitClock::duration within) {
  const auto until = TimeLimitClock::now() + within;
  long long n = 0;
  while ((n = ServerSessions(admin, driver, databases, true)) > 0 &&
         TimeLimitClock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return n;
}

// A call of a statement of minutes that failed with a Timeout after
// `atLeast` and before `within` (`took`: how long it took).
inline void ExpectTimedOut(const zelk::Error& err, TimeLimitClock::duration took,
                           TimeLimitClock::duration atLeast, TimeLimitClock::duration within) {
  ASSERT_TRUE(err) << "a statement of minutes succeeded";
  EXPECT_EQ(zelk::ErrorCategoryName(err.Category()),
            zelk::ErrorCategoryName(zelk::ErrorCategory::Timeout))
      << err.Message();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
  EXPECT_GE(ms, atLeast) << err.Message();
  EXPECT_LT(ms, within) << err.Message();
}

// A test on each shared test server, with a connection of the server's
// login (`admin_`) on no database.
class TimeLimitTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto cfg = zelk::testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    cfg_ = *cfg;
    auto [admin, err] = zelk::sql::DB::Open(cfg_.Driver, cfg_.dns(""));
    ASSERT_OK(err);
    admin_ = admin;
  }
  void TearDown() override {
    if (admin_.valid()) (void)admin_.Close();  // done with it
  }

  const std::string& driver() const { return cfg_.Driver; }
  bool pg() const { return IsPostgres(driver()); }

  zelk::Cfg cfg_;
  zelk::sql::DB admin_;
};

}  // namespace reltest
