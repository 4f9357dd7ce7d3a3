// Every error has a category, the same for every server, mapped by the driver
// that built it, and a server's error keeps the server's own code. Each
// category the test servers can show is provoked for real, one table of cases
// per server: by a statement, by a second session (a deadlock, a concurrent
// update, a killed session), by a login without rights, by connects that
// fail, and by zelk's own time limits (a link stalled through the TCP relay,
// a pool at its limit).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "support/assertions.h"
#include "support/scratch_db.h"
#include "tcp_relay.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

using namespace std::chrono_literals;

// The case functions below reach the fixture's pools and settings.
class ErrorCategories : public ::testing::TestWithParam<std::string> {
 public:
  void SetUp() override {
    auto cfg = testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << testenv::kNoServer;
    cfg_ = *cfg;
    scratch_ = std::make_unique<testenv::ScratchDb>(cfg_, true, "zec");
    ASSERT_FALSE(scratch_->Err()) << scratch_->Err().Message();
    db_ = scratch_->Open();
    ASSERT_TRUE(db_.valid());
    ASSERT_OK(db_.Exec("CREATE TABLE parent (id int PRIMARY KEY, v int)").err);
    ASSERT_OK(db_.Exec("CREATE TABLE child (id int PRIMARY KEY, parent_id int, "
                       "FOREIGN KEY (parent_id) REFERENCES parent (id))")
                  .err);
    ASSERT_OK(db_.Exec("INSERT INTO parent (id, v) VALUES (1, 0), (2, 0)").err);
  }
  void TearDown() override {
    (void)db_.Close();  // the scratch database goes with its sessions
    if (!login_.empty() && scratch_) {
      (void)scratch_->Server().Exec(pg() ? "DROP ROLE IF EXISTS " + login_
                                         : "DROP USER IF EXISTS '" + login_ + "'@'%'");
    }
    scratch_.reset();
  }

  bool pg() const { return GetParam() == "postgres"; }

  // The server's code on an error: the SQLSTATE on PostgreSQL, the error
  // number on MySQL.
  std::string code(const Error& err) const {
    return pg() ? err.SqlState() : std::to_string(err.Number());
  }

  // A pool on the scratch database through `relay`, with short time limits.
  DB throughRelay(const testenv::TcpRelay& relay) {
    Cfg c = cfg_;
    c.Port = relay.Port();
    DB db = DB::Open(c.Driver, c.dns(scratch_->Name())).value;
    db.SetTimeouts({.connect = 2s, .io = 1s, .poolWait = 2s});
    return db;
  }

  // A login of its own that holds no rights on the scratch database's
  // tables, with a password made up for this run.
  Cfg loginWithoutRights() {
    login_ = testenv::UniqueDbName("zec_login");
    std::string password = std::to_string(std::random_device{}()) + "Pw";
    Error made =
        pg() ? scratch_->Server()
                   .Exec("CREATE ROLE " + login_ + " LOGIN PASSWORD '" + password + "'")
                   .err
             : scratch_->Server()
                   .Exec("CREATE USER '" + login_ + "'@'%' IDENTIFIED BY '" + password + "'")
                   .err;
    EXPECT_FALSE(made) << made.Message();
    Cfg c = cfg_;
    c.User = login_;
    c.Password = password;
    return c;
  }

  Cfg cfg_;
  std::unique_ptr<testenv::ScratchDb> scratch_;
  DB db_;
  std::string login_;
};

// Whether the error says the statement's outcome is unknown.
enum class Outcome {
  Known,    // the server answered, or nothing was sent
  Unknown,  // the link went after the statement went out
  Either,   // by timing: a dead link found by the write (known) or the read
};

struct Case {
  const char* what;
  std::function<Error(ErrorCategories&)> provoke;
  ErrorCategory category;
  // The codes the server may give (some faults show one of a few, by
  // timing); empty for zelk's own errors, which carry none.
  std::vector<std::string> codes;
  Outcome outcome = Outcome::Known;
};

std::function<Error(ErrorCategories&)> statement(std::string sql) {
  return [sql](ErrorCategories& t) { return t.db_.Exec(sql).err; };
}

// Two transactions that each wait for a row the other holds: the server
// gives up one of them.
Error deadlock(ErrorCategories& t) {
  auto [first, err1] = t.db_.Begin();
  auto [second, err2] = t.db_.Begin();
  if (err1 || err2) return err1 ? err1 : err2;
  if (auto e = first.Exec("UPDATE parent SET v = 1 WHERE id = 1").err) return e;
  if (auto e = second.Exec("UPDATE parent SET v = 2 WHERE id = 2").err) return e;
  Error firstErr;
  std::thread waiter([&] { firstErr = first.Exec("UPDATE parent SET v = 1 WHERE id = 2").err; });
  std::this_thread::sleep_for(100ms);  // the first waits before the second closes the cycle
  Error secondErr = second.Exec("UPDATE parent SET v = 2 WHERE id = 1").err;
  // Ending the victim's transaction lets the other one through.
  if (secondErr) (void)second.Rollback();  // a victim's rollback: its error says nothing new
  waiter.join();
  (void)first.Rollback();  // whatever it holds is the test's own scratch
  (void)second.Rollback();
  return secondErr ? secondErr : firstErr;
}

// A repeatable-read transaction that updates a row another session changed
// after its snapshot was taken.
Error concurrentUpdate(ErrorCategories& t) {
  auto [tx, err] = t.db_.Begin({.isolation = IsolationLevel::RepeatableRead});
  if (err) return err;
  long long v = 0;
  if (auto e = tx.QueryRow("SELECT v FROM parent WHERE id = 1").Scan(&v)) return e;
  if (auto e = t.db_.Exec("UPDATE parent SET v = 5 WHERE id = 1").err) return e;
  Error got = tx.Exec("UPDATE parent SET v = 6 WHERE id = 1").err;
  (void)tx.Rollback();  // the transaction is aborted already
  return got;
}

// A session that the server is asked to end, used once more.
Error killedSession(ErrorCategories& t) {
  auto [conn, err] = t.db_.AcquireConn();
  if (err) return err;
  long long id = 0;
  const char* idQuery = t.pg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
  if (auto e = conn.QueryRow(idQuery).Scan(&id)) return e;
  std::string kill = t.pg() ? "SELECT pg_terminate_backend(" + std::to_string(id) + ")"
                            : "KILL " + std::to_string(id);
  if (auto e = t.db_.Exec(kill).err) return e;
  // pg_terminate_backend only signals the session: wait until it is gone.
  std::string alive = t.pg() ? "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = "
                             : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ";
  for (int i = 0; i < 100; ++i) {
    long long n = 1;
    if (auto e = t.db_.QueryRow(alive + std::to_string(id)).Scan(&n)) return e;
    if (n == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  return conn.Exec("SELECT 1").err;
}

// A session whose statement runs past the server's own time limit.
Error serverTimeLimit(ErrorCategories& t) {
  auto [conn, err] = t.db_.AcquireConn();
  if (err) return err;
  const char* limit =
      t.pg() ? "SET statement_timeout = 50" : "SET SESSION max_statement_time = 0.05";
  if (auto e = conn.Exec(limit).err) return e;
  return conn.Exec(t.pg() ? "SELECT pg_sleep(5)" : "SELECT SLEEP(5)").err;
}

// A login without rights reads a table.
Error noRights(ErrorCategories& t) {
  Cfg login = t.loginWithoutRights();
  auto [db, err] = DB::Open(login.Driver, login.dns(t.scratch_->Name()));
  if (err) return err;
  Error got = db.Exec("SELECT v FROM parent").err;
  (void)db.Close();  // the error above is what the case is about
  return got;
}

// A server that stops answering in the middle of a session: zelk's I/O time
// limit ends the call.
Error stalledLink(ErrorCategories& t) {
  testenv::TcpRelay relay(t.cfg_.Host, int(t.cfg_.Port));
  DB db = t.throughRelay(relay);
  if (auto e = db.Ping()) return e;
  relay.Stall();
  Error got = db.Exec("SELECT 1").err;
  (void)db.Close();  // the stalled connection is gone already
  return got;
}

// The network drops the link of an idle session.
Error cutLink(ErrorCategories& t) {
  testenv::TcpRelay relay(t.cfg_.Host, int(t.cfg_.Port));
  DB db = t.throughRelay(relay);
  auto [conn, err] = db.AcquireConn();
  if (err) return err;
  relay.Cut();
  Error got = conn.Exec("SELECT 1").err;
  (void)conn.Close();  // the connection is broken; closing it only drops it
  (void)db.Close();
  return got;
}

// Every connection of the pool is in use for longer than a caller waits.
Error fullPool(ErrorCategories& t) {
  DB db = t.scratch_->Open();
  db.SetMaxOpenConns(1);
  db.SetTimeouts({.poolWait = 100ms});
  auto [held, err] = db.AcquireConn();
  if (err) return err;
  Error got = db.Exec("SELECT 1").err;
  (void)held.Close();  // a healthy connection back to a pool that closes next
  (void)db.Close();
  return got;
}

// An address where nothing listens any more: no link can be made.
Error nobodyListens(ErrorCategories& t) {
  Cfg c = t.cfg_;
  {
    testenv::TcpRelay gone(t.cfg_.Host, int(t.cfg_.Port));
    c.Port = gone.Port();
  }
  DB db = DB::Open(c.Driver, c.dns(t.scratch_->Name())).value;
  Error got = db.Ping();
  (void)db.Close();  // no connection was made
  return got;
}

// A server that accepts the connection and never answers the login.
Error neverAnswers(ErrorCategories& t) {
  testenv::TcpRelay relay(t.cfg_.Host, int(t.cfg_.Port));
  DB db = t.throughRelay(relay);
  relay.StallNew();
  Error got = db.Ping();
  (void)db.Close();  // no connection was made
  return got;
}

const std::vector<Case>& postgresCases() {
  static const std::vector<Case> cases = {
      {"duplicate key",
       statement("INSERT INTO parent (id, v) VALUES (1, 0)"),
       ErrorCategory::DuplicateKey,
       {"23505"}},
      {"foreign key",
       statement("INSERT INTO child (id, parent_id) VALUES (1, 99)"),
       ErrorCategory::ForeignKey,
       {"23503"}},
      {"referenced row deleted",
       statement("INSERT INTO child VALUES (1, 1); DELETE FROM parent"),
       ErrorCategory::ForeignKey,
       {"23503"}},
      {"undefined table",
       statement("SELECT * FROM no_such_table"),
       ErrorCategory::UndefinedTable,
       {"42P01"}},
      {"undefined column",
       statement("SELECT no_such_column FROM parent"),
       ErrorCategory::UndefinedColumn,
       {"42703"}},
      {"syntax", statement("SELEC 1"), ErrorCategory::Syntax, {"42601"}},
      {"a login without rights", noRights, ErrorCategory::Permission, {"42501"}},
      {"concurrent update", concurrentUpdate, ErrorCategory::SerializationFailure, {"40001"}},
      {"deadlock", deadlock, ErrorCategory::SerializationFailure, {"40P01"}},
      {"write in a read-only transaction",
       statement("BEGIN READ ONLY; INSERT INTO parent (id, v) VALUES (3, 0)"),
       ErrorCategory::ReadOnly,
       {"25006"}},
      {"statement time limit", serverTimeLimit, ErrorCategory::Timeout, {"57014"}},
      // The dying session's own message, or libpq finding the socket closed.
      {"killed session",
       killedSession,
       ErrorCategory::ConnectionLost,
       {"57P01", ""},
       Outcome::Either},
      {"cut link", cutLink, ErrorCategory::ConnectionLost, {""}, Outcome::Either},
      {"stalled link", stalledLink, ErrorCategory::Timeout, {}, Outcome::Unknown},
      {"full pool", fullPool, ErrorCategory::Timeout, {}},
      {"nobody listens", nobodyListens, ErrorCategory::ConnectionLost, {""}},
      {"login never answered", neverAnswers, ErrorCategory::Timeout, {""}},
      {"division by zero", statement("SELECT 1 / 0"), ErrorCategory::Other, {"22012"}},
  };
  return cases;
}

const std::vector<Case>& mysqlCases() {
  static const std::vector<Case> cases = {
      {"duplicate key",
       statement("INSERT INTO parent (id, v) VALUES (1, 0)"),
       ErrorCategory::DuplicateKey,
       {"1062"}},
      {"foreign key",
       statement("INSERT INTO child (id, parent_id) VALUES (1, 99)"),
       ErrorCategory::ForeignKey,
       {"1452"}},
      {"referenced row deleted",
       statement("INSERT INTO child VALUES (1, 1); DELETE FROM parent"),
       ErrorCategory::ForeignKey,
       {"1451"}},
      {"undefined table",
       statement("SELECT * FROM no_such_table"),
       ErrorCategory::UndefinedTable,
       {"1146"}},
      {"undefined column",
       statement("SELECT no_such_column FROM parent"),
       ErrorCategory::UndefinedColumn,
       {"1054"}},
      {"syntax", statement("SELEC 1"), ErrorCategory::Syntax, {"1064"}},
      // Refused at login: the database is not the login's.
      {"a login without rights", noRights, ErrorCategory::Permission, {"1044"}},
      {"deadlock", deadlock, ErrorCategory::SerializationFailure, {"1213"}},
      {"write in a read-only transaction",
       statement("START TRANSACTION READ ONLY; INSERT INTO parent (id, v) VALUES (3, 0)"),
       ErrorCategory::ReadOnly,
       {"1792"}},
      {"statement time limit", serverTimeLimit, ErrorCategory::Timeout, {"1969"}},
      // The server's notice to the killed session, or the client finding the
      // socket closed, before or while it sends.
      {"killed session",
       killedSession,
       ErrorCategory::ConnectionLost,
       {"1927", "2006", "2013"},
       Outcome::Either},
      {"cut link", cutLink, ErrorCategory::ConnectionLost, {"2006", "2013"}, Outcome::Either},
      // The client library's own code for a read past the I/O limit.
      {"stalled link", stalledLink, ErrorCategory::Timeout, {"2013"}, Outcome::Unknown},
      {"full pool", fullPool, ErrorCategory::Timeout, {}},
      {"nobody listens", nobodyListens, ErrorCategory::ConnectionLost, {"2002", "2003"}},
      // The client library's code, and errno ETIMEDOUT.
      {"login never answered", neverAnswers, ErrorCategory::Timeout, {"2013"}},
      {"unknown variable", statement("SET no_such_variable = 1"), ErrorCategory::Other, {"1193"}},
  };
  return cases;
}

TEST_P(ErrorCategories, EachFaultHasItsCategoryAndKeepsTheServersCode) {
  for (const Case& c : pg() ? postgresCases() : mysqlCases()) {
    SCOPED_TRACE(c.what);
    Error err = c.provoke(*this);
    ASSERT_TRUE(err) << "the fault was not reported";
    EXPECT_EQ(ErrorCategoryName(err.Category()), ErrorCategoryName(c.category)) << err.Message();
    if (c.codes.empty()) {
      EXPECT_EQ(err.SqlState(), "") << err.Message();
      EXPECT_EQ(err.Number(), 0) << err.Message();
    } else {
      EXPECT_TRUE(std::find(c.codes.begin(), c.codes.end(), code(err)) != c.codes.end())
          << "code " << code(err) << ": " << err.Message();
    }
    if (c.outcome != Outcome::Either) {
      EXPECT_EQ(err.OutcomeUnknown(), c.outcome == Outcome::Unknown) << err.Message();
    }
  }
}

// A session ended by the server after its statement, or the COMMIT of its
// transaction, went out: no answer came, so whether it took effect is
// unknown, on every path a statement takes (text, prepared, a transaction's
// end). The statements sleep first, so the kill from a second session lands
// while they run; the COMMIT goes to a session killed just before.
TEST_P(ErrorCategories, SessionKilledAfterTheStatementWentOutLeavesTheOutcomeUnknown) {
  const std::string sleepy =
      pg() ? "INSERT INTO parent (id, v) SELECT 10 + $1, 0 FROM pg_sleep(1)"
           : "INSERT INTO parent (id, v) SELECT 10 + ?, 0 FROM (SELECT SLEEP(1)) s";
  auto sessionId = [&](Conn& c) {
    long long id = 0;
    EXPECT_OK(c.QueryRow(pg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()").Scan(&id));
    return id;
  };
  auto kill = [&](long long id) {
    EXPECT_OK(db_.Exec(pg() ? "SELECT pg_terminate_backend(" + std::to_string(id) + ")"
                            : "KILL " + std::to_string(id))
                  .err);
  };
  // Runs `statement` on a session of its own, killed 300 ms into it.
  auto killedDuring = [&](const std::function<Error(Conn&)>& statement) {
    auto [conn, err] = db_.AcquireConn();
    EXPECT_OK(err);
    long long id = sessionId(conn);
    std::thread killer([&] {
      std::this_thread::sleep_for(300ms);
      kill(id);
    });
    Error got = statement(conn);
    killer.join();
    (void)conn.Close();  // broken: closing only drops it
    return got;
  };
  std::string text = sleepy;
  text.replace(text.find(pg() ? "$1" : "?"), pg() ? 2 : 1, "1");
  struct Path {
    const char* what;
    Error got;
  };
  const Path paths[] = {
      {"text", killedDuring([&](Conn& c) { return c.Exec(text).err; })},
      {"prepared", killedDuring([&](Conn& c) { return c.Exec(sleepy, {2}).err; })},
      {"commit",
       [&] {
         auto [conn, err] = db_.AcquireConn();
         EXPECT_OK(err);
         long long id = sessionId(conn);
         auto [tx, txErr] = conn.Begin();
         EXPECT_OK(txErr);
         EXPECT_OK(tx.Exec("INSERT INTO parent (id, v) VALUES (3, 0)").err);
         kill(id);
         std::this_thread::sleep_for(200ms);  // the server has closed its end
         Error got = tx.Commit();
         (void)conn.Close();  // broken: closing only drops it
         return got;
       }()},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    ASSERT_TRUE(path.got) << "the killed session reported success";
    EXPECT_EQ(ErrorCategoryName(path.got.Category()), "ConnectionLost") << path.got.Message();
    EXPECT_TRUE(path.got.OutcomeUnknown()) << path.got.Message();
  }
}

// A connection that fails before anything is sent, and a statement the
// server answers, leave nothing unknown; neither does an idle connection the
// server closed, which the pool finds before it sends anything and replaces.
TEST_P(ErrorCategories, NothingSentOrAnAnswerLeavesTheOutcomeKnown) {
  Error refused = nobodyListens(*this);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused.OutcomeUnknown()) << refused.Message();

  Error answered = db_.Exec("INSERT INTO parent (id, v) VALUES (1, 0)").err;
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered.OutcomeUnknown()) << answered.Message();

  db_.SetMaxOpenConns(1);
  long long id = 0;
  ASSERT_OK(db_.QueryRow(pg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()").Scan(&id));
  DB admin = scratch_->Open();
  ASSERT_OK(admin
                .Exec(pg() ? "SELECT pg_terminate_backend(" + std::to_string(id) + ")"
                           : "KILL " + std::to_string(id))
                .err);
  (void)admin.Close();                 // done with it
  std::this_thread::sleep_for(200ms);  // the server has closed its end
  long long other = 0;
  ASSERT_OK(db_.QueryRow(pg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()").Scan(&other));
  EXPECT_NE(other, id);
}

INSTANTIATE_TEST_SUITE_P(Servers, ErrorCategories, testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zelk::sql
