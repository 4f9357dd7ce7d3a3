// The SQL Server driver. Without a server (no ZELK_MSSQL_URL) only the ODBC
// plumbing is exercised: a refused connection must come back as an error
// carrying the ODBC SQLSTATE; the rest is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sql/driver.h"
#include "support/row_texts.h"
#include "support/test_servers.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

TEST(Mssql, RefusedConnectionIsAnOdbcError) {
  auto [db, err] = DB::Open("mssql", "sqlserver://sa:x@127.0.0.1:1?database=nothing");
  ASSERT_FALSE(err) << err.Message();
  Error ping = db.Ping();
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping.Message().starts_with("mssql: ")) << ping.Message();
  EXPECT_EQ(ping.SqlState().size(), 5u) << ping.Message();
  EXPECT_NE(ping.SqlState(), "IM002") << "FreeTDS ODBC driver not found: " << ping.Message();
  EXPECT_EQ(DB::Open("mssql", "postgres://x").err.Message(),
            "mssql: invalid connection URL: it must start with sqlserver://");
}

TEST(Mssql, RoundTripAgainstARealServer) {
  auto url = testenv::Env("ZELK_MSSQL_URL");
  if (!url) GTEST_SKIP() << "ZELK_MSSQL_URL not set: no SQL Server to test against";
  auto [db, err] = DB::Open("mssql", *url);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(db.Ping());
  auto [conn, cerr] = db.AcquireConn();
  ASSERT_FALSE(cerr) << cerr.Message();
  ASSERT_FALSE(
      conn.Exec("CREATE TABLE #t (id INT IDENTITY(1,1) PRIMARY KEY, s NVARCHAR(50), n BIGINT, "
                "f FLOAT, b BIT, ts DATETIME2, d DECIMAL(10,2), u UNIQUEIDENTIFIER, bin "
                "VARBINARY(10));"
                "CREATE INDEX ix ON #t (n)")
          .err);
  auto when = *ParseTimeText("2024-02-29T13:14:15.123456Z");
  auto uuid = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  auto ins =
      conn.Exec("INSERT INTO #t (s, n, f, b, ts, d, u, bin) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {"h\xC3\xA9llo", -5, 2.5, true, when, Decimal{"12.50"}, uuid, Bytes{"\x01\x02"}});
  ASSERT_FALSE(ins.err) << ins.err.Message();
  EXPECT_EQ(ins.value.RowsAffected().value, 1);
  long long id = 0, n = 0;
  std::string s;
  double f = 0;
  bool b = false;
  TimePoint ts;
  Decimal d;
  Uuid u;
  Bytes bin;
  Error scan = conn.QueryRow("SELECT id, s, n, f, b, ts, d, u, bin FROM #t WHERE n = ?", {-5})
                   .Scan(&id, &s, &n, &f, &b, &ts, &d, &u, &bin);
  ASSERT_FALSE(scan) << scan.Message();
  EXPECT_EQ(s, "h\xC3\xA9llo");
  EXPECT_EQ(f, 2.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(ts, when);
  EXPECT_EQ(d.text, "12.50");
  EXPECT_EQ(u, uuid);
  EXPECT_EQ(bin.data, "\x01\x02");
  auto dup = conn.Exec("ALTER TABLE #t ADD s INT");
  ASSERT_TRUE(dup.err);
  EXPECT_EQ(dup.err.Number(), 2705);  // column names must be unique
}

// A connection to the server in ZELK_MSSQL_URL holding a temporary table #r
// of three rows (1 "a", 2 "b", 3 "c"); nothing without a server.
struct MssqlSession {
  DB db;
  Conn conn;
};

std::optional<MssqlSession> openSession() {
  auto url = testenv::Env("ZELK_MSSQL_URL");
  if (!url) return std::nullopt;
  auto [db, err] = DB::Open("mssql", *url);
  EXPECT_FALSE(err) << err.Message();
  auto [conn, cerr] = db.AcquireConn();
  EXPECT_FALSE(cerr) << cerr.Message();
  if (err || cerr) return std::nullopt;
  auto made = conn.Exec(
      "CREATE TABLE #r (k INT, v NVARCHAR(10)); "
      "INSERT INTO #r VALUES (1, N'a'), (2, N'b'), (3, N'c')");
  EXPECT_FALSE(made.err) << made.err.Message();
  return MssqlSession{std::move(db), std::move(conn)};
}

TEST(Mssql, OpenRowsKeepTheirResultWhenTheSameStatementRunsAgain) {
  if (!testenv::Env("ZELK_MSSQL_URL")) GTEST_SKIP() << "ZELK_MSSQL_URL not set";
  auto s = openSession();
  ASSERT_TRUE(s);
  const std::string sql = "SELECT v FROM #r WHERE k >= ? ORDER BY v";
  for (bool inTx : {false, true}) {
    SCOPED_TRACE(inTx ? "in a transaction" : "on a Conn");
    Tx tx;
    if (inTx) {
      auto [t, terr] = s->conn.Begin();
      ASSERT_FALSE(terr) << terr.Message();
      tx = std::move(t);
    }
    auto query = [&](long long k) { return inTx ? tx.Query(sql, {k}) : s->conn.Query(sql, {k}); };
    auto [first, ferr] = query(1);
    ASSERT_FALSE(ferr) << ferr.Message();
    ASSERT_TRUE(first.Next());
    auto [second, serr] = query(3);
    ASSERT_TRUE(serr) << "the statement ran under the open result";
    EXPECT_EQ(serr.SqlState(), "24000") << serr.Message();
    EXPECT_TRUE(s->conn.Exec(sql, {3}).err);
    EXPECT_EQ(testenv::FirstColumnTexts(first), (std::vector<std::string>{"b", "c"}));
    auto [third, terr] = query(3);
    ASSERT_FALSE(terr) << terr.Message();
    EXPECT_EQ(testenv::FirstColumnTexts(third), (std::vector<std::string>{"c"}));
    if (inTx) {
      ASSERT_FALSE(tx.Commit());
    }
  }
}

TEST(Mssql, OpenRowsOutliveTheirStatementsEviction) {
  if (!testenv::Env("ZELK_MSSQL_URL")) GTEST_SKIP() << "ZELK_MSSQL_URL not set";
  auto s = openSession();
  ASSERT_TRUE(s);
  auto [first, ferr] = s->conn.Query("SELECT v FROM #r WHERE k >= ? ORDER BY v", {1});
  ASSERT_FALSE(ferr) << ferr.Message();
  ASSERT_TRUE(first.Next());
  for (std::size_t i = 0; i <= detail::kStmtCacheSize; ++i)
    EXPECT_TRUE(s->conn.Exec("UPDATE #r SET v = v WHERE k = ? + " + std::to_string(i), {0}).err);
  EXPECT_EQ(testenv::FirstColumnTexts(first), (std::vector<std::string>{"b", "c"}));
  auto [again, aerr] = s->conn.Query("SELECT v FROM #r WHERE k >= ? ORDER BY v", {2});
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(testenv::FirstColumnTexts(again), (std::vector<std::string>{"b", "c"}));
}

// Text arguments past 4000 characters go as NVARCHAR(MAX): '=' and LEN take
// them (NTEXT would be refused by both) and nothing is cut.
TEST(Mssql, LongTextArgumentsCompareAndMeasureInFull) {
  if (!testenv::Env("ZELK_MSSQL_URL")) GTEST_SKIP() << "ZELK_MSSQL_URL not set";
  auto s = openSession();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->conn.Exec("CREATE TABLE #long (id INT, s NVARCHAR(MAX))").err);
  int id = 0;
  for (std::size_t chars :
       {std::size_t(3999), std::size_t(4000), std::size_t(4001), std::size_t(12000)}) {
    SCOPED_TRACE(std::to_string(chars) + " characters");
    std::string text;
    for (std::size_t i = 0; i < chars; ++i)
      text += i % 3 == 0 ? "\xC3\xA9" : i % 3 == 1 ? "\xE4\xB8\xAD" : "x";
    ++id;
    ASSERT_FALSE(s->conn.Exec("INSERT INTO #long VALUES (?, ?)", {id, text}).err);
    long long len = 0, bytes = 0, found = 0;
    Error e = s->conn.QueryRow("SELECT LEN(?), DATALENGTH(?)", {text, text}).Scan(&len, &bytes);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(len, (long long)chars);
    EXPECT_EQ(bytes, 2 * (long long)chars);
    e = s->conn.QueryRow("SELECT COUNT(*) FROM #long WHERE s = ? AND id = ?", {text, id})
            .Scan(&found);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(found, 1);
    std::string back;
    e = s->conn.QueryRow("SELECT s FROM #long WHERE id = ?", {id}).Scan(&back);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_TRUE(back == text) << "stored " << back.size() << " bytes of " << text.size();
  }
}

// What one caller leaves in its session never reaches the next: a Conn's raw
// transaction, temporary table and settings are gone (its session reset or
// its connection closed), and a raw USE through the pool does not move the
// next caller to another database.
TEST(Mssql, SessionLeftoversNeverReachTheNextCaller) {
  auto url = testenv::Env("ZELK_MSSQL_URL");
  if (!url) GTEST_SKIP() << "ZELK_MSSQL_URL not set: no SQL Server to test against";
  auto [db, err] = DB::Open("mssql", *url);
  ASSERT_FALSE(err) << err.Message();
  db.SetMaxOpenConns(1);
  std::string home;
  ASSERT_FALSE(db.QueryRow("SELECT DB_NAME()").Scan(&home));
  {
    auto [conn, cerr] = db.AcquireConn();
    ASSERT_FALSE(cerr) << cerr.Message();
    ASSERT_FALSE(conn.Exec("BEGIN TRANSACTION; CREATE TABLE #left (a INT); SET DATEFORMAT dmy; "
                           "SET LANGUAGE Deutsch")
                     .err);
  }
  long long trancount = -1, tempTables = -1;
  std::string dateFormat;
  Error e = db.QueryRow(
                  "SELECT @@TRANCOUNT, COUNT(OBJECT_ID('tempdb..#left')), "
                  "(SELECT date_format FROM sys.dm_exec_sessions WHERE session_id = @@SPID)")
                .Scan(&trancount, &tempTables, &dateFormat);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(trancount, 0) << "a transaction opened on a Conn stayed open";
  EXPECT_EQ(tempTables, 0) << "a Conn's temporary table reached the next caller";
  EXPECT_EQ(dateFormat, "mdy") << "a Conn's session setting reached the next caller";

  ASSERT_FALSE(db.Exec("USE master").err);
  std::string now;
  ASSERT_FALSE(db.QueryRow("SELECT DB_NAME()").Scan(&now));
  EXPECT_EQ(now, home);
  EXPECT_EQ(db.Stats().openConnections, 1);
}

// A statement that runs past the I/O limit fails within it, its connection is
// closed, and the next call works.
TEST(Mssql, StatementPastTheIoLimitFailsAndTheNextCallWorks) {
  auto url = testenv::Env("ZELK_MSSQL_URL");
  if (!url) GTEST_SKIP() << "ZELK_MSSQL_URL not set: no SQL Server to test against";
  auto [db, err] = DB::Open("mssql", *url);
  ASSERT_FALSE(err) << err.Message();
  Timeouts limits;
  limits.io = std::chrono::milliseconds(1000);
  db.SetTimeouts(limits);
  auto start = std::chrono::steady_clock::now();
  Error slow = db.Exec("WAITFOR DELAY '00:00:30'").err;
  ASSERT_TRUE(slow) << "a statement past the limit reported success";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto stats = db.Stats();
  EXPECT_EQ(stats.inUse, 0);
  EXPECT_EQ(stats.openConnections, 0);
  long long one = 0;
  ASSERT_FALSE(db.QueryRow("SELECT 1").Scan(&one));
  EXPECT_EQ(one, 1);
}

}  // namespace
}  // namespace zelk::sql
