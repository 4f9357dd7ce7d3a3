// The SQL Server driver. Without a server (no ZELK_MSSQL_URL) only the ODBC
// plumbing is exercised: a refused connection must come back as an error
// carrying the ODBC SQLSTATE.
#include <gtest/gtest.h>

#include "test_env.h"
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
  ASSERT_FALSE(conn.Exec("CREATE TABLE #t (id INT IDENTITY(1,1) PRIMARY KEY, s NVARCHAR(50), n BIGINT, "
                         "f FLOAT, b BIT, ts DATETIME2, d DECIMAL(10,2), u UNIQUEIDENTIFIER, bin VARBINARY(10));"
                         "CREATE INDEX ix ON #t (n)")
                   .err);
  auto when = *ParseTimeText("2024-02-29T13:14:15.123456Z");
  auto uuid = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  auto ins = conn.Exec("INSERT INTO #t (s, n, f, b, ts, d, u, bin) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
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

}  // namespace
}  // namespace zelk::sql
