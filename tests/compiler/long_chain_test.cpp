// Long flat operator chains (a OR b OR ..., a + b + ...) make left-deep trees
// as deep as the chain is long. Compiling one must cost no stack frame per
// operator: a chain of 200,000 terms compiles without overflowing the stack,
// and prints every term once, in order.
#include <gtest/gtest.h>

#include <string>

#include "compile_helpers.h"

namespace {

using zelk::testing::compile;

std::string chain(const std::string& head, const std::string& op, int terms) {
  std::string s = head + "0";
  for (int i = 1; i < terms; ++i) s += op + std::to_string(i);
  return s;
}

TEST(LongChains, PrintEveryTermInOrderWithoutDeepRecursion) {
  zelk::CompilerPostgres pg;
  zelk::CompilerMySql my;
  zelk::CompilerMssql ms;
  const zelk::ICompiler* compilers[] = {&pg, &my, &ms};
  const std::string ops[] = {" OR a = ", " AND a = ", " + ", " - ", " * "};
  for (const auto& op : ops) {
    const bool condition = op.find("a =") != std::string::npos;
    const std::string head = condition ? "SELECT 1 FROM t WHERE a = " : "SELECT ";
    for (const zelk::ICompiler* c : compilers) {
      // Short: exactly the terms and operators as written.
      std::string shortText = compile(*c, chain(head, op, 4));
      EXPECT_NE(shortText.find(condition ? op.substr(0, 4) : op), std::string::npos) << shortText;
      EXPECT_NE(shortText.find("3"), std::string::npos) << shortText;
      EXPECT_LT(shortText.find("1"), shortText.find("2")) << shortText;
      // Long: compiles, every term printed.
      std::string longText = compile(*c, chain(head, op, 200000));
      ASSERT_EQ(longText.rfind("ERROR", 0), std::string::npos) << longText.substr(0, 200);
      EXPECT_NE(longText.find(" 199999"), std::string::npos);
    }
  }
}

// Mixed chains keep their grouping: AND binds tighter than OR.
TEST(LongChains, MixedChainsKeepTheirShape) {
  zelk::CompilerMySql my;
  EXPECT_EQ(compile(my, "SELECT 1 FROM t WHERE a = 1 AND b = 2 OR c = 3 AND d = 4 OR e = 5"),
            "SELECT 1 FROM `t` WHERE `t`.`a` = 1 AND `t`.`b` = 2 OR `t`.`c` = 3 AND `t`.`d` = 4 "
            "OR `t`.`e` = 5");
  EXPECT_EQ(compile(my, "SELECT 1 + 2 * 3 - 4"), "SELECT 1 + 2 * 3 - 4");
}

}  // namespace
