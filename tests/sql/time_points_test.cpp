// Time points are stored and read as UTC instants: every one a server takes
// reads back as itself, in a process of any time zone, and one that a
// server would store as something else is refused before anything is sent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/server_sql.h"
#include "support/test_servers.h"
#include "zelk/sql/sql.h"

namespace {

using zelk::Error;
using zelk::ParseTimeText;
using zelk::TimePoint;
using zelk::sql::DB;

constexpr const char* kChildDriver = "ZELK_TIME_CHILD_DRIVER";
constexpr const char* kChildDb = "ZELK_TIME_CHILD_DB";
constexpr const char* kChildWrites = "ZELK_TIME_CHILD_WRITES";

// The hour that America/New_York's clocks repeat on 2024-11-03: 01:30 EDT
// and 01:30 EST.
const char* const kAroundTheChange[] = {"2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z"};

class TimePoints : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto cfg = zelk::testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    cfg_ = *cfg;
    scratch_ = std::make_unique<zelk::testenv::ScratchDb>(cfg_, true, "ztp");
    ASSERT_OK(scratch_->Err());
    db_ = scratch_->Open();
    ASSERT_OK(db_.Exec(pg() ? "CREATE TABLE t (id int, at timestamp)"
                            : "CREATE TABLE t (id int, at datetime(6))")
                  .err);
  }
  void TearDown() override {
    if (db_.valid()) (void)db_.Close();  // done with it
    scratch_.reset();
  }
  bool pg() const { return GetParam() == "postgres"; }
  std::string P(const std::string& sql) const {
    return pg() ? zelk::testenv::NumberedPlaceholders(sql) : sql;
  }
  long long rows() {
    long long n = -1;
    Error err = db_.QueryRow("SELECT COUNT(*) FROM t").Scan(&n);
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  // Runs this program's child test with `tz` as its zone; what it printed.
  std::string child(const std::string& tz, bool writes) {
    setenv(kChildDriver, GetParam().c_str(), 1);
    setenv(kChildDb, scratch_->Name().c_str(), 1);
    setenv(kChildWrites, writes ? "1" : "0", 1);
    const std::string command = "TZ=" + tz + " /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=ChildProcess.WritesOrReadsTimePoints 2>&1";
    std::string output;
    FILE* p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p) {
      char buffer[4096];
      while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
      const int status = pclose(p);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    }
    unsetenv(kChildDriver);
    unsetenv(kChildDb);
    unsetenv(kChildWrites);
    return output;
  }

  zelk::Cfg cfg_;
  std::unique_ptr<zelk::testenv::ScratchDb> scratch_;
  DB db_;
};

TEST_P(TimePoints, OnlyTheYearsOneTo9999AreSentAndEachReadsBackAsItself) {
  struct Case {
    TimePoint when;
    bool storable;
  };
  const Case cases[] = {
      {TimePoint(std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}), false},
      {TimePoint(TimePoint::Zero() - std::chrono::microseconds(1)), false},  // the year 0
      {TimePoint::FromUnixMicros(-70'000'000'000'000'000), false},           // long before
      {*ParseTimeText("9999-12-31T23:59:59.999999Z"), true},
      {*ParseTimeText("0001-01-01T00:00:00.000001Z"), true},
      {*ParseTimeText("2024-11-03T06:30:00.5Z"), true},
  };
  int id = 0;
  for (const Case& c : cases) {
    const std::string text = zelk::FormatRfc3339(c.when);
    const long long before = rows();
    auto [result, err] = db_.Exec(P("INSERT INTO t VALUES (?, ?)"), {++id, c.when});
    if (!c.storable) {
      ASSERT_TRUE(err) << text << " was taken";
      EXPECT_NE(err.Message().find("outside the years 1 to 9999"), std::string::npos)
          << err.Message();
      EXPECT_EQ(rows(), before) << text;
      continue;
    }
    ASSERT_OK(err);
    TimePoint read;
    ASSERT_OK(db_.QueryRow(P("SELECT at FROM t WHERE id = ?"), {id}).Scan(&read));
    EXPECT_EQ(zelk::FormatRfc3339(read), text);
  }
  // The connection still serves statements after a refusal.
  EXPECT_EQ(rows(), 3);
}

// A row written by a process in New York, in the hour its clocks repeat,
// holds the UTC civil times, and reads back as the same two instants there
// and in a process of another zone.
TEST_P(TimePoints, ARowReadsBackAsTheSameInstantInEveryZone) {
  const std::string written = child("America/New_York", true);
  for (const std::string& output :
       {written, child("Asia/Kolkata", false), child("America/New_York", false)}) {
    for (int i = 0; i < 2; ++i) {
      std::string line = "read " + std::to_string(i + 1) + " " + kAroundTheChange[i];
      EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
  }
  std::string stored;
  ASSERT_OK(db_.QueryRow(pg() ? "SELECT string_agg(at::text, ',' ORDER BY id) FROM t"
                              : "SELECT GROUP_CONCAT(CAST(at AS CHAR) ORDER BY id) FROM t")
                .Scan(&stored));
  EXPECT_EQ(stored, pg() ? "2024-11-03 05:30:00,2024-11-03 06:30:00"
                         : "2024-11-03 05:30:00.000000,2024-11-03 06:30:00.000000");
}

INSTANTIATE_TEST_SUITE_P(Servers, TimePoints, testing::Values("postgres", "mysql"),
                         zelk::testenv::DriverName);

// Not a test of its own: a process of another zone for ARowReadsBackAs...
TEST(ChildProcess, WritesOrReadsTimePoints) {
  auto driver = zelk::testenv::Env(kChildDriver);
  if (!driver) GTEST_SKIP() << "runs only as a child of TimePoints";
  auto cfg = zelk::testenv::ServerCfg(*driver);
  ASSERT_TRUE(cfg);
  auto [db, err] = DB::Open(*driver, cfg->dns(*zelk::testenv::Env(kChildDb)));
  ASSERT_OK(err);
  const bool pg = *driver == "postgres";
  if (zelk::testenv::Env(kChildWrites) == "1") {
    for (int i = 0; i < 2; ++i) {
      ASSERT_OK(db.Exec(pg ? "INSERT INTO t VALUES ($1, $2)" : "INSERT INTO t VALUES (?, ?)",
                        {i + 1, *ParseTimeText(kAroundTheChange[i])})
                    .err);
    }
  }
  auto [rows, queryErr] = db.Query("SELECT id, at FROM t ORDER BY id");
  ASSERT_OK(queryErr);
  while (rows.Next()) {
    long long id = 0;
    TimePoint at;
    ASSERT_OK(rows.Scan(&id, &at));
    std::printf("read %lld %s\n", id, zelk::FormatRfc3339(at).c_str());
  }
  ASSERT_OK(rows.Err());
  (void)rows.Close();  // read to the end
  (void)db.Close();    // done with it
}

}  // namespace
