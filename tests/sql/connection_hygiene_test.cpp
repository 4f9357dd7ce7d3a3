// A connection goes back to the pool clean or not at all, every error of a
// statement reaches its caller, and nothing waits for ever. Against the real
// servers; faults of an exact moment (a stalled or cut connection) through a
// TCP relay in front of them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/server_sql.h"
#include "tcp_relay.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Hygiene : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto cfg = testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << testenv::kNoServer;
    cfg_ = *cfg;
    scratch_ = std::make_unique<testenv::ScratchDb>(cfg_, true, "zhy");
    ASSERT_FALSE(scratch_->Err()) << scratch_->Err().Message();
    db_ = scratch_->Open();
    ASSERT_TRUE(db_.valid());
    ASSERT_OK(db_.Exec(pg() ? "CREATE TABLE t (id serial PRIMARY KEY, v int)"
                            : "CREATE TABLE t (id int AUTO_INCREMENT PRIMARY KEY, v int)")
                  .err);
  }
  void TearDown() override {
    (void)db_.Close();  // done with it
    scratch_.reset();
  }

  bool pg() const { return GetParam() == "postgres"; }
  // "?" placeholders in the MySQL form, $n in the PostgreSQL form.
  std::string P(const std::string& sql) const {
    return pg() ? testenv::NumberedPlaceholders(sql) : sql;
  }
  long long count(const std::string& where = "1=1") {
    long long n = -1;
    auto fresh = scratch_->Open();
    Error e = fresh.QueryRow("SELECT COUNT(*) FROM t WHERE " + where).Scan(&n);
    (void)fresh.Close();  // the count is what is wanted
    EXPECT_FALSE(e) << e.Message();
    return n;
  }
  // A pool on the scratch database through `relay`.
  DB throughRelay(const testenv::TcpRelay& relay) {
    Cfg c = cfg_;
    c.Port = relay.Port();
    return DB::Open(c.Driver, c.dns(scratch_->Name())).value;
  }

  Cfg cfg_;
  std::unique_ptr<testenv::ScratchDb> scratch_;
  DB db_;
};

// A ROLLBACK that fails because a result is still being read leaves the
// transaction open on the connection: that connection must not serve the next
// Begin, which would otherwise commit the rolled-back row.
TEST_P(Hygiene, AFailedRollbackNeverLeavesItsTransactionToTheNextCaller) {
  db_.SetMaxOpenConns(1);
  for (int i = 0; i < 3; ++i) ASSERT_OK(db_.Exec(P("INSERT INTO t (v) VALUES (?)"), {i}).err);
  {
    auto [tx, err] = db_.Begin();
    ASSERT_OK(err);
    ASSERT_OK(tx.Exec(P("INSERT INTO t (v) VALUES (?)"), {99}).err);
    // A result still being read (PostgreSQL: the pending results of a
    // multi-statement text; MySQL: an unbuffered result) keeps the
    // connection busy, so the ROLLBACK cannot run.
    auto [rows, qerr] = tx.Query("SELECT v FROM t; SELECT 1");
    ASSERT_OK(qerr);
    ASSERT_TRUE(rows.Next());
    Error rb = tx.Rollback();
    ASSERT_TRUE(rb) << "the rollback ran although a result was unread";
    if (!pg()) {
      EXPECT_EQ(rb.Number(), 2014) << rb.Message();
    }
    (void)rows.Close();  // the rollback's error is the one checked
  }
  EXPECT_EQ(db_.Stats().openConnections, 0) << "the connection with the open transaction was kept";
  {
    auto [tx, err] = db_.Begin();
    ASSERT_OK(err);
    ASSERT_OK(tx.Commit());
  }
  ASSERT_OK(db_.Exec(P("INSERT INTO t (v) VALUES (?)"), {5}).err);
  EXPECT_EQ(count("v = 99"), 0) << "the rolled-back row was committed";
  EXPECT_EQ(count("v = 5"), 1) << "a later autocommit write was lost";
}

// The errors of later statements of a multi-statement text reach the caller,
// through QueryRow and through Next/Err/Close alike; the row the text
// inserted was rolled back with it.
// Tests of one server's own features.
class PgHygiene : public Hygiene {};
class MyHygiene : public Hygiene {};

TEST_P(PgHygiene, EveryStatementOfAMultiStatementTextReportsItsError) {
  const std::string text = "INSERT INTO t (v) VALUES (1) RETURNING id; SELECT 1/0";
  long long id = 0;
  Error e = db_.QueryRow(text).Scan(&id);
  ASSERT_TRUE(e) << "QueryRow reported success";
  EXPECT_EQ(e.SqlState(), "22012") << e.Message();

  auto [rows, err] = db_.Query(text);
  ASSERT_OK(err);
  int seen = 0;
  while (rows.Next()) ++seen;
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(rows.Err().SqlState(), "22012") << rows.Err().Message();

  auto [rows2, err2] = db_.Query(text);
  ASSERT_OK(err2);
  ASSERT_TRUE(rows2.Next());
  Error closed = rows2.Close();
  EXPECT_EQ(closed.SqlState(), "22012") << "Close of an unread failing text: " << closed.Message();

  // A failure in the middle of several result sets, reached by NextResultSet.
  auto [rows3, err3] = db_.Query("SELECT 1; SELECT 1/0; SELECT 3");
  ASSERT_OK(err3);
  while (rows3.Next()) {
  }
  EXPECT_FALSE(rows3.NextResultSet());
  EXPECT_EQ(rows3.Err().SqlState(), "22012") << rows3.Err().Message();
  EXPECT_EQ(count(), 0);
}

// An error that ends a result's rows (here the session's statement time
// limit, met while the rows are made) fails the statement, whether the rows
// are dropped by Exec or by closing a later result set that was never read;
// the session is usable afterwards.
TEST_P(Hygiene, AnErrorThatEndsTheRowsOfAResultIsReported) {
  auto [conn, err] = db_.AcquireConn();
  ASSERT_OK(err);
  ASSERT_OK(
      conn.Exec(pg() ? "SET statement_timeout = 50" : "SET SESSION max_statement_time = 0.05").err);
  const std::string sleep = pg() ? "SELECT pg_sleep(5)" : "SELECT SLEEP(5)";
  Error execErr = conn.Exec(sleep).err;
  EXPECT_TRUE(execErr) << "Exec of a statement stopped by its time limit reported success";
  EXPECT_EQ(execErr.Category(), ErrorCategory::Timeout) << execErr.Message();

  auto [rows, qerr] = conn.Query("SELECT 1; " + sleep);
  if (!qerr) {  // PostgreSQL runs the whole text before the first result is read
    ASSERT_TRUE(rows.Next());
    Error closed = rows.Close();
    EXPECT_TRUE(closed) << "Close dropped the error of a later statement";
    EXPECT_EQ(closed.Category(), ErrorCategory::Timeout) << closed.Message();
  } else {
    EXPECT_EQ(qerr.Category(), ErrorCategory::Timeout) << qerr.Message();
  }
  long long one = 0;
  ASSERT_OK(conn.QueryRow("SELECT 1").Scan(&one));
  EXPECT_EQ(one, 1);
  ASSERT_OK(conn.Close());
}

// COPY through Exec or Query fails at once with a clear error, and the
// connection is usable afterwards.
TEST_P(PgHygiene, CopyIsRefusedAndTheConnectionStaysUsable) {
  db_.SetMaxOpenConns(1);
  ASSERT_OK(db_.Exec("INSERT INTO t (v) VALUES (1), (2)").err);
  for (const char* sql :
       {"COPY t TO STDOUT", "COPY t FROM STDIN", "SELECT 1; COPY t TO STDOUT; SELECT 2"}) {
    SCOPED_TRACE(sql);
    auto r = db_.Exec(sql);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find("COPY is not supported"), std::string::npos) << r.err.Message();
    auto [rows, qerr] = db_.Query(sql);
    Error got = qerr;
    if (!got) {
      while (rows.Next()) {
      }
      got = rows.Err();
      if (!got) got = rows.Close();
    }
    EXPECT_TRUE(got) << "Query of a COPY reported success";
    long long n = 0;
    ASSERT_OK(db_.QueryRow("SELECT COUNT(*) FROM t").Scan(&n));
    EXPECT_EQ(n, 2);
  }
  EXPECT_EQ(count(), 2);
}

// A cached prepared statement whose columns were renamed reports the new
// names, so values land in the right fields.
TEST_P(Hygiene, ACachedStatementSeesRenamedColumns) {
  ASSERT_OK(db_.Exec("CREATE TABLE r (id int PRIMARY KEY, a int, b int)").err);
  ASSERT_OK(db_.Exec("INSERT INTO r VALUES (1, 10, 20)").err);
  db_.SetMaxOpenConns(1);
  const std::string sql = P("SELECT * FROM r WHERE id = ?");
  auto columnsNow = [&] {
    auto [rows, err] = db_.Query(sql, {1});
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> names = rows.ColumnNames();
    std::vector<long long> values(names.size());
    EXPECT_TRUE(rows.Next());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_FALSE(rows.ScanColumn(i, &values[i]));
    (void)rows.Close();  // the values are what is checked
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
      out += names[i] + "=" + std::to_string(values[i]) + " ";
    return out;
  };
  EXPECT_EQ(columnsNow(), "id=1 a=10 b=20 ");
  ASSERT_OK(db_.Exec("ALTER TABLE r RENAME COLUMN a TO tmp; ALTER TABLE r RENAME COLUMN b TO a; "
                     "ALTER TABLE r RENAME COLUMN tmp TO b")
                .err);
  EXPECT_EQ(columnsNow(), "id=1 b=10 a=20 ");
}

// The same statement run again on a Conn while an earlier Cursor of it is still
// open never hands the first Cursor the second result.
TEST_P(Hygiene, RunningAStatementAgainNeverFeedsAnOpenRows) {
  for (int i = 1; i <= 4; ++i) ASSERT_OK(db_.Exec(P("INSERT INTO t (v) VALUES (?)"), {i}).err);
  auto [conn, err] = db_.AcquireConn();
  ASSERT_OK(err);
  const std::string sql = P("SELECT v FROM t WHERE v >= ? ORDER BY v");
  auto [first, e1] = conn.Query(sql, {1});
  ASSERT_OK(e1);
  ASSERT_TRUE(first.Next());
  auto [second, e2] = conn.Query(sql, {3});
  if (!e2) {
    // Held in full by the client: both cursors read their own rows.
    std::vector<long long> got;
    while (second.Next()) got.push_back(second.At(0).Int());
    EXPECT_EQ(got, (std::vector<long long>{3, 4}));
  }
  std::vector<long long> rest;
  long long v = 0;
  ASSERT_OK(first.Scan(&v));
  rest.push_back(v);
  while (first.Next()) {
    ASSERT_OK(first.Scan(&v));
    rest.push_back(v);
  }
  ASSERT_OK(first.Err());
  EXPECT_EQ(rest, (std::vector<long long>{1, 2, 3, 4}));
  ASSERT_OK(first.Close());
  auto [again, e3] = conn.Query(sql, {4});
  ASSERT_OK(e3);
  ASSERT_TRUE(again.Next());
  EXPECT_EQ(again.At(0).Int(), 4);
}

// A prepared CALL that returns a result set: its rows are readable, and
// neither Exec nor Query leaves results pending on the connection.
TEST_P(MyHygiene, APreparedCallLeavesNothingPending) {
  ASSERT_OK(
      db_.Exec("CREATE PROCEDURE p(IN x INT) BEGIN SELECT x AS a; SELECT x + 1 AS b; END").err);
  db_.SetMaxOpenConns(1);
  for (int round = 0; round < 3; ++round) {
    ASSERT_OK(db_.Exec("CALL p(?)", {7}).err);
    auto [rows, err] = db_.Query("CALL p(?)", {8});
    ASSERT_OK(err);
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.At(0).Int(), 8);
    ASSERT_OK(rows.Close());
    long long one = 0;
    ASSERT_OK(db_.QueryRow("SELECT ? + 0", {1}).Scan(&one));
    EXPECT_EQ(one, 1);
  }
  EXPECT_EQ(db_.Stats().openConnections, 1);
}

// A caller waits for a free connection at most Timeouts::poolWait, then gets
// a clear error; the pool's counts stay right and it serves once a
// connection is free.
TEST_P(Hygiene, WaitingForAConnectionHasATimeLimit) {
  db_.SetMaxOpenConns(1);
  db_.SetTimeouts({.poolWait = 300ms});
  auto [conn, err] = db_.AcquireConn();
  ASSERT_OK(err);
  auto start = Clock::now();
  auto r = db_.Exec("SELECT 1");
  auto waited = Clock::now() - start;
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsPoolTimeout(r.err)) << r.err.Message();
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s) << "the wait limit did not hold";
  auto s = db_.Stats();
  EXPECT_EQ(s.openConnections, 1);
  EXPECT_EQ(s.inUse, 1);
  EXPECT_EQ(s.waitCount, 1);
  ASSERT_OK(conn.Close());
  ASSERT_OK(db_.Exec("SELECT 1").err);
  EXPECT_EQ(db_.Stats().inUse, 0);
}

// Faults of the exact moment, through the relay: the caller gets an error
// within the I/O limit, the pool's counts stay right, the next call works.
TEST_P(Hygiene, AStalledConnectionFailsItsCallerWithinTheLimit) {
  testenv::TcpRelay relay(cfg_.Host, int(cfg_.Port));
  ASSERT_GT(relay.Port(), 0);
  DB db = throughRelay(relay);
  db.SetTimeouts({.connect = 2s, .io = 1s, .poolWait = 2s});
  db.SetMaxOpenConns(1);
  ASSERT_OK(db.Ping());  // one idle connection, then half-open
  relay.Stall();
  auto start = Clock::now();
  auto r = db.Exec("SELECT 1");
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.err) << "a call on a half-open connection succeeded";
  EXPECT_LT(took, 6s) << r.err.Message();
  auto s = db.Stats();
  EXPECT_EQ(s.openConnections, 0) << "the dead connection stayed in the pool";
  EXPECT_EQ(s.inUse, 0);
  ASSERT_OK(db.Exec("SELECT 1").err);  // a new connection through the relay

  // Stalled in the middle of a result.
  std::string big = pg() ? "SELECT g, repeat('x', 200) FROM generate_series(1, 20000) g"
                         : "SELECT seq, REPEAT('x', 200) FROM seq_1_to_20000";
  relay.StallAfter(4096);
  start = Clock::now();
  auto [rows, qerr] = db.Query(big);
  Error got = qerr;
  if (!got) {
    while (rows.Next()) {
    }
    got = rows.Err();
    (void)rows.Close();  // the error read is the one checked
  }
  took = Clock::now() - start;
  ASSERT_TRUE(got) << "a result stalled midway was read as complete";
  EXPECT_LT(took, 6s) << got.Message();
  EXPECT_EQ(db.Stats().openConnections, 0);
  ASSERT_OK(db.Exec("SELECT 1").err);
  EXPECT_EQ(db.Stats().openConnections, 1);
  (void)db.Close();  // done with it
}

TEST_P(Hygiene, ACutInTheMiddleOfATransactionLosesOnlyThatTransaction) {
  testenv::TcpRelay relay(cfg_.Host, int(cfg_.Port));
  ASSERT_GT(relay.Port(), 0);
  DB db = throughRelay(relay);
  db.SetTimeouts({.connect = 2s, .io = 2s, .poolWait = 2s});
  db.SetMaxOpenConns(1);
  {
    auto [tx, err] = db.Begin();
    ASSERT_OK(err);
    ASSERT_OK(tx.Exec(P("INSERT INTO t (v) VALUES (?)"), {42}).err);
    relay.Cut();
    auto start = Clock::now();
    Error c = tx.Commit();
    EXPECT_TRUE(c) << "a commit over a cut connection succeeded";
    EXPECT_LT(Clock::now() - start, 6s);
  }
  auto s = db.Stats();
  EXPECT_EQ(s.openConnections, 0);
  EXPECT_EQ(s.inUse, 0);
  ASSERT_OK(db.Exec(P("INSERT INTO t (v) VALUES (?)"), {43}).err);
  EXPECT_EQ(count("v = 42"), 0);
  EXPECT_EQ(count("v = 43"), 1);
  (void)db.Close();  // done with it
}

// A server that accepts the TCP connection but never answers the login.
TEST_P(Hygiene, ConnectingToAServerThatNeverAnswersHasATimeLimit) {
  testenv::TcpRelay relay(cfg_.Host, int(cfg_.Port));
  ASSERT_GT(relay.Port(), 0);
  DB db = throughRelay(relay);
  db.SetTimeouts({.connect = 2s, .io = 2s, .poolWait = 2s});
  relay.StallNew();
  auto start = Clock::now();
  Error e = db.Ping();
  auto took = Clock::now() - start;
  EXPECT_EQ(relay.Accepted(), 1);
  ASSERT_TRUE(e);
  EXPECT_LT(took, 8s) << e.Message();
  EXPECT_EQ(db.Stats().openConnections, 0);
  (void)db.Close();  // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, Hygiene, testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Postgres, PgHygiene, testing::Values("postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Mysql, MyHygiene, testing::Values("mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zelk::sql
