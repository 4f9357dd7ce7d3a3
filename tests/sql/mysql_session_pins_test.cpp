// A MySQL session is pinned to the rules the compiler's literals assume
// (utf8mb4, backslash escapes, autocommit) before any caller's statement
// runs, whichever path that first statement takes; the pins travel with it.
// A failing pin fails that statement, nothing of it runs, and the
// connection is not used again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/mysql_pins.h"
#include "support/assertions.h"
#include "support/private_server.h"
#include "support/scratch_db.h"
#include "support/test_servers.h"
#include "zelk/sql/budget.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

// The session's settings as the first statement sees them, and a literal
// read under them: "utf8mb4,utf8mb4,utf8mb4,ON,0,it's,1" when pinned (a
// backslash escapes the quote; 'ü' is one character).
const std::string kSessionSeen =
    "CONCAT_WS(',', @@SESSION.character_set_client, @@SESSION.character_set_connection, "
    "@@SESSION.character_set_results, @@SESSION.autocommit, "
    "LOCATE('NO_BACKSLASH_ESCAPES', @@SESSION.sql_mode), 'it\\'s', CHAR_LENGTH('\xc3\xbc'))";
const std::string kPinned = "utf8mb4,utf8mb4,utf8mb4,ON,0,it's,1";

std::string withoutMultiStatements(std::string dsn) {
  const std::string on = "multiStatements=true";
  auto at = dsn.find(on);
  if (at != std::string::npos) dsn.replace(at, on.size(), "multiStatements=false");
  return dsn;
}

// How a fresh pool's first statement is sent, and what it read.
struct FirstStatement {
  std::string name;
  bool multiStatements;
  std::function<Error(DB&, std::string&)> run;
};

// `seen`: what each statement reads (kSessionSeen unless another expression
// is given).
std::vector<FirstStatement> firstStatements(const std::string& seenExpr = kSessionSeen) {
  const std::string select = "SELECT " + seenExpr;
  return {
      {"text query", true,
       [=](DB& db, std::string& seen) { return db.QueryRow(select).Scan(&seen); }},
      {"text query, one statement per text", false,
       [=](DB& db, std::string& seen) { return db.QueryRow(select).Scan(&seen); }},
      {"prepared query with an argument", true,
       [=](DB& db, std::string& seen) {
         std::string tail;
         Error e = db.QueryRow(select + ", ?", {std::string("x")}).Scan(&seen, &tail);
         if (!e && tail != "x") e = Error("argument read back as " + tail);
         return e;
       }},
      {"prepared query without arguments", true,
       [=](DB& db, std::string& seen) {
         auto [cursor, err] = db.QueryPrepared(select);
         if (err) return err;
         Error e = cursor.Next() ? cursor.Scan(&seen) : Error("no row");
         Error closed = cursor.Close();
         return e ? e : closed;
       }},
      {"text exec", true,
       [=](DB& db, std::string& seen) {
         auto [conn, err] = db.AcquireConn();
         if (err) return err;
         if (Error e = conn.Exec("SET @seen = " + seenExpr).err) return e;
         Error e = conn.QueryRow("SELECT @seen").Scan(&seen);
         (void)conn.Close();  // the reading is what is checked
         return e;
       }},
      {"begin", true,
       [=](DB& db, std::string& seen) {
         auto [tx, err] = db.Begin();
         if (err) return err;
         Error e = tx.QueryRow(select).Scan(&seen);
         (void)tx.Rollback();  // it wrote nothing
         return e;
       }},
  };
}

// A server whose sessions start far from the pins: latin1 whatever the
// client asks for, NO_BACKSLASH_ESCAPES, autocommit off.
TEST(MysqlSessionPins, FirstStatementOfASessionSeesThePinsOnEveryPath) {
  if (!testenv::MysqlCfg()) GTEST_SKIP() << testenv::kNoServer;
  testenv::PrivateServer my("mysql",
                            "--sql-mode=NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES --autocommit=0 "
                            "--character-set-server=latin1 --collation-server=latin1_swedish_ci "
                            "--skip-character-set-client-handshake");
  ASSERT_TRUE(my.Started()) << "could not start a private MariaDB: see " << my.LogPath();
  testenv::ScratchDb scratch(my.Cfg(), true, "zpins");
  ASSERT_OK(scratch.Err());
  std::string defaults;
  ASSERT_OK(scratch.Server()
                .QueryRow("SELECT CONCAT_WS(',', @@GLOBAL.character_set_server, "
                          "@@GLOBAL.autocommit, @@GLOBAL.sql_mode)")
                .Scan(&defaults));
  EXPECT_EQ(defaults, "latin1,OFF,NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES");

  for (const auto& first : firstStatements()) {
    SCOPED_TRACE(first.name);
    const std::string dsn =
        first.multiStatements ? scratch.Dsn() : withoutMultiStatements(scratch.Dsn());
    auto [db, err] = DB::Open("mysql", dsn);
    ASSERT_OK(err);
    std::string seen;
    Error e = first.run(db, seen);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(seen, kPinned);
    (void)db.Close();  // done with it
  }

  // A Conn's session is reset when given back; the pins go with the next
  // caller's first statement on that same connection.
  auto [db, err] = DB::Open("mysql", scratch.Dsn());
  ASSERT_OK(err);
  db.SetMaxOpenConns(1);
  {
    auto [conn, cerr] = db.AcquireConn();
    ASSERT_OK(cerr);
    ASSERT_OK(conn.Exec("SET NAMES latin1").err);
    ASSERT_OK(conn.Exec("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES', autocommit = 0").err);
    ASSERT_OK(conn.Close());
  }
  EXPECT_EQ(db.Stats().openConnections, 1) << "the reset connection was not kept";
  std::string seen;
  ASSERT_OK(db.QueryRow("SELECT " + kSessionSeen).Scan(&seen));
  EXPECT_EQ(seen, kPinned);
  (void)db.Close();  // done with it
}

// A connection that the budget moves from one database's pool to another's
// (its session reset, its database changed) runs the next statement on the
// new database, pinned as a new session is, on every path; a name that needs
// quoting (a backquote in it) is reached as it is. A move to a database
// that is gone fails that statement with the server's error, and the
// connection is not kept.
TEST(MysqlSessionPins, AConnectionMovedToAnotherDatabaseRunsItsNextStatementThere) {
  auto cfg = testenv::MysqlCfg();
  if (!cfg) GTEST_SKIP() << testenv::kNoServer;
  testenv::ScratchDb from(*cfg, true, "zmove");
  ASSERT_OK(from.Err());
  // The other database's name holds a backquote: made and dropped here (the
  // scratch databases' names never need quoting).
  auto [admin, adminErr] = DB::Open("mysql", cfg->dns(""));
  ASSERT_OK(adminErr);
  struct Backquoted {
    DB& admin;
    std::string name = "zmove`q_" + std::to_string(getpid());
    std::string quoted = "`zmove``q_" + std::to_string(getpid()) + "`";
    ~Backquoted() { (void)admin.Exec("DROP DATABASE IF EXISTS " + quoted); }  // tear-down
  } to{admin};
  ASSERT_OK(admin.Exec("CREATE DATABASE " + to.quoted).err);
  const std::string seenExpr = "CONCAT_WS('|', DATABASE(), CONNECTION_ID(), " + kSessionSeen + ")";

  for (const auto& first : firstStatements(seenExpr)) {
    SCOPED_TRACE(first.name);
    auto budget = std::make_shared<ConnBudget>(1);
    auto open = [&](const std::string& dsn) {
      auto [db, err] = DB::Open("mysql", first.multiStatements ? dsn : withoutMultiStatements(dsn));
      EXPECT_OK(err);
      db.UseBudget(budget);
      return db;
    };
    DB a = open(from.Dsn()), b = open(cfg->dns(to.name));
    std::string session;
    ASSERT_OK(a.QueryRow("SELECT CONNECTION_ID()").Scan(&session));
    for (auto [pool, name] : {std::pair{&b, to.name}, std::pair{&a, from.Name()}}) {
      std::string seen;
      Error e = first.run(*pool, seen);
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(seen, name + "|" + session + "|" + kPinned) << "not moved, or not there";
    }
    (void)b.Close();  // done with it
    (void)a.Close();  // done with it
  }

  auto budget = std::make_shared<ConnBudget>(1);
  auto [a, aErr] = DB::Open("mysql", from.Dsn());
  ASSERT_OK(aErr);
  a.UseBudget(budget);
  testenv::ScratchDb gone(*cfg, true, "zmove");
  auto [b, bErr] = DB::Open("mysql", gone.Dsn());
  ASSERT_OK(bErr);
  b.UseBudget(budget);
  long long one = 0;
  ASSERT_OK(a.QueryRow("SELECT 1").Scan(&one));
  ASSERT_OK(a.Exec("DROP DATABASE `" + gone.Name() + "`").err);
  Error e = b.QueryRow("SELECT 1").Scan(&one);
  EXPECT_EQ(e.Number(), 1049) << e.Message();  // ER_BAD_DB_ERROR
  EXPECT_EQ(b.Stats().openConnections, 0) << "the connection on a database that is gone was kept";
  ASSERT_OK(a.QueryRow("SELECT 1").Scan(&one));
  (void)b.Close();  // done with it
  (void)a.Close();  // done with it
}

// Puts a pin the server refuses in place of the real ones while it lives.
class RefusedPins {
 public:
  RefusedPins() : saved_(detail::MysqlSessionPins()) {
    detail::MysqlSessionPins() = "SET SESSION sql_mode = 'NO_SUCH_MODE'";
  }
  ~RefusedPins() { detail::MysqlSessionPins() = saved_; }
  RefusedPins(const RefusedPins&) = delete;
  RefusedPins& operator=(const RefusedPins&) = delete;

 private:
  std::string saved_;
};

TEST(MysqlSessionPins, AFailingPinFailsTheFirstStatementWhichNeverRuns) {
  auto cfg = testenv::MysqlCfg();
  if (!cfg) GTEST_SKIP() << testenv::kNoServer;
  testenv::ScratchDb scratch(*cfg, true, "zpinf");
  ASSERT_OK(scratch.Err());
  {
    auto [db, err] = DB::Open("mysql", scratch.Dsn());
    ASSERT_OK(err);
    ASSERT_OK(db.Exec("CREATE TABLE t (v int)").err);
    (void)db.Close();  // the table is what was wanted
  }
  struct Case {
    std::string name;
    bool multiStatements;
    std::function<Error(DB&)> run;
  };
  const std::vector<Case> cases = {
      {"text exec", true, [](DB& db) { return db.Exec("INSERT INTO t VALUES (1)").err; }},
      {"text exec, one statement per text", false,
       [](DB& db) { return db.Exec("INSERT INTO t VALUES (2)").err; }},
      {"prepared exec", true, [](DB& db) { return db.Exec("INSERT INTO t VALUES (?)", {3}).err; }},
      {"prepared query without arguments", true,
       [](DB& db) { return db.QueryPrepared("SELECT v FROM t").err; }},
      {"begin", true, [](DB& db) { return db.Begin().err; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dsn =
        c.multiStatements ? scratch.Dsn() : withoutMultiStatements(scratch.Dsn());
    auto [db, err] = DB::Open("mysql", dsn);
    ASSERT_OK(err);
    {
      RefusedPins refused;
      Error e = c.run(db);
      ASSERT_TRUE(e) << "the statement succeeded although its pins failed";
      EXPECT_EQ(e.Number(), 1231) << e.Message();  // the pin's own error
    }
    EXPECT_EQ(db.Stats().openConnections, 0) << "the connection whose pins failed was kept";
    (void)db.Close();  // done with it
  }
  auto [db, err] = DB::Open("mysql", scratch.Dsn());
  ASSERT_OK(err);
  long long rows = -1;
  ASSERT_OK(db.QueryRow("SELECT COUNT(*) FROM t").Scan(&rows));
  EXPECT_EQ(rows, 0) << "a statement ran although its pins had failed";
  (void)db.Close();  // done with it
}

}  // namespace
}  // namespace zelk::sql
