// Floating-point columns read back with every digit they hold, whether the
// statement has arguments or not. A MySQL FLOAT sent as text is rounded by
// the server to 6 significant digits; compiled statements travel in binary.
#include "data_fixture.h"

namespace datatest {
namespace {

using FloatExact = TenantTest;

constexpr float kFloat = 1.2345678f;            // needs 8 digits
constexpr double kDouble = 1.2345678901234567;  // needs 17

TEST_P(FloatExact, ReadsWithoutArgumentsKeepEveryDigit) {
  AllTypes a;
  a.I8 = 7;
  a.F32 = kFloat;
  a.F64 = kDouble;
  ASSERT_OK(tenant_->Insert(a));

  float f = 0;
  double d = 0;
  ASSERT_OK(tenant_->QueryRow("SELECT f32, f64 FROM alltypes").Scan(&f, &d));
  EXPECT_EQ(f, kFloat);
  EXPECT_EQ(d, kDouble);

  // The same through a cursor of the tenant's Query, into records.
  auto [rows, err] = tenant_->Query("SELECT f32 AS F32, f64 AS F64 FROM alltypes");
  ASSERT_FALSE(err) << err.Message();
  std::vector<AllTypes> read;
  ASSERT_OK(rows.Scan(&read));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].F32, kFloat);
  EXPECT_EQ(read[0].F64, kDouble);

  // Find with a filter of literals only, and with an argument: the same.
  for (auto result :
       {zelk::Find<AllTypes>("i8 = 7")(*tenant_), zelk::Find<AllTypes>("i8 = ?", 7)(*tenant_)}) {
    ASSERT_FALSE(result.err) << result.err.Message();
    ASSERT_EQ(result.value.size(), 1u);
    EXPECT_EQ(result.value[0].F32, kFloat);
    EXPECT_EQ(result.value[0].F64, kDouble);
  }
}

TEST_P(FloatExact, ArgumentFreeStatementsRunAgainAndSeeNewRows) {
  // Argument-free statements are kept prepared per connection: running one
  // again must read the current data, not an earlier result.
  for (int i = 1; i <= 3; ++i) {
    AllTypes a;
    a.F32 = kFloat * float(i);
    ASSERT_OK(tenant_->Insert(a));
    long long count = 0;
    ASSERT_OK(tenant_->QueryRow("SELECT COUNT(*) FROM alltypes").Scan(&count));
    EXPECT_EQ(count, i);
    auto [found, err] = zelk::Find<AllTypes>("f32 > 0")(*tenant_);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(found.size(), std::size_t(i));
  }
  // A statement that fails to compile on the server still reports its error.
  long long none = 0;
  EXPECT_TRUE(tenant_->QueryRow("SELECT nosuchcolumn FROM alltypes").Scan(&none));
}

INSTANTIATE_TEST_SUITE_P(Servers, FloatExact, ::testing::Values("postgres", "mysql"), DriverName);

}  // namespace
}  // namespace datatest
