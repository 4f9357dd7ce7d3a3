// Columns written straight from the driver's buffers into destinations must
// give exactly what the conversion through a decoded Value gives: the same
// values and the same errors.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "sql/test_env.h"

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
           std::to_string(f64) + "|" + std::to_string(f32) + "|" + (flag ? "t" : "f") + "|" +
           text + "|" + FormatRfc3339(time) + "|" + dec.text;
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
  db.Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, DirectScan, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zelk::sql
