// A prepared statement whose columns are all of the types the driver reads
// in binary format gets its later results in that format. Whatever the
// format, a cell must read the same: the same Value, the same destination
// written and the same refusal as the text of the same cell, which stays the
// reference (the first run of a statement and every statement without
// arguments are read from text). The cases hold each type's extremes and the
// values whose text is no value of the type (infinities, dates BC, five-digit
// years), which are read as the server's text.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/postgres_binary.h"
#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/test_servers.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

using detail::PgDecodeBinary;
using detail::PgScanBinary;

// One column's expression: the types read in binary format, and citext and
// an enum, this database's own types whose binary form is their text.
const char* const kCells[] = {
    "(-32768)::int2",
    "2147483647::int4",
    "(-9223372036854775807 - 1)::int8",
    "0::int8",
    "1.1::float4",
    "'NaN'::float4",
    "(-3.4e38)::float4",
    "'-Infinity'::float8",
    "0.1::float8",
    "1e300::float8",
    "true",
    "false",
    "''::text",
    "'ünï\\cødé'::varchar",
    "'ab'::char(4)",
    "'pg_class'::name",
    "'\\x00ff10'::bytea",
    "'6f1c2a3e-0000-4000-8000-00000000000a'::uuid",
    "'2024-02-29'::date",
    "'0001-01-01'::date",
    "'infinity'::date",
    "'0044-03-15 BC'::date",
    "'2024-01-01 10:00:00.5'::timestamp",
    "'9999-12-31 23:59:59.999999'::timestamp",
    "'10000-01-01 00:00:00'::timestamp",
    "'-infinity'::timestamp",
    "'0044-03-15 12:34:56.000001 BC'::timestamp",
    "'1969-12-31 23:59:59.25'::timestamp",
    "'2024-05-06 07:08:09.123+00'::timestamptz",
    "'0001-01-01 00:00:00+00 BC'::timestamptz",
    "'infinity'::timestamptz",
    "'MiXeD Case'::citext",
    "'sad'::zelk_mood",
    "NULL::int4",
};

// One destination of each kind and its content as text.
struct Sink {
  std::int16_t i16 = 0;
  long long i64 = 0;
  std::uint32_t u32 = 0;
  double f64 = 0;
  float f32 = 0;
  bool flag = false;
  std::string text;
  TimePoint time;
  Uuid uuid;

  using Pick = std::function<Dest(Sink&)>;
  static std::vector<std::pair<std::string, Pick>> all() {
    return {{"int16", [](Sink& s) { return Dest(&s.i16); }},
            {"int64", [](Sink& s) { return Dest(&s.i64); }},
            {"uint32", [](Sink& s) { return Dest(&s.u32); }},
            {"float64", [](Sink& s) { return Dest(&s.f64); }},
            {"float32", [](Sink& s) { return Dest(&s.f32); }},
            {"bool", [](Sink& s) { return Dest(&s.flag); }},
            {"string", [](Sink& s) { return Dest(&s.text); }},
            {"time", [](Sink& s) { return Dest(&s.time); }},
            {"uuid", [](Sink& s) { return Dest(&s.uuid); }}};
  }
  std::string dump() const {
    char floats[64];
    std::snprintf(floats, sizeof floats, "%.17g|%.9g", f64, double(f32));
    return std::to_string(i16) + "|" + std::to_string(i64) + "|" + std::to_string(u32) + "|" +
           floats + "|" + (flag ? "t" : "f") + "|" + text + "|" + FormatRfc3339(time) + "|" +
           uuid.ToString();
  }
};

// Equal Values, NaN equal to NaN.
bool same(const Value& a, const Value& b) {
  if (a.Type() == ValueType::Double && b.Type() == ValueType::Double && std::isnan(a.Double())) {
    return std::isnan(b.Double());
  }
  return a == b;
}

// The row's Values, read to its end.
std::vector<Value> firstRow(Cursor rows) {
  std::vector<Value> out;
  EXPECT_TRUE(rows.Next()) << rows.Err().Message();
  for (std::size_t i = 0; i < rows.ColumnCount(); ++i) out.push_back(rows.At(i));
  return out;
}

class PgBinaryResults : public testing::Test {
 protected:
  void SetUp() override {
    auto cfg = testenv::PostgresCfg();
    if (!cfg) GTEST_SKIP() << testenv::kNoServer;
    scratch_ = std::make_unique<testenv::ScratchDb>(*cfg, true, "zbin");
    ASSERT_OK(scratch_->Err());
    db_ = scratch_->Open();
    ASSERT_OK(db_.Exec("CREATE EXTENSION IF NOT EXISTS citext").err);
    ASSERT_OK(db_.Exec("CREATE TYPE zelk_mood AS ENUM ('happy', 'sad')").err);
  }
  void TearDown() override {
    if (db_.valid()) (void)db_.Close();  // done with it
    scratch_.reset();
  }

  // Column `col` of the first row of `rows` into each destination: the
  // Sink's content and the error, one line per destination.
  static std::vector<std::string> scans(const std::function<Cursor()>& query, std::size_t col) {
    std::vector<std::string> out;
    for (const auto& [name, pick] : Sink::all()) {
      Cursor rows = query();
      EXPECT_TRUE(rows.Next()) << rows.Err().Message();
      Sink s;
      const std::string err = rows.ScanColumn(col, pick(s)).Message();
      out.push_back(name + ": " + s.dump() + " " + err);
    }
    return out;
  }

  std::unique_ptr<testenv::ScratchDb> scratch_;
  DB db_;
};

// Each cell as the server sends it in binary format, read by the driver's
// binary functions, against the same cell read from text by the driver.
TEST_F(PgBinaryResults, EachCellReadsAsItsTextReads) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(scratch_->Dsn().c_str()), PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  PQclear(PQexec(conn.get(), "SET TimeZone = 'UTC'"));
  for (const char* cell : kCells) {
    const std::string sql = std::string("SELECT ") + cell;
    SCOPED_TRACE(sql);
    // The reference: a statement without arguments, read from text.
    auto [textRows, err] = db_.Query(sql);
    ASSERT_OK(err);
    ASSERT_TRUE(textRows.Next());
    const Value text = textRows.At(0);
    const std::vector<std::string> textScans = scans(
        [&] {
          auto [rows, qerr] = db_.Query(sql);
          EXPECT_FALSE(qerr) << qerr.Message();
          return std::move(rows);
        },
        0);

    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecParams(conn.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1), PQclear);
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
    ASSERT_EQ(PQfformat(r.get(), 0), 1);
    if (PQgetisnull(r.get(), 0, 0)) {
      EXPECT_TRUE(text.IsNull());
      continue;
    }
    const Oid oid = PQftype(r.get(), 0);
    const char* v = PQgetvalue(r.get(), 0, 0);
    const int len = PQgetlength(r.get(), 0, 0);
    Value binary;
    PgDecodeBinary(oid, v, len, binary);
    EXPECT_TRUE(same(binary, text)) << binary.ToString() << " against " << text.ToString();

    // As CurrentRow reads a cell: straight into the destination, else
    // through its Value.
    std::vector<std::string> binaryScans;
    for (const auto& [name, pick] : Sink::all()) {
      Sink s;
      std::string scanErr;
      if (!PgScanBinary(oid, v, len, pick(s))) {
        s = Sink();
        scanErr = pick(s).Assign(binary).Message();
        if (!scanErr.empty()) {
          scanErr = "sql: Scan error on column index 0, name \"" +
                    std::string(PQfname(r.get(), 0)) + "\": " + scanErr;
        }
      }
      binaryScans.push_back(name + ": " + s.dump() + " " + scanErr);
    }
    EXPECT_EQ(binaryScans, textScans);
  }
}

// Through the driver: a statement of all these columns reads the same at
// every run, in text at its first and in binary format after, with each
// column read alone into each kind of destination and into a record.
TEST_F(PgBinaryResults, AStatementReadsTheSameAtEveryRun) {
  std::string columns;
  for (const char* cell : kCells) columns += std::string(columns.empty() ? "" : ", ") + cell;
  const std::string textSql = "SELECT " + columns;  // no arguments: read from text
  const std::string preparedSql = textSql + " WHERE $1::int = 1";
  db_.SetMaxOpenConns(1);  // one connection: its prepared statement is reused
  auto textQuery = [&] {
    auto [rows, err] = db_.Query(textSql);
    EXPECT_FALSE(err) << err.Message();
    return std::move(rows);
  };
  auto preparedQuery = [&] {
    auto [rows, err] = db_.Query(preparedSql, {1});
    EXPECT_FALSE(err) << err.Message();
    return std::move(rows);
  };
  const std::vector<Value> text = firstRow(textQuery());
  ASSERT_EQ(text.size(), std::size(kCells));
  for (int run = 0; run < 3; ++run) {
    const std::vector<Value> prepared = firstRow(preparedQuery());
    ASSERT_EQ(prepared.size(), text.size());
    for (std::size_t col = 0; col < text.size(); ++col) {
      EXPECT_TRUE(same(prepared[col], text[col])) << kCells[col] << " run " << run;
    }
  }
  for (std::size_t col = 0; col < std::size(kCells); ++col) {
    EXPECT_EQ(scans(preparedQuery, col), scans(textQuery, col)) << kCells[col];
  }

  // A record: each column into the field that suits it, nullable where the
  // value may be NULL; a time column refuses what is no time point, alike.
  struct Row {
    long long i64 = 0;
    float f32 = 0;
    double f64 = 0;
    bool flag = false;
    std::string text;
    Uuid uuid;
    std::optional<TimePoint> time;
  };
  auto targetFor = [](const std::string& cell) -> ColumnTarget {
    auto is = [&](const char* type) { return cell.find(type) != std::string::npos; };
    if (is("int")) return ColumnTarget::Of(Kind::Int, offsetof(Row, i64));
    if (is("float4")) return ColumnTarget::Of(Kind::Float32, offsetof(Row, f32));
    if (is("float8")) return ColumnTarget::Of(Kind::Float64, offsetof(Row, f64));
    if (cell == "true" || cell == "false") return ColumnTarget::Of(Kind::Bool, offsetof(Row, flag));
    if (is("uuid")) return ColumnTarget::Of(Kind::Uuid, offsetof(Row, uuid));
    if (is("date") || is("timestamp")) {
      return ColumnTarget::Of(Kind::Time, offsetof(Row, time),
                              &TypeOf<std::optional<TimePoint>>().Ops());
    }
    return ColumnTarget::Of(Kind::String, offsetof(Row, text));
  };
  auto dump = [](const Row& r) {
    return std::to_string(r.i64) + "|" + std::to_string(r.f32) + "|" + std::to_string(r.f64) + "|" +
           (r.flag ? "t" : "f") + "|" + r.text + "|" + r.uuid.ToString() + "|" +
           (r.time ? FormatRfc3339(*r.time) : "-");
  };
  for (std::size_t col = 0; col < std::size(kCells); ++col) {
    std::vector<ColumnTarget> only(std::size(kCells));
    only[col] = targetFor(kCells[col]);
    const ColumnTargets targets(std::move(only));
    std::vector<std::string> read;
    for (const auto& query :
         {std::function<Cursor()>(textQuery), std::function<Cursor()>(preparedQuery)}) {
      for (int run = 0; run < 2; ++run) {
        Cursor rows = query();
        ASSERT_TRUE(rows.Next());
        Row row;
        const std::string err = rows.ScanRecord(targets, &row).Message();
        read.push_back(dump(row) + " " + err);
      }
    }
    EXPECT_EQ(read[2], read[0]) << kCells[col];
    EXPECT_EQ(read[3], read[0]) << kCells[col];
  }
}

}  // namespace
}  // namespace zelk::sql
