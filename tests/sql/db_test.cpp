// The access layer against the real PostgreSQL and MariaDB test servers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <latch>
#include <limits>
#include <optional>
#include <thread>

#include "support/scratch_db.h"
#include "support/server_sql.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

using namespace std::chrono_literals;

// Every test runs on each server, in a scratch database of its own.
class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto cfg = testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << testenv::kNoServer;
    cfg_ = *cfg;
    scratch_ = std::make_unique<testenv::ScratchDb>(cfg_);
    ASSERT_FALSE(scratch_->Err()) << scratch_->Err().Message();
    db_ = scratch_->Open();
    ASSERT_TRUE(db_.valid());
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
  void exec(const std::string& sql, ArgsView args = {}) {
    auto r = db_.Exec(sql, args);
    ASSERT_FALSE(r.err) << sql << ": " << r.err.Message();
  }

  Cfg cfg_;
  std::unique_ptr<testenv::ScratchDb> scratch_;
  DB db_;
};

TEST_P(DbTest, EveryValueTypeRoundTripsThroughBoundArguments) {
  std::string ddl = pg()
                        ? "CREATE TABLE t (id int primary key, i8 smallint, i16 smallint, i32 int, "
                          "i64 bigint, u64 numeric(20,0), f32 real, f64 double precision, s text, "
                          "b boolean, ts timestamp, d numeric(10,2), u uuid, bin bytea)"
                        : "CREATE TABLE t (id int primary key, i8 tinyint, i16 smallint, i32 int, "
                          "i64 bigint, u64 bigint unsigned, f32 float, f64 double, s text, "
                          "b bool, ts datetime(6), d decimal(10,2), u varchar(36), bin blob)";
  exec(ddl);
  auto uuid = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  auto when = *ParseTimeText("2024-02-29T13:14:15.123456Z");
  std::string text = "h\xC3\xA9llo 'quoted' \"x\"; DROP TABLE t; --";
  Bytes bin{std::string("\x00\x01\xFF\x7F", 4)};
  std::string insert = P("INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  exec(insert, {1, std::int8_t(-8), std::int16_t(-16000), std::int32_t(-2000000000),
                std::int64_t(-9000000000000000000), std::uint64_t(18000000000000000000ull), 1.5f,
                2.25, text, true, when, Decimal{"12.50"}, uuid, bin});
  exec(insert, {2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr});

  auto [rows, err] = db_.Query(P("SELECT * FROM t WHERE id = ?"), {1});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(rows.Next()) << rows.Err().Message();
  long long id;
  std::int8_t i8;
  std::int16_t i16;
  std::int32_t i32;
  std::int64_t i64;
  std::uint64_t u64;
  float f32;
  double f64;
  std::string s;
  bool b;
  TimePoint ts;
  Decimal d;
  Uuid u;
  Bytes got;
  Error scanErr =
      rows.Scan(&id, &i8, &i16, &i32, &i64, &u64, &f32, &f64, &s, &b, &ts, &d, &u, &got);
  ASSERT_FALSE(scanErr) << scanErr.Message();
  EXPECT_EQ(i8, -8);
  EXPECT_EQ(i16, -16000);
  EXPECT_EQ(i32, -2000000000);
  EXPECT_EQ(i64, -9000000000000000000);
  EXPECT_EQ(u64, 18000000000000000000ull);
  EXPECT_EQ(f32, 1.5f);
  EXPECT_EQ(f64, 2.25);
  EXPECT_EQ(s, text);
  EXPECT_TRUE(b);
  EXPECT_EQ(ts, when);
  EXPECT_EQ(d.text, "12.50");
  EXPECT_EQ(u, uuid);
  EXPECT_EQ(got, bin);
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Err());

  // The NULL row: holders and optionals take it, plain destinations refuse it.
  auto row = db_.QueryRow(P("SELECT s, i64, ts FROM t WHERE id = ?"), {2});
  std::optional<std::string> os = "was set";
  Value v = 5;
  std::optional<TimePoint> ot = TimePoint::Now();
  ASSERT_FALSE(row.Scan(&os, &v, &ot)) << "scan of NULLs";
  EXPECT_FALSE(os.has_value());
  EXPECT_TRUE(v.IsNull());
  EXPECT_FALSE(ot.has_value());
  std::string plain;
  Error e = db_.QueryRow(P("SELECT s FROM t WHERE id = ?"), {2}).Scan(&plain);
  EXPECT_EQ(
      e.Message(),
      "sql: Scan error on column index 0, name \"s\": converting NULL to string is unsupported");
}

// A record's fields bound in place bind what their Values bind: the same row
// comes back from a row stored each way, NULLs and the kinds a driver sends
// through a Value (`other`) included.
struct ArgRecord {
  std::int8_t i8 = -8;
  std::uint16_t u16 = 65000;
  std::uint64_t u64 = 9000000000000000000ull;
  float f32 = 1.5f;
  double f64 = -2.25;
  bool b = true;
  std::string s = "h\xC3\xA9llo 'quoted'";
  TimePoint t = *ParseTimeText("2024-02-29T13:14:15.123456Z");
  std::optional<std::string> maybe = "present";
  std::optional<long long> none;
  Decimal d{"12.50"};
};

RecordArgs argsOf(const ArgRecord& r, const std::vector<FieldArg>& fields) {
  return {fields, &r,
          [](const FieldArg&, const void* p) { return Value(*static_cast<const Decimal*>(p)); }};
}

std::vector<FieldArg> argRecordFields() {
  auto at = [](auto member) {
    ArgRecord r;
    return std::size_t(reinterpret_cast<const char*>(&(r.*member)) -
                       reinterpret_cast<const char*>(&r));
  };
  return {
      {Kind::Int8, at(&ArgRecord::i8)},
      {Kind::Uint16, at(&ArgRecord::u16)},
      {Kind::Uint64, at(&ArgRecord::u64)},
      {Kind::Float32, at(&ArgRecord::f32)},
      {Kind::Float64, at(&ArgRecord::f64)},
      {Kind::Bool, at(&ArgRecord::b)},
      {Kind::String, at(&ArgRecord::s)},
      {Kind::Time, at(&ArgRecord::t)},
      {Kind::String, at(&ArgRecord::maybe), &TypeOf<std::optional<std::string>>().Ops()},
      {Kind::Int, at(&ArgRecord::none), &TypeOf<std::optional<long long>>().Ops()},
      {Kind::Decimal, at(&ArgRecord::d)},
  };
}

TEST_P(DbTest, RecordFieldsBindAsTheirValues) {
  exec(pg() ? "CREATE TABLE r (id int, i8 smallint, u16 int, u64 numeric(20,0), f32 real, "
              "f64 double precision, b boolean, s text, t timestamp, maybe text, none bigint, "
              "d numeric(10,2))"
            : "CREATE TABLE r (id int, i8 tinyint, u16 int, u64 bigint unsigned, f32 float, "
              "f64 double, b bool, s text, t datetime(6), maybe text, none bigint, "
              "d decimal(10,2))");
  const std::vector<FieldArg> fields = argRecordFields();
  const std::string insert = P("INSERT INTO r VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
  const std::string insertOne = pg() ? "INSERT INTO r VALUES (1,$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)"
                                     : "INSERT INTO r VALUES (1,?,?,?,?,?,?,?,?,?,?,?)";
  ArgRecord first;
  ArgRecord second;
  second.maybe.reset();
  second.none = -7;
  for (const ArgRecord* rec : {&first, &second}) {
    const RecordArgs args = argsOf(*rec, fields);
    ASSERT_FALSE(db_.Exec(insertOne, args).err);
    Args values{Value(2)};
    for (std::size_t i = 0; i < args.size(); ++i) values.push_back(args.ValueAt(i));
    exec(insert, values);

    auto [rows, err] = db_.Query("SELECT * FROM r ORDER BY id");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(rows.Next());
    std::vector<Value> inPlace;
    for (std::size_t i = 0; i < rows.ColumnCount(); ++i) inPlace.push_back(rows.At(i));
    ASSERT_TRUE(rows.Next());
    for (std::size_t i = 1; i < rows.ColumnCount(); ++i) {
      EXPECT_EQ(inPlace[i], rows.At(i)) << rows.ColumnNames()[i];
    }
    EXPECT_EQ(inPlace[9].IsNull(), !rec->maybe.has_value());
    EXPECT_EQ(inPlace[10].IsNull(), !rec->none.has_value());
    zelk::Error closed = rows.Close();
    EXPECT_FALSE(closed) << closed.Message();
    exec("DELETE FROM r");
  }
}

// QueryEach hands each row to the reader while the connection is held, and
// gives the connection back before it returns, whatever the reader does. The
// same statement read into two record layouts in turn fills each by its own
// targets (PostgreSQL keeps the conversions it chose with the statement).
TEST_P(DbTest, QueryEachReadsEveryRowInPlaceAndGivesTheConnectionBack) {
  exec("CREATE TABLE q (n int, s varchar(10))");
  exec(P("INSERT INTO q VALUES (1, 'one'), (2, NULL), (3, 'three')"));
  struct From {
    long long min = 2;
  } from;
  const std::vector<FieldArg> args = {{Kind::Int, 0}};
  const RecordArgs fromArgs{args, &from, nullptr};
  const std::string select = P("SELECT n, s FROM q WHERE n >= ? ORDER BY n");

  struct Wide {
    long long n = 0;
    std::optional<std::string> s;
  };
  struct Narrow {
    std::int16_t n = 0;
    std::int16_t after = 7;  // written over by a conversion meant for a wider field
    std::optional<std::string> s;
  };
  const ColumnTargets wideTargets({ColumnTarget::Of(Kind::Int, offsetof(Wide, n)),
                                   ColumnTarget::Of(Kind::String, offsetof(Wide, s),
                                                    &TypeOf<std::optional<std::string>>().Ops())});
  const ColumnTargets narrowTargets(
      {ColumnTarget::Of(Kind::Int16, offsetof(Narrow, n)),
       ColumnTarget::Of(Kind::String, offsetof(Narrow, s),
                        &TypeOf<std::optional<std::string>>().Ops())});
  for (int round = 0; round < 2; ++round) {
    std::vector<Wide> wide;
    Error err = db_.QueryEach(select, fromArgs, [&](RowView& row) {
      EXPECT_EQ(row.ColumnNames(), (std::vector<std::string>{"n", "s"}));
      return row.ScanRecord(wideTargets, &wide.emplace_back());
    });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0].n, 2);
    EXPECT_FALSE(wide[0].s.has_value());
    EXPECT_EQ(wide[1].n, 3);
    EXPECT_EQ(wide[1].s, "three");

    std::vector<Narrow> narrow;
    err = db_.QueryEach(select, fromArgs, [&](RowView& row) {
      return row.ScanRecord(narrowTargets, &narrow.emplace_back());
    });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(narrow.size(), 2u);
    EXPECT_EQ(narrow[1].n, 3);
    EXPECT_EQ(narrow[1].after, 7);
    EXPECT_EQ(narrow[1].s, "three");
    EXPECT_EQ(db_.Stats().inUse, 0);
  }

  // The reader's error ends the reading and is the one told; the values of
  // the row it stopped at can still be read.
  int read = 0;
  Value stoppedAt;
  Error err = db_.QueryEach(select, fromArgs, [&](RowView& row) {
    ++read;
    stoppedAt = row.At(0);
    return Error("stop here");
  });
  EXPECT_EQ(err.Message(), "stop here");
  EXPECT_EQ(read, 1);
  EXPECT_EQ(stoppedAt, Value(2));
  EXPECT_EQ(db_.Stats().inUse, 0);

  // A failing query reads nothing and says why.
  read = 0;
  err = db_.QueryEach(P("SELECT nope FROM q WHERE n >= ?"), fromArgs, [&](RowView&) {
    ++read;
    return Error();
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(db_.Stats().inUse, 0);
  // The connection works for the next call.
  long long count = 0;
  ASSERT_FALSE(db_.QueryRow("SELECT count(*) FROM q").Scan(&count));
  EXPECT_EQ(count, 3);
}

TEST_P(DbTest, AnyValueHoldersGetTheColumnsNaturalType) {
  exec(pg() ? "CREATE TABLE h (n bigint, x double precision, s varchar(10), ts timestamp, d "
              "numeric(5,1))"
            : "CREATE TABLE h (n bigint, x double, s varchar(10), ts datetime, d decimal(5,1))");
  auto when = *ParseTimeText("2001-02-03 04:05:06");
  exec(P("INSERT INTO h VALUES (?, ?, ?, ?, ?)"), {7, 0.5, "abc", when, Decimal{"1.5"}});
  // Once through the text path (no arguments), once through the prepared one.
  for (bool withArgs : {false, true}) {
    auto [rows, err] =
        withArgs ? db_.Query(P("SELECT * FROM h WHERE n = ?"), {7}) : db_.Query("SELECT * FROM h");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.At(0), Value(7)) << withArgs;
    EXPECT_EQ(rows.At(1), Value(0.5)) << withArgs;
    EXPECT_EQ(rows.At(2), Value("abc")) << withArgs;
    EXPECT_EQ(rows.At(3), Value(when)) << withArgs;
    EXPECT_EQ(rows.At(4), Value(Decimal{"1.5"})) << withArgs;
    auto [types, terr] = rows.ColumnTypes();
    ASSERT_EQ(types.size(), 5u);
    EXPECT_EQ(types[0].valueType, ValueType::Int);
    EXPECT_EQ(types[3].valueType, ValueType::Time);
    EXPECT_EQ(rows.ColumnNames(), (std::vector<std::string>{"n", "x", "s", "ts", "d"}));
  }
}

TEST_P(DbTest, TextWithoutArgumentsMayHoldSeveralStatements) {
  exec(
      "CREATE TABLE m1 (a int); CREATE TABLE m2 (b int);\nINSERT INTO m1 VALUES (1); INSERT INTO "
      "m2 VALUES (2)");
  long long a = 0, b = 0;
  ASSERT_FALSE(db_.QueryRow("SELECT a FROM m1").Scan(&a));
  ASSERT_FALSE(db_.QueryRow("SELECT b FROM m2").Scan(&b));
  EXPECT_EQ(a + b, 3);

  auto [rows, err] = db_.Query("SELECT a FROM m1; SELECT b, 'x' AS c FROM m2");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.At(0), Value(1));
  EXPECT_FALSE(rows.Next());
  ASSERT_TRUE(rows.NextResultSet()) << rows.Err().Message();
  EXPECT_EQ(rows.ColumnNames(), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.At(0), Value(2));
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.NextResultSet());
  EXPECT_FALSE(rows.Err());
}

TEST_P(DbTest, ArgumentsAreNeverReadAsSql) {
  exec("CREATE TABLE inj (s varchar(100))");
  std::string evil = "x'); DROP TABLE inj; --";
  exec(P("INSERT INTO inj VALUES (?)"), {evil});
  std::string back;
  ASSERT_FALSE(db_.QueryRow(P("SELECT s FROM inj WHERE s = ?"), {evil}).Scan(&back));
  EXPECT_EQ(back, evil);
}

TEST_P(DbTest, DuplicateColumnErrorCarriesTheServersCode) {
  exec("CREATE TABLE dup (a int)");
  auto r = db_.Exec("ALTER TABLE dup ADD a int");
  ASSERT_TRUE(r.err);
  if (pg()) {
    EXPECT_EQ(r.err.SqlState(), "42701");
    EXPECT_EQ(r.err.Message(), "pq: column \"a\" of relation \"dup\" already exists");
  } else {
    EXPECT_EQ(r.err.Number(), 1060);
    EXPECT_EQ(r.err.SqlState(), "42S21");
    EXPECT_EQ(r.err.Message(), "Error 1060 (42S21): Duplicate column name 'a'");
  }
  // The connection stays usable after a server error, also in the prepared path.
  auto bad = db_.Exec(P("SELECT * FROM no_such_table WHERE a = ?"), {1});
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(pg() ? bad.err.SqlState() : std::to_string(bad.err.Number()), pg() ? "42P01" : "1146");
  EXPECT_FALSE(db_.Ping());
}

TEST_P(DbTest, LastInsertIdAndRowsAffected) {
  exec(pg() ? "CREATE TABLE ai (id serial primary key, v int)"
            : "CREATE TABLE ai (id int auto_increment primary key, v int)");
  auto first = db_.Exec(P("INSERT INTO ai (v) VALUES (?)"), {10});
  ASSERT_FALSE(first.err) << first.err.Message();
  auto second = db_.Exec(P("INSERT INTO ai (v) VALUES (?)"), {20});
  ASSERT_FALSE(second.err);
  auto [id, idErr] = second.value.LastInsertId();
  if (pg()) {
    EXPECT_EQ(idErr.Message(), "LastInsertId is not supported by this driver");
  } else {
    ASSERT_FALSE(idErr);
    EXPECT_EQ(id, 2);
    // The text path reports it too.
    auto third = db_.Exec("INSERT INTO ai (v) VALUES (30)");
    EXPECT_EQ(third.value.LastInsertId().value, 3);
  }
  // A statement that returns rows, run as Exec, leaves the connection clean.
  ASSERT_FALSE(db_.Exec(P("SELECT v FROM ai WHERE v > ?"), {0}).err);
  ASSERT_FALSE(db_.Exec(P("SELECT v FROM ai WHERE v > ?"), {0}).err);
  auto upd = db_.Exec(P("UPDATE ai SET v = v + 1 WHERE v >= ?"), {10});
  ASSERT_FALSE(upd.err);
  EXPECT_EQ(upd.value.RowsAffected().value, pg() ? 2 : 3);
}

TEST_P(DbTest, QueryRowReportsNoRowsAndQueryErrorsWhenScanned) {
  long long n = 0;
  Error none = db_.QueryRow(P("SELECT 1 WHERE 1 = ?"), {2}).Scan(&n);
  EXPECT_TRUE(IsNoRows(none)) << none.Message();
  Row bad = db_.QueryRow("SELECT * FROM missing_table");
  EXPECT_TRUE(bad.Err());
  EXPECT_EQ(bad.Scan(&n), bad.Err());
}

TEST_P(DbTest, ScanChecksDestinationsAndConversions) {
  auto [rows, err] = db_.Query("SELECT 'abc' AS s, 300 AS n");
  ASSERT_FALSE(err);
  long long x;
  EXPECT_EQ(rows.Scan(&x, &x).Message(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Scan(&x).Message(), "sql: expected 2 destination arguments in Scan, not 1");
  std::int8_t small;
  std::string s;
  EXPECT_EQ(rows.Scan(&s, &small).Message(),
            "sql: Scan error on column index 1, name \"n\": converting int64 \"300\" to int8: "
            "value out of range");
  EXPECT_EQ(rows.Scan(&x, Dest::Discard()).Message(),
            "sql: Scan error on column index 0, name \"s\": converting string \"abc\" to int64: "
            "invalid syntax");
  ASSERT_FALSE(rows.Scan(&s, &x));
  EXPECT_EQ(x, 300);
  (void)rows.Close();  // what follows checks the closed state
  EXPECT_EQ(rows.Scan(&s, &x), ErrRowsClosed());
  EXPECT_EQ(rows.Columns().err, ErrRowsClosed());
}

TEST_P(DbTest, TransactionsCommitAndRollBack) {
  exec("CREATE TABLE tx (a int)");
  {
    auto [tx, err] = db_.Begin();
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx.Exec(P("INSERT INTO tx VALUES (?)"), {1}).err);
    ASSERT_FALSE(tx.Rollback());
    EXPECT_EQ(tx.Commit(), ErrTxDone());
  }
  {
    auto [tx, err] = db_.Begin({IsolationLevel::Serializable, false});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(tx.Exec(P("INSERT INTO tx VALUES (?)"), {2}).err);
    long long inside = 0;
    ASSERT_FALSE(tx.QueryRow("SELECT count(*) FROM tx").Scan(&inside));
    EXPECT_EQ(inside, 1);
    ASSERT_FALSE(tx.Commit());
  }
  {
    auto [tx, err] = db_.Begin();
    ASSERT_FALSE(tx.Exec("INSERT INTO tx VALUES (3)").err);
  }  // rolled back
  long long sum = 0;
  ASSERT_FALSE(db_.QueryRow("SELECT sum(a) FROM tx").Scan(&sum));
  EXPECT_EQ(sum, 2);
}

TEST_P(DbTest, PreparedStatementsAndSingleConnections) {
  exec("CREATE TABLE ps (a int)");
  auto [stmt, err] = db_.Prepare(P("INSERT INTO ps VALUES (?)"));
  ASSERT_FALSE(err) << err.Message();
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(stmt.Exec({i}).err);
  auto [badStmt, badErr] = db_.Prepare("SELEC 1");
  EXPECT_TRUE(badErr);

  auto [conn, cerr] = db_.AcquireConn();
  ASSERT_FALSE(cerr);
  // Session state stays with the connection.
  ASSERT_FALSE(
      conn.Exec(pg() ? "CREATE TEMPORARY TABLE tmp (a int)" : "CREATE TEMPORARY TABLE tmp (a int)")
          .err);
  ASSERT_FALSE(conn.Exec(P("INSERT INTO tmp SELECT a FROM ps WHERE a > ?"), {1}).err);
  long long n = 0;
  ASSERT_FALSE(conn.QueryRow("SELECT count(*) FROM tmp").Scan(&n));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(db_.Stats().inUse, 1);
  ASSERT_FALSE(conn.Close());
  EXPECT_EQ(conn.Exec("SELECT 1").err, ErrConnDone());
  EXPECT_EQ(db_.Stats().inUse, 0);
}

TEST_P(DbTest, KilledConnectionIsReplacedOnTheNextCall) {
  long long victim = 0;
  ASSERT_FALSE(
      db_.QueryRow(pg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()").Scan(&victim));
  ASSERT_EQ(db_.Stats().idle, 1);

  auto [other, err] = DB::Open(cfg_.Driver, scratch_->Dsn());
  ASSERT_FALSE(err);
  auto killed = pg() ? other.Exec("SELECT pg_terminate_backend($1)", {victim})
                     : other.Exec("KILL " + std::to_string(victim));
  ASSERT_FALSE(killed.err) << killed.err.Message();
  (void)other.Close();                 // done with it
  std::this_thread::sleep_for(200ms);  // the server closes the socket asynchronously

  long long now = 0;
  Error e = db_.QueryRow(pg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()").Scan(&now);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_NE(now, victim);
  EXPECT_EQ(db_.Stats().openConnections, 1);
}

TEST_P(DbTest, BrokenConnectionInUseIsDiscarded) {
  auto [conn, err] = db_.AcquireConn();
  ASSERT_FALSE(err);
  long long victim = 0;
  ASSERT_FALSE(
      conn.QueryRow(pg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()").Scan(&victim));
  auto [other, oerr] = DB::Open(cfg_.Driver, scratch_->Dsn());
  ASSERT_FALSE((pg() ? other.Exec("SELECT pg_terminate_backend($1)", {victim})
                     : other.Exec("KILL " + std::to_string(victim)))
                   .err);
  (void)other.Close();  // done with it
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(conn.Exec(P("SELECT ?"), {1}).err);
  (void)conn.Close();  // its error is the one checked above
  EXPECT_EQ(db_.Stats().openConnections, 0);
  EXPECT_FALSE(db_.Ping());
}

TEST_P(DbTest, PoolLimitsHoldUnderEightThreads) {
  db_.SetMaxOpenConns(3);
  db_.SetMaxIdleConns(2);
  std::atomic<int> failures{0};
  std::atomic<int> maxSeen{0};
  std::vector<std::thread> threads;
  // All start together, so that some of them must wait for a connection
  // however slowly threads are made (under a sanitizer, one could otherwise
  // be done before the next starts).
  std::latch start(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 25; ++i) {
        auto [rows, err] = db_.Query(P("SELECT ? + 1"), {t * 100 + i});
        if (err) {
          ++failures;
          continue;
        }
        int open = db_.Stats().openConnections;
        int seen = maxSeen.load();
        while (open > seen && !maxSeen.compare_exchange_weak(seen, open)) {
        }
        long long v = 0;
        if (!rows.Next() || rows.Scan(&v) || v != t * 100 + i + 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxSeen.load(), 3);
  PoolStats s = db_.Stats();
  EXPECT_EQ(s.maxOpenConnections, 3);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_LE(s.idle, 2);
  EXPECT_GT(s.waitCount, 0);
}

TEST_P(DbTest, IdleAndLifetimeLimitsCloseConnections) {
  ASSERT_FALSE(db_.Ping());
  EXPECT_EQ(db_.Stats().idle, 1);
  db_.SetConnMaxIdleTime(1ns);
  EXPECT_EQ(db_.Stats().idle, 0);
  EXPECT_EQ(db_.Stats().maxIdleTimeClosed, 1);
  db_.SetConnMaxIdleTime(0ns);
  db_.SetConnMaxLifetime(1ns);
  ASSERT_FALSE(db_.Ping());
  EXPECT_EQ(db_.Stats().openConnections, 0);
  EXPECT_EQ(db_.Stats().maxLifetimeClosed, 1);
  db_.SetConnMaxLifetime(0ns);
  db_.SetMaxIdleConns(0);
  ASSERT_FALSE(db_.Ping());
  EXPECT_EQ(db_.Stats().openConnections, 0);
  EXPECT_EQ(db_.Stats().maxIdleClosed, 1);
}

TEST_P(DbTest, ClosedPoolRefusesCalls) {
  ASSERT_FALSE(db_.Ping());
  (void)db_.Close();  // done with it
  EXPECT_EQ(db_.Ping(), ErrDBClosed());
  EXPECT_EQ(db_.Exec("SELECT 1").err, ErrDBClosed());
  EXPECT_EQ(db_.QueryRow("SELECT 1").Err(), ErrDBClosed());
  EXPECT_EQ(db_.Stats().openConnections, 0);
}

TEST_P(DbTest, PasswordFullOfSpecialCharactersConnects) {
  std::string user = "zelk_sp_" + std::to_string(::getpid());
  std::string password = "p@ss:w/o?r%d&x=1#y'\"z\\ ;";
  std::string quotedPw;
  for (char c : password) {
    if (c == '\'') quotedPw += '\'';
    if (c == '\\' && !pg()) quotedPw += '\\';
    quotedPw += c;
  }
  auto& server = scratch_->Server();
  if (pg()) {
    ASSERT_FALSE(server.Exec("CREATE ROLE " + user + " LOGIN PASSWORD '" + quotedPw + "'").err);
    ASSERT_FALSE(server.Exec("GRANT ALL ON DATABASE \"" + scratch_->Name() + "\" TO " + user).err);
  } else {
    ASSERT_FALSE(
        server.Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + quotedPw + "'").err);
    ASSERT_FALSE(
        server.Exec("GRANT ALL ON `" + scratch_->Name() + "`.* TO '" + user + "'@'127.0.0.1'").err);
  }
  Cfg c = cfg_;
  c.User = user;
  c.Password = password;
  auto [db, err] = DB::Open(c.Driver, c.dns(scratch_->Name()));
  ASSERT_FALSE(err) << err.Message();
  Error ping = db.Ping();
  (void)db.Close();  // done with it
  if (pg()) {
    (void)server.Exec("REVOKE ALL ON DATABASE \"" + scratch_->Name() + "\" FROM " +
                      user);                 // tear-down
    (void)server.Exec("DROP ROLE " + user);  // tear-down
  } else {
    (void)server.Exec("DROP USER '" + user + "'@'127.0.0.1'");  // tear-down
  }
  EXPECT_FALSE(ping) << ping.Message();
}

TEST_P(DbTest, PreparedStatementsAreReusedBoundedAndSurviveSchemaChanges) {
  exec("CREATE TABLE sc (a int)");
  exec(P("INSERT INTO sc VALUES (?)"), {1});
  auto [conn, err] = db_.AcquireConn();
  ASSERT_FALSE(err);
  std::string select = P("SELECT * FROM sc WHERE a = ?");
  auto columns = [&] {
    auto [rows, qerr] = conn.Query(select, {1});
    EXPECT_FALSE(qerr) << qerr.Message();
    return rows.ColumnNames().size();
  };
  EXPECT_EQ(columns(), 1u);
  // The cached statement's result shape changes under it.
  ASSERT_FALSE(conn.Exec("ALTER TABLE sc ADD b int").err);
  EXPECT_EQ(columns(), 2u);

  // More distinct texts than the cache holds, each run twice (PostgreSQL
  // keeps a text from its second run on): all run, the server keeps a
  // bounded number.
  auto plus = [&](int i) {
    long long v = 0;
    Error e =
        conn.QueryRow(P("SELECT a + " + std::to_string(i) + " FROM sc WHERE a = ?"), {1}).Scan(&v);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(v, 1 + i);
  };
  for (int i = 0; i < 300; ++i) {
    plus(i);
    plus(i);
  }
  if (pg()) {
    auto keptOnServer = [&] {
      long long kept = 0;
      EXPECT_FALSE(conn.QueryRow("SELECT count(*) FROM pg_prepared_statements").Scan(&kept));
      return kept;
    };
    const long long kept = keptOnServer();
    EXPECT_LE(kept, 256);
    EXPECT_GE(kept, 200);
    // A text run once goes as the unnamed statement: nothing more is kept,
    // and nothing kept is pushed out for it.
    for (int i = 1000; i < 1020; ++i) plus(i);
    EXPECT_EQ(keptOnServer(), kept);
  }

  // Same column count, another type: the value must come back as text.
  ASSERT_FALSE(conn.Exec(pg() ? "ALTER TABLE sc ALTER COLUMN a TYPE varchar(10)"
                              : "ALTER TABLE sc MODIFY a varchar(10)")
                   .err);
  {
    auto [rows, qerr] = conn.Query(select, {"1"});
    ASSERT_FALSE(qerr) << qerr.Message();
    ASSERT_TRUE(rows.Next()) << rows.Err().Message();
    EXPECT_EQ(rows.At(0), Value("1"));
  }
}

// A MySQL connection option.
class MysqlDbTest : public DbTest {};

// The connection string's loc=Local changes nothing: DATETIME values are
// written and read as UTC civil time whatever the process's zone, and the
// session's own clock (NOW(), CURRENT_TIMESTAMP defaults) runs in UTC too.
TEST_P(MysqlDbTest, TimesAreUtcWhateverTheProcesssZoneAndTheLocOption) {
  ASSERT_NE(cfg_.dns(scratch_->Name()).find("loc=Local"), std::string::npos);
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  std::string sent, zone;
  TimePoint read;
  Error e1, e2, e3;
  std::thread([&] {
    auto when = *ParseTimeText("2024-07-01T12:00:00Z");
    e1 = db_.QueryRow("SELECT CAST(? AS CHAR)", {when}).Scan(&sent);
    e2 = db_.QueryRow("SELECT CAST('2024-01-15 08:00:00' AS DATETIME)").Scan(&read);
    e3 = db_.QueryRow("SELECT @@session.time_zone").Scan(&zone);
  }).join();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_FALSE(e1) << e1.Message();
  ASSERT_FALSE(e2) << e2.Message();
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_EQ(sent, "2024-07-01 12:00:00");
  EXPECT_EQ(read, *ParseTimeText("2024-01-15T08:00:00Z"));
  EXPECT_EQ(zone, "+00:00");
}

class PostgresDbTest : public DbTest {};

// Arguments travel as text: the longest texts a number or time point can
// have arrive whole, and the doubles PostgreSQL spells as words arrive as
// those words. `$1::text` gives back the text the server received.
TEST_P(PostgresDbTest, ExtremeNumbersAndTimesArriveAsTheirWholeText) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "Infinity"},
      {-HUGE_VAL, "-Infinity"},
      {*ParseTimeText("9999-12-31T23:59:59.999999Z"), "9999-12-31T23:59:59.999999Z"},
      {false, "false"},
      {Value(), ""},
  };
  for (const auto& [arg, text] : cases) {
    std::optional<std::string> got;
    Error err = db_.QueryRow("SELECT $1::text", {arg}).Scan(&got);
    ASSERT_FALSE(err) << text << ": " << err.Message();
    EXPECT_EQ(got.value_or(""), text);
    EXPECT_EQ(got.has_value(), !arg.IsNull()) << text;
  }
}

// A text field holding a NUL byte is refused, as the same Value is: libpq
// would send the text cut short at it.
TEST_P(PostgresDbTest, RecordTextWithANulByteIsRefusedAndNothingIsStored) {
  exec("CREATE TABLE n (note text)");
  struct Note {
    std::string text = std::string("cut") + '\0' + "short";
  } note;
  const std::vector<FieldArg> fields = {{Kind::String, 0}};
  static_assert(offsetof(Note, text) == 0);
  const RecordArgs args{fields, &note, nullptr};
  Error err = db_.Exec("INSERT INTO n VALUES ($1)", args).err;
  EXPECT_EQ(err.Message(), "pq: argument 1 holds a NUL byte, which text cannot carry");
  EXPECT_TRUE(db_.Query("INSERT INTO n VALUES ($1) RETURNING note", args).err);
  long long stored = -1;
  ASSERT_FALSE(db_.QueryRow("SELECT count(*) FROM n").Scan(&stored));
  EXPECT_EQ(stored, 0);
}

// A transaction's own role is taken with its BEGIN and ends with it; a name
// with a quote stays a name, and a role that cannot be taken is refused with
// no transaction left open on the connection, which serves the next call.
TEST_P(PostgresDbTest, ATransactionsRoleStartsAndEndsWithIt) {
  const std::string role = "zr\"" + scratch_->Name();
  const std::string quoted = "\"zr\"\"" + scratch_->Name() + "\"";
  exec("CREATE ROLE " + quoted + " NOLOGIN; GRANT " + quoted + " TO CURRENT_USER");
  db_.SetMaxOpenConns(1);
  long long pid = 0, pidAfter = -1;
  ASSERT_FALSE(db_.QueryRow("SELECT pg_backend_pid()").Scan(&pid));
  auto userIn = [](Tx& tx) {
    std::string user;
    EXPECT_FALSE(tx.QueryRow("SELECT current_user").Scan(&user));
    return user;
  };
  {
    TxOptions asRole;
    asRole.role = role;
    auto [tx, err] = db_.Begin(asRole);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(userIn(tx), role);
    ASSERT_FALSE(tx.Commit());
  }
  std::string user;
  ASSERT_FALSE(db_.QueryRow("SELECT current_user").Scan(&user));
  EXPECT_EQ(user, cfg_.User);
  TxOptions missing;
  missing.role = "no such role " + scratch_->Name();
  EXPECT_TRUE(db_.Begin(missing).err);
  ASSERT_FALSE(db_.QueryRow("SELECT pg_backend_pid()").Scan(&pidAfter));
  EXPECT_EQ(pidAfter, pid);
  exec("DROP ROLE " + quoted);
}

INSTANTIATE_TEST_SUITE_P(Servers, DbTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Mysql, MysqlDbTest, ::testing::Values("mysql"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Postgres, PostgresDbTest, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

TEST(DbOpen, RejectsUnknownDriversAndMalformedStrings) {
  EXPECT_EQ(DB::Open("oracle", "x").err.Message(), "sql: unknown driver \"oracle\"");
  EXPECT_TRUE(DB::Open("postgres", "postgres://[broken").err);
  EXPECT_TRUE(DB::Open("mysql", "no slash here").err);
  // Opening does not connect: a server that is not there fails at first use.
  auto [db, err] =
      DB::Open("postgres", "postgres://u:p@127.0.0.1:1/x?sslmode=disable&connect_timeout=2");
  ASSERT_FALSE(err);
  EXPECT_TRUE(db.Ping());
  EXPECT_EQ(db.Stats().openConnections, 0);
}

}  // namespace
}  // namespace zelk::sql
