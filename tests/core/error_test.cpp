// An Error's context and outcome travel with it: a message put in front
// keeps what callers branch on.
#include "zelk/error.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(Error, ContextAndUnknownOutcomeKeepTheCodes) {
  const Error lost = Error::Server("lost", "08006", 7, ErrorCategory::ConnectionLost);
  EXPECT_FALSE(lost.OutcomeUnknown());
  const Error unknown = lost.WithOutcomeUnknown();
  const Error told = unknown.WithMessage("tenant \"t\": " + unknown.Message());
  EXPECT_EQ(told.Message(), "tenant \"t\": lost");
  EXPECT_EQ(told.SqlState(), "08006");
  EXPECT_EQ(told.Number(), 7);
  EXPECT_EQ(told.Category(), ErrorCategory::ConnectionLost);
  EXPECT_TRUE(told.OutcomeUnknown());
  EXPECT_FALSE(lost.OutcomeUnknown()) << "the original is left as it was";
  EXPECT_FALSE(lost == unknown);
  // Success stays success.
  EXPECT_FALSE(Error().WithOutcomeUnknown());
  EXPECT_FALSE(Error().OutcomeUnknown());
}

}  // namespace
}  // namespace zelk
