// Conversions from decoded values into scan destinations.
#include "zelk/sql/scan.h"

#include <gtest/gtest.h>

namespace zelk::sql {
namespace {

TEST(Dest, IntegerConversionsCheckRangeAndSyntax) {
  struct Case {
    Value from;
    std::string wantErr;  // empty: converts
  };
  std::int8_t i8 = 0;
  const Case toInt8[] = {
      {Value(127), ""},
      {Value(-128), ""},
      {Value(128), "converting int64 \"128\" to int8: value out of range"},
      {Value(std::uint64_t(5)), ""},
      {Value("-12"), ""},
      {Value("12x"), "converting string \"12x\" to int8: invalid syntax"},
      {Value(Decimal{"7"}), ""},
      {Value(3.0), ""},
      {Value(3.5), "converting float64 \"3.5\" to int8: invalid syntax"},
      {Value(true), ""},
      {Value(TimePoint{}),
       "converting time \"0001-01-01T00:00:00Z\" to int8: unsupported conversion"},
  };
  for (const auto& c : toInt8) {
    EXPECT_EQ(Dest(&i8).Assign(c.from).Message(), c.wantErr) << c.from.ToString();
  }
  std::uint32_t u32 = 0;
  EXPECT_EQ(Dest(&u32).Assign(Value(-1)).Message(),
            "converting int64 \"-1\" to uint32: value out of range");
  long long big = 0;
  ASSERT_FALSE(Dest(&big).Assign(Value("-9223372036854775808")));
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_TRUE(Dest(&big).Assign(Value(std::uint64_t(1) << 63)));
}

TEST(Dest, NullGoesOnlyIntoHoldersAndOptionals) {
  std::string s = "keep";
  EXPECT_EQ(Dest(&s).Assign(Value()).Message(), "converting NULL to string is unsupported");
  EXPECT_EQ(s, "keep");
  std::optional<long long> o = 4;
  ASSERT_FALSE(Dest(&o).Assign(Value()));
  EXPECT_FALSE(o.has_value());
  ASSERT_FALSE(Dest(&o).Assign(Value("41")));
  EXPECT_EQ(o, 41);
  Value v = 3;
  ASSERT_FALSE(Dest(&v).Assign(Value()));
  EXPECT_TRUE(v.IsNull());
  ASSERT_FALSE(Dest::Discard().Assign(Value()));
}

TEST(Dest, TextTimeBoolUuidAndReflectedKinds) {
  TimePoint t;
  ASSERT_FALSE(Dest(&t).Assign(Value("2020-01-02 03:04:05.5")));
  EXPECT_EQ(t, *ParseTimeText("2020-01-02T03:04:05.5Z"));
  ASSERT_FALSE(Dest(&t).Assign(Value("0000-00-00 00:00:00")));
  EXPECT_TRUE(t.IsZero());
  bool b = false;
  ASSERT_FALSE(Dest(&b).Assign(Value("t")));
  EXPECT_TRUE(b);
  EXPECT_TRUE(Dest(&b).Assign(Value(2)));
  Uuid u;
  ASSERT_FALSE(Dest(&u).Assign(Value("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")));
  EXPECT_EQ(u.ToString(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  std::string s;
  ASSERT_FALSE(Dest(&s).Assign(Value(2.5)));
  EXPECT_EQ(s, "2.5");
  Decimal d;
  EXPECT_TRUE(Dest(&d).Assign(Value("abc")));

  struct Rec {
    long long id = 0;
    float f = 0;
    Uuid u;
  } rec;
  ASSERT_FALSE(Dest::OfKind(Kind::Int, &rec.id).Assign(Value(9)));
  ASSERT_FALSE(Dest::OfKind(Kind::Float32, &rec.f).Assign(Value(0.25)));
  EXPECT_EQ(rec.id, 9);
  EXPECT_EQ(rec.f, 0.25f);
  EXPECT_EQ(Dest::OfKind(Kind::List, &rec).type(), Dest::Type::Discard);
}

}  // namespace
}  // namespace zelk::sql
