// The PostgreSQL connection string's zelk_transaction_pooler option, which
// libpq does not know: taken out of the string in either of its forms
// before libpq reads it. With it on, statements with arguments are sent as
// the unnamed statement (the session keeps no named one, which a pooler in
// transaction mode could hand to another client's session); off, they are
// prepared once under a name. A value other than 0 or 1 is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/scratch_db.h"

namespace {

using zelk::sql::DB;

// Named statements the session holds after running a statement with
// arguments twice on a pool of one connection.
long long namedAfterTwoRuns(DB& db) {
  db.SetMaxOpenConns(1);
  long long v = 0;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(db.QueryRow("SELECT $1::int + 1", {i}).Scan(&v));
  EXPECT_EQ(v, 2);
  long long named = -1;
  EXPECT_FALSE(db.QueryRow("SELECT count(*) FROM pg_prepared_statements").Scan(&named));
  return named;
}

TEST(PostgresPoolerOption, ChoosesUnnamedStatementsInBothForms) {
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb scratch(*cfg);
  ASSERT_FALSE(scratch.Err()) << scratch.Err().Message();
  const std::string uri = scratch.Dsn();  // has a query: sslmode
  const std::string keywords = "host=" + cfg->Host + " port=" + std::to_string(cfg->Port) +
                               " user=" + cfg->User + " password='" + cfg->Password +
                               "' dbname=" + scratch.Name() + " sslmode=disable";
  zelk::Cfg pooled = *cfg;
  pooled.TransactionPooler = true;
  struct Case {
    std::string dsn;
    long long named;
  };
  const Case cases[] = {
      {uri, 1},
      {uri + "&zelk_transaction_pooler=1", 0},
      {uri + "&zelk_transaction_pooler=0", 1},
      {"zelk_transaction_pooler=1 " + keywords, 0},
      {keywords + " zelk_transaction_pooler = 'true'", 0},
      {pooled.dns(scratch.Name()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto [db, err] = DB::Open("postgres", c.dsn);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(namedAfterTwoRuns(db), c.named);
    (void)db.Close();  // done with it
  }
  auto [bad, badErr] = DB::Open("postgres", uri + "&zelk_transaction_pooler=maybe");
  ASSERT_TRUE(badErr);
  EXPECT_NE(badErr.Message().find("zelk_transaction_pooler must be 0 or 1"), std::string::npos)
      << badErr.Message();
}

// Sent as the unnamed statement, a statement keeps the time limit of every
// other: one past it is cancelled and fails as a timeout, and one that runs
// well after the connection's last statement has the whole limit again.
TEST(PostgresPoolerOption, UnnamedStatementsKeepTheTimeLimit) {
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb scratch(*cfg);
  ASSERT_FALSE(scratch.Err()) << scratch.Err().Message();
  auto [db, err] = DB::Open("postgres", scratch.Dsn() + "&zelk_transaction_pooler=1");
  ASSERT_FALSE(err) << err.Message();
  db.SetMaxOpenConns(1);
  zelk::sql::Timeouts limits;
  limits.io = std::chrono::milliseconds(400);
  db.SetTimeouts(limits);
  long long v = 0;
  ASSERT_FALSE(db.QueryRow("SELECT $1::int", {1}).Scan(&v));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // longer than the limit
  zelk::Error again = db.QueryRow("SELECT $1::int", {2}).Scan(&v);
  EXPECT_FALSE(again) << again.Message();
  EXPECT_EQ(v, 2);
  zelk::Error slow = db.Exec("SELECT pg_sleep($1)", {5}).err;
  EXPECT_EQ(slow.Category(), zelk::ErrorCategory::Timeout) << slow.Message();
  EXPECT_FALSE(db.QueryRow("SELECT $1::int", {3}).Scan(&v));
  EXPECT_EQ(v, 3);
  (void)db.Close();  // done with it
}

}  // namespace
