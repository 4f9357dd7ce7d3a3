// Columns written straight from the driver's buffers into destinations must
// give exactly what the conversion through a decoded Value gives: the same
// values and the same errors.
#include <gtest/gtest.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "sql/direct.h"
#include "support/test_servers.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

class DirectScan : public ::testing::TestWithParam<std::string> {};

// One destination of each kind, and its content written as text.
struct Sink {
  std::int8_t i8 = 0;
  long long i64 = 0;
  std::uint16_t u16 = 0;
  double f64 = 0;
  float f32 = 0;
  bool flag = false;
  std::string text;
  TimePoint time;
  Decimal dec;

  using Pick = std::function<Dest(Sink&)>;
  static std::vector<std::pair<std::string, Pick>> all() {
    return {{"int8", [](Sink& s) { return Dest(&s.i8); }},
            {"int64", [](Sink& s) { return Dest(&s.i64); }},
            {"uint16", [](Sink& s) { return Dest(&s.u16); }},
            {"float64", [](Sink& s) { return Dest(&s.f64); }},
            {"float32", [](Sink& s) { return Dest(&s.f32); }},
            {"bool", [](Sink& s) { return Dest(&s.flag); }},
            {"string", [](Sink& s) { return Dest(&s.text); }},
            {"time", [](Sink& s) { return Dest(&s.time); }},
            {"decimal", [](Sink& s) { return Dest(&s.dec); }}};
  }
  std::string dump() const {
    return std::to_string(i8) + "|" + std::to_string(i64) + "|" + std::to_string(u16) + "|" +
           std::to_string(f64) + "|" + std::to_string(f32) + "|" + (flag ? "t" : "f") + "|" + text +
           "|" + FormatRfc3339(time) + "|" + dec.text;
  }
};

TEST_P(DirectScan, SameValuesAndErrorsAsThroughAValue) {
  auto cfg = testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << testenv::kNoServer;
  auto [db, err] = DB::Open(cfg->Driver, cfg->dns(""));
  ASSERT_FALSE(err) << err.Message();
  const bool pg = GetParam() == "postgres";
  // An argument makes both drivers take their prepared (binary / lazy) path.
  const std::string sql =
      pg ? "SELECT 300::int, -5::int, 'abc'::text, '42'::text, NULL::text, 1.5::float8, "
           "1e300::float8, true, '2020-01-02 03:04:05.25'::timestamp, 12.50::numeric, "
           "$1::int, 1::int"
         : "SELECT 300, -5, 'abc', '42', NULL, 1.5e0, 1e300, TRUE, "
           "CAST('2020-01-02 03:04:05.25' AS DATETIME(6)), 12.50, ?, 1";
  // What some cells must give, whichever path converts them.
  const Sink zero;
  auto with = [&](auto set) {
    Sink s = zero;
    set(s);
    return s.dump();
  };
  const std::map<std::pair<std::string, std::size_t>, std::string> expected = {
      {{"int64", 0}, with([](Sink& s) { s.i64 = 300; })},
      {{"int64", 1}, with([](Sink& s) { s.i64 = -5; })},
      {{"int8", 1}, with([](Sink& s) { s.i8 = -5; })},
      {{"uint16", 0}, with([](Sink& s) { s.u16 = 300; })},
      {{"string", 2}, with([](Sink& s) { s.text = "abc"; })},
      {{"int64", 3}, with([](Sink& s) { s.i64 = 42; })},
      {{"float64", 5}, with([](Sink& s) { s.f64 = 1.5; })},
      {{"float32", 5}, with([](Sink& s) { s.f32 = 1.5f; })},
      {{"float64", 6}, with([](Sink& s) { s.f64 = 1e300; })},
      {{"time", 8}, with([](Sink& s) { s.time = *ParseTimeText("2020-01-02T03:04:05.25Z"); })},
      {{"decimal", 9}, with([](Sink& s) { s.dec.text = "12.50"; })},
      {{"int64", 10}, with([](Sink& s) { s.i64 = 7; })},
  };
  for (const auto& [name, pick] : Sink::all()) {
    for (std::size_t col = 0; col < 12; ++col) {
      Sink direct, viaValue;
      std::string directErr, valueErr;
      {
        auto [rows, qerr] = db.Query(sql, {7});
        ASSERT_FALSE(qerr) << qerr.Message();
        ASSERT_TRUE(rows.Next());
        directErr = rows.ScanColumn(col, pick(direct)).Message();
      }
      {
        auto [rows, qerr] = db.Query(sql, {7});
        ASSERT_FALSE(qerr) << qerr.Message();
        ASSERT_TRUE(rows.Next());
        (void)rows.At(col);  // decoded: the scan goes through the Value
        valueErr = rows.ScanColumn(col, pick(viaValue)).Message();
      }
      EXPECT_EQ(directErr, valueErr) << name << " column " << col;
      EXPECT_EQ(direct.dump(), viaValue.dump()) << name << " column " << col;
      // Agreeing is not enough: both paths could be wrong the same way.
      if (auto it = expected.find({name, col}); it != expected.end()) {
        EXPECT_EQ(direct.dump(), it->second) << name << " column " << col;
        EXPECT_EQ(directErr, "") << name << " column " << col;
      }
    }
  }
  (void)db.Close();  // done with it
}

// A record with a field of each kind, plain and nullable, read one column at
// a time through ColumnTargets.
struct Record {
  std::int8_t i8 = 0;
  long long i64 = 0;
  std::uint16_t u16 = 0;
  double f64 = 0;
  float f32 = 0;
  bool flag = false;
  std::string text;
  TimePoint time;
  Decimal dec;
  std::optional<long long> optI64;
  std::optional<std::string> optText;
  std::optional<TimePoint> optTime;

  struct Field {
    std::string name;
    ColumnTarget target;
    Dest (*viaValue)(Record&);  // the same field as a Dest for ScanColumn
  };
  template <class T>
  static ColumnTarget target(std::size_t offset) {
    if constexpr (zelk::detail::RefTraits<T>::value) {
      return ColumnTarget::Of(TypeOf<typename zelk::detail::RefTraits<T>::Target>().Kind(), offset,
                              &TypeOf<T>().Ops());
    } else {
      return ColumnTarget::Of(TypeOf<T>().Kind(), offset);
    }
  }
#define ZELK_TEST_FIELD(member)                                            \
  Field {                                                                  \
#member, target < decltype(Record::member)>(offsetof(Record, member)), \
        [](Record & r) { return Dest(&r.member); }                         \
  }
  static std::vector<Field> all() {
    return {ZELK_TEST_FIELD(i8),     ZELK_TEST_FIELD(i64),     ZELK_TEST_FIELD(u16),
            ZELK_TEST_FIELD(f64),    ZELK_TEST_FIELD(f32),     ZELK_TEST_FIELD(flag),
            ZELK_TEST_FIELD(text),   ZELK_TEST_FIELD(time),    ZELK_TEST_FIELD(dec),
            ZELK_TEST_FIELD(optI64), ZELK_TEST_FIELD(optText), ZELK_TEST_FIELD(optTime)};
  }
#undef ZELK_TEST_FIELD
  std::string dump() const {
    auto opt = [](const auto& o, auto show) { return o ? "<" + show(*o) + ">" : std::string("-"); };
    return std::to_string(i8) + "|" + std::to_string(i64) + "|" + std::to_string(u16) + "|" +
           std::to_string(f64) + "|" + std::to_string(f32) + "|" + (flag ? "t" : "f") + "|" + text +
           "|" + FormatRfc3339(time) + "|" + dec.text + "|" +
           opt(optI64, [](long long v) { return std::to_string(v); }) + "|" +
           opt(optText, [](const std::string& v) { return v; }) + "|" +
           opt(optTime, [](TimePoint v) { return FormatRfc3339(v); });
  }
};

// A whole row read in one call must give, column by column, what ScanColumn
// gives through the decoded Value: the same fields and the same errors. The
// second run of each statement reuses the conversions the driver chose for
// the first; between the two, the same statement is read into other targets.
TEST_P(DirectScan, RecordScanGivesWhatEachColumnGivesThroughAValue) {
  auto cfg = testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << testenv::kNoServer;
  auto [db, err] = DB::Open(cfg->Driver, cfg->dns(""));
  ASSERT_FALSE(err) << err.Message();
  db.SetMaxOpenConns(1);  // one connection: its prepared statement is reused
  const bool pg = GetParam() == "postgres";
  const std::string sql =
      pg ? "SELECT 300::int, -5::int, 'abc'::text, '42'::text, NULL::text, 1.5::float8, "
           "1e300::float8, true, '2020-01-02 03:04:05.25'::timestamp, 12.50::numeric, "
           "$1::int, '0099-12-31 23:59:59.5+00'::timestamptz, '2024-02-29'::date, NULL::int"
         : "SELECT 300, -5, 'abc', '42', NULL, 1.5e0, 1e300, TRUE, "
           "CAST('2020-01-02 03:04:05.25' AS DATETIME(6)), 12.50, ?, "
           "CAST('0099-12-31 23:59:59.5' AS DATETIME(1)), CAST('2024-02-29' AS DATE), "
           "CAST(NULL AS SIGNED)";
  constexpr std::size_t kColumns = 14;
  for (int run = 0; run < 2; ++run) {
    for (const Record::Field& f : Record::all()) {
      for (std::size_t col = 0; col < kColumns; ++col) {
        std::vector<ColumnTarget> only(kColumns);
        only[col] = f.target;
        ColumnTargets targets(std::move(only));
        Record byRow, viaValue;
        std::string rowErr, valueErr;
        {
          auto [rows, qerr] = db.Query(sql, {7});
          ASSERT_FALSE(qerr) << qerr.Message();
          ASSERT_TRUE(rows.Next());
          rowErr = rows.ScanRecord(targets, &byRow).Message();
        }
        {
          auto [rows, qerr] = db.Query(sql, {7});
          ASSERT_FALSE(qerr) << qerr.Message();
          ASSERT_TRUE(rows.Next());
          (void)rows.At(col);
          if (f.target.nullable == nullptr || !rows.IsNull(col)) {
            valueErr = rows.ScanColumn(col, f.viaValue(viaValue)).Message();
          }
        }
        EXPECT_EQ(rowErr, valueErr) << f.name << " column " << col;
        EXPECT_EQ(byRow.dump(), viaValue.dump()) << f.name << " column " << col;
      }
    }
  }
  // Spot checks: both paths agreeing is not enough.
  Record all;
  std::vector<ColumnTarget> some(kColumns);
  for (const Record::Field& f : Record::all()) {
    if (f.name == "i64") some[0] = f.target;
    if (f.name == "text") some[2] = f.target;
    if (f.name == "optText") some[4] = f.target;
    if (f.name == "f32") some[5] = f.target;
    if (f.name == "flag") some[7] = f.target;
    if (f.name == "time") some[8] = f.target;
    if (f.name == "dec") some[9] = f.target;
    if (f.name == "optTime") some[11] = f.target;
    if (f.name == "optI64") some[13] = f.target;
  }
  all.optText = "stale";
  all.optI64 = 1;
  ColumnTargets targets(std::move(some));
  for (int run = 0; run < 2; ++run) {
    auto [rows, qerr] = db.Query(sql, {7});
    ASSERT_FALSE(qerr) << qerr.Message();
    ASSERT_TRUE(rows.Next());
    ASSERT_FALSE(rows.ScanRecord(targets, &all)) << run;
    EXPECT_EQ(all.i64, 300);
    EXPECT_EQ(all.text, "abc");
    EXPECT_FALSE(all.optText.has_value());
    EXPECT_EQ(all.f32, 1.5f);
    EXPECT_TRUE(all.flag);
    EXPECT_EQ(all.time, *ParseTimeText("2020-01-02T03:04:05.25Z"));
    EXPECT_EQ(all.dec.text, "12.50");
    ASSERT_TRUE(all.optTime.has_value());
    EXPECT_EQ(*all.optTime, *ParseTimeText("0099-12-31T23:59:59.5Z"));
    EXPECT_FALSE(all.optI64.has_value());
  }
  (void)db.Close();  // done with it
}

// The short cut for the time forms servers print reads them as ParseTimeText
// does, and leaves every other text to it.
TEST(TimeText, FastFormsReadAsParseTimeTextReadsThem) {
  const char* const texts[] = {
      "2020-01-02",
      "2024-02-29",
      "2023-02-29",
      "0001-01-01 00:00:00",
      "0000-03-01",
      "9999-12-31 23:59:59.999999",
      "1969-12-31 23:59:59.5",
      "2020-01-02 03:04:05+00",
      "2020-01-02 03:04:05.25+00",
      "2020-01-02 03:04:60",
      "2020-01-02 24:00:00",
      "2020-01-02 03:60:00",
      "2020-13-01",
      "2020-00-10",
      "2020-04-31",
      "2020-01-02 03:04:05.",
      "2020-01-02 03:04:05.1234567",
      "2020-01-02T03:04:05Z",
      "2020-01-02 03:04:05+01",
      "2020-01-02+00",
      "2020-1-02",
      "2020-01-02 3:04:05",
      "20a0-01-02",
      "",
  };
  for (const char* text : texts) {
    TimePoint fast;
    const bool took = detail::parseTimeFast(text, fast);
    auto reference = ParseTimeText(text);
    if (took) {
      ASSERT_TRUE(reference.has_value()) << text;
      EXPECT_EQ(fast, *reference) << text;
    }
    TimePoint stored;
    EXPECT_EQ(detail::storeTimeText(&stored, text), reference.has_value()) << text;
    if (reference) {
      EXPECT_EQ(stored, *reference) << text;
    }
  }
  TimePoint t;
  EXPECT_TRUE(detail::parseTimeFast("2020-01-02 03:04:05.25+00", t));
  EXPECT_FALSE(detail::parseTimeFast("2023-02-29", t));
}

// The short cut for plain decimal text gives the double std::from_chars
// gives, bit for bit, and leaves every other text to it: exponents, more
// digits than a double holds exactly, halfway cases that need the full
// rounding, and malformed text.
TEST(DecimalText, PlainFormsReadAsFromCharsReadsThem) {
  const char* const texts[] = {
      "0",
      "-0",
      "3037.5",
      "-12.375",
      "0.1",
      "0.3",
      "123456789012345",
      "1234567890.12345",
      "0.000000000000001",
      "9007199254740993",
      "1234567890123456",
      "0.1234567890123456",
      "1e+06",
      "1.5e-07",
      "3.4028235e+38",
      "Infinity",
      "NaN",
      ".5",
      "5.",
      "1.2.3",
      "+1",
      "-",
      ".",
      "",
      "12a",
  };
  for (const char* text : texts) {
    const std::string_view s(text);
    double fast = 0;
    const bool took = detail::parsePlainDecimal(s, fast);
    double reference = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), reference);
    const bool parses = r.ec == std::errc() && r.ptr == s.data() + s.size();
    if (took) {
      ASSERT_TRUE(parses) << text;
      EXPECT_EQ(std::memcmp(&fast, &reference, sizeof fast), 0) << text;
    }
    double stored = 0;
    EXPECT_EQ(detail::storeDoubleText(Dest(&stored), s), parses) << text;
    if (parses) {
      EXPECT_EQ(std::memcmp(&stored, &reference, sizeof stored), 0) << text;
    }
  }
  double d = 0;
  EXPECT_TRUE(detail::parsePlainDecimal("-12.375", d));
  EXPECT_EQ(d, -12.375);
  EXPECT_FALSE(detail::parsePlainDecimal("1234567890123456", d));
  EXPECT_FALSE(detail::parsePlainDecimal("1e+06", d));
}

INSTANTIATE_TEST_SUITE_P(Servers, DirectScan, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zelk::sql
