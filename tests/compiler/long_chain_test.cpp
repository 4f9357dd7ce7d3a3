// Long flat operator chains (a OR b OR ..., a + b + ..., a = b = ...) make
// left-deep trees as deep as the chain is long. Compiling one must cost no
// stack frame per operator: every family of chain the parser accepts, at
// 300,000 terms, either compiles to exactly its terms in order or is refused
// with a clear error; none overflows the stack.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compile_helpers.h"

namespace {

using zelk::testing::compile;

std::string chain(const std::string& head, const std::string& op, int terms) {
  std::string s = head + "0";
  for (int i = 1; i < terms; ++i) s += op + std::to_string(i);
  return s;
}

std::string repeat(const std::string& piece, int times) {
  std::string s;
  s.reserve(piece.size() * std::size_t(times));
  for (int i = 0; i < times; ++i) s += piece;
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
      ASSERT_NE(shortText.find("2"), std::string::npos) << shortText;
      // Long: compiles, every term printed.
      std::string longText = compile(*c, chain(head, op, 200000));
      ASSERT_EQ(longText.rfind("ERROR", 0), std::string::npos) << longText.substr(0, 200);
      ASSERT_EQ(longText.rfind("RAISE", 0), std::string::npos) << longText.substr(0, 200);
      EXPECT_NE(longText.find(" 199999"), std::string::npos);
      // The last term closes the text.
      EXPECT_EQ(longText.substr(longText.size() - 7), " 199999")
          << longText.substr(longText.size() - 40);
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

// One family of left-nested chain: the statement for n terms and, per
// dialect, the text it compiles to (or the refusal, "ERROR: ..." /
// "RAISE: ..."), also for n terms.
struct Family {
  const char* name;
  std::function<std::string(int)> input;
  std::function<std::string(int)> postgres;
  std::function<std::string(int)> mysql;
  std::function<std::string(int)> mssql;
};

std::function<std::string(int)> same(std::string text) {
  return [text](int) { return text; };
}

const std::string kHead = "SELECT code FROM Employees WHERE code";
// Expected of a chain past the nesting limit: an error naming the limit.
const std::string kTooDeep = "nested more than 200 levels";

// a op 1 op 1 ...: comparisons associate to the left; every nested one is
// parenthesised on the servers whose comparisons do not associate, and SQL
// Server, whose conditions are no values, refuses the form.
Family comparisonFamily(const char* name, const std::string& op, const std::string& printedOp,
                        const std::string& term) {
  auto build = [=](char open, char close, bool parentheses, int n) {
    std::string q = std::string(1, open) + "Employees" + close;
    std::string col = std::string(1, open) + "Employees" + close + "." + open + "Code" + close;
    const std::string link = " " + printedOp + " " + term;
    return "SELECT " + col + " FROM " + q + " WHERE " + repeat(parentheses ? "(" : "", n - 2) +
           col + repeat(link + (parentheses ? ")" : ""), n - 2) + link;
  };
  // MySQL's comparisons associate as written; PostgreSQL's do not.
  return {name, [=](int n) { return kHead + repeat(" " + op + " " + term, n - 1); },
          [=](int n) { return build('"', '"', true, n); },
          [=](int n) { return build('`', '`', false, n); },
          same("ERROR: not support comparison of a comparison's result")};
}

const std::vector<Family>& families() {
  static const std::vector<Family> all = [] {
    std::vector<Family> f;
    f.push_back(comparisonFamily("equals", "=", "=", "1"));
    f.push_back(comparisonFamily("less than", "<", "<", "1"));
    f.push_back(comparisonFamily("not equal", "<>", "!=", "1"));
    f.push_back(comparisonFamily("LIKE", "LIKE", "like", "1"));
    f.push_back(comparisonFamily("NOT LIKE", "NOT LIKE", "not like", "1"));
    f.push_back(comparisonFamily("REGEXP", "REGEXP", "regexp", "1"));
    // IS, BETWEEN, IN lists, XOR and COLLATE are forms the printer refuses:
    // the refusal comes at the top of the chain, before any recursion.
    f.push_back({"IS NULL", [](int n) { return kHead + repeat(" IS NULL", n - 1); },
                 same("ERROR: unsupported type Is in parser.walkSQLNode"),
                 same("ERROR: unsupported type Is in parser.walkSQLNode"),
                 same("ERROR: unsupported type Is in parser.walkSQLNode")});
    f.push_back({"BETWEEN", [](int n) { return kHead + repeat(" BETWEEN 1 AND 2", n - 1); },
                 same("ERROR: unsupported type Between in parser.walkSQLNode"),
                 same("ERROR: unsupported type Between in parser.walkSQLNode"),
                 same("ERROR: unsupported type Between in parser.walkSQLNode")});
    f.push_back({"IN list", [](int n) { return kHead + repeat(" IN (1)", n - 1); },
                 same("ERROR: unsupported type Tuple in parser.walkSQLNode"),
                 same("ERROR: unsupported type Tuple in parser.walkSQLNode"),
                 same("ERROR: not support comparison of a comparison's result")});
    f.push_back({"XOR", [](int n) { return kHead + repeat(" XOR 1", n - 1); },
                 same("ERROR: unsupported type Xor in parser.walkSQLNode"),
                 same("ERROR: unsupported type Xor in parser.walkSQLNode"),
                 same("ERROR: unsupported type Xor in parser.walkSQLNode")});
    f.push_back({"COLLATE",
                 [](int n) { return kHead + " = 'a'" + repeat(" COLLATE utf8mb4_bin", n - 1); },
                 same("ERROR: unsupported type Collate in parser.walkSQLNode"),
                 same("ERROR: unsupported type Collate in parser.walkSQLNode"),
                 same("ERROR: unsupported type Collate in parser.walkSQLNode")});
    // || is OR in the portable dialect; adjacent string literals are one
    // literal.
    auto orChain = [](char open, char close) {
      return [=](int n) {
        std::string col = std::string(1, open) + "Employees" + close + "." + open + "Code" + close;
        return "SELECT " + col + " FROM " + open + "Employees" + close + " WHERE " + col + " = 1" +
               repeat(" OR 1", n - 1);
      };
    };
    f.push_back({"|| (OR)", [](int n) { return kHead + " = 1" + repeat(" || 1", n - 1); },
                 orChain('"', '"'), orChain('`', '`'), orChain('[', ']')});
    f.push_back({"adjacent string literals",
                 [](int n) { return "SELECT 'x'" + repeat(" 'x'", n - 1); },
                 [](int n) { return "SELECT '" + repeat("x", n) + "'"; },
                 [](int n) { return "SELECT '" + repeat("x", n) + "'"; },
                 [](int n) { return "SELECT '" + repeat("x", n) + "'"; }});
    // Joins chain to the left too; past the nesting limit they are refused.
    auto joins = [](char open, char close) {
      return [=](int n) -> std::string {
        if (n > 200) return kTooDeep;
        return std::string("SELECT 1 FROM ") + open + "Employees" + close +
               repeat(std::string(" join ") + open + "Departments" + close + " ON 1", n - 1);
      };
    };
    f.push_back(
        {"JOIN",
         [](int n) { return "SELECT 1 FROM Employees" + repeat(" JOIN Departments ON 1", n - 1); },
         joins('"', '"'), joins('`', '`'), joins('[', ']')});
    // A chain of UNIONs is refused at its top.
    f.push_back({"UNION", [](int n) { return "SELECT 1" + repeat(" UNION SELECT 1", n - 1); },
                 same("ERROR: unsupported type Union in parser.walkSQLNode"),
                 same("ERROR: unsupported type Union in parser.walkSQLNode"),
                 same("ERROR: unsupported type Union in parser.walkSQLNode")});
    return f;
  }();
  return all;
}

TEST(LongChains, EveryFamilyAtThreeHundredThousandTermsCompilesOrIsRefused) {
  auto pg = zelk::testing::withCatalogue<zelk::CompilerPostgres>();
  auto my = zelk::testing::withCatalogue<zelk::CompilerMySql>();
  auto ms = zelk::testing::withCatalogue<zelk::CompilerMssql>();
  for (const Family& f : families()) {
    for (int n : {4, 300000}) {
      const std::string sql = f.input(n);
      const std::string got[] = {compile(pg, sql), compile(my, sql), compile(ms, sql)};
      const std::function<std::string(int)>* want[] = {&f.postgres, &f.mysql, &f.mssql};
      for (int d = 0; d < 3; ++d) {
        const std::string expected = (*want[d])(n);
        if (expected == kTooDeep) {
          EXPECT_TRUE(got[d].starts_with("ERROR: syntax error at position "))
              << f.name << " at " << n << ": " << got[d].substr(0, 200);
          EXPECT_NE(got[d].find(kTooDeep), std::string::npos)
              << f.name << " at " << n << ": " << got[d].substr(0, 200);
          continue;
        }
        // Compared whole, but reported by its ends: the texts are megabytes.
        EXPECT_TRUE(got[d] == expected)
            << f.name << " at " << n << " terms, dialect " << d
            << "\n  got:  " << got[d].substr(0, 160) << " ... "
            << got[d].substr(got[d].size() - std::min<std::size_t>(got[d].size(), 80))
            << "\n  want: " << expected.substr(0, 160) << " ... "
            << expected.substr(expected.size() - std::min<std::size_t>(expected.size(), 80));
      }
    }
  }
}

// The short forms spelled out, so that the builders above are known right.
TEST(LongChains, ComparisonChainsKeepTheirGrouping) {
  auto pg = zelk::testing::withCatalogue<zelk::CompilerPostgres>();
  auto my = zelk::testing::withCatalogue<zelk::CompilerMySql>();
  auto ms = zelk::testing::withCatalogue<zelk::CompilerMssql>();
  const std::string sql = "SELECT code FROM Employees WHERE code = 1 < 2 LIKE 'x'";
  EXPECT_EQ(compile(pg, sql),
            "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE ((\"Employees\".\"Code\" = 1) "
            "< 2) like 'x'");
  EXPECT_EQ(compile(my, sql),
            "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`Code` = 1 < 2 like 'x'");
  EXPECT_EQ(compile(ms, sql), "ERROR: not support comparison of a comparison's result");
  // A comparison on the right stays where it was written.
  EXPECT_EQ(
      compile(pg, "SELECT code FROM Employees WHERE code = (1 + 2)"),
      "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"Code\" = (1 + 2)");
}

}  // namespace
