// A compiler remembers the statements it compiled; the answer stays its own
// tenant database's.
#include <gtest/gtest.h>

#include "compiler/caches.h"
#include "compiler/compile_helpers.h"

namespace {

using zelk::testing::compile;
using zelk::testing::withCatalogue;

TEST(CompiledStatements, EachCompilerAnswersWithItsOwnCatalogue) {
  auto upper = withCatalogue<zelk::CompilerPostgres>({{"Employees", "Code"}});
  auto lower = withCatalogue<zelk::CompilerPostgres>({{"employees", "code"}});
  const char* sql = "SELECT code FROM employees WHERE code = ?";
  for (int round = 0; round < 2; ++round) {  // the second round comes from the memo
    EXPECT_EQ(compile(upper, sql),
              "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"Code\" = $1");
    EXPECT_EQ(compile(lower, sql),
              "SELECT \"employees\".\"code\" FROM \"employees\" WHERE \"employees\".\"code\" = $1");
  }
  EXPECT_EQ(upper.compiler.Compiled->Size(), 1u);
}

TEST(CompiledStatements, ANewCatalogueRowForgetsWhatWasCompiled) {
  auto c = withCatalogue<zelk::CompilerMySql>({});
  EXPECT_EQ(compile(c, "SELECT code FROM employees"), "SELECT `employees`.`code` FROM `employees`");
  c.compiler.AddCatalogueRow("Employees", "Code");
  EXPECT_EQ(compile(c, "SELECT code FROM employees"), "SELECT `Employees`.`Code` FROM `Employees`");
}

// A compiler that knows part of a catalogue learns from the compile itself
// whether a statement named the rest: a table or a column the dictionaries
// lack, in any clause, and even when the compile is refused.
TEST(CompiledStatements, ACompileTellsWhetherItMetAnUnknownName) {
  const struct {
    const char* sql;
    bool unknown;
  } cases[] = {
      {"SELECT code FROM employees WHERE code = ?", false},
      {"SELECT code FROM invoices", true},
      {"SELECT title FROM employees", true},
      {"SELECT code FROM employees WHERE code IN (SELECT x FROM other)", true},
      {"UPDATE employees SET code = ? WHERE missing = 1", true},
      {"SELECT 1", false},
  };
  for (const auto& c : cases) {
    auto pg = withCatalogue<zelk::CompilerPostgres>({{"Employees", "Code"}});
    EXPECT_EQ(pg.compiler.compileUncached(c.sql).metUnknownName, c.unknown) << c.sql;
    EXPECT_EQ(pg.compile(c.sql).metUnknownName, c.unknown) << c.sql;
  }
  // The same text again, now answered from the compiler's memo, is
  // answered as it was compiled.
  auto pg = withCatalogue<zelk::CompilerPostgres>({{"Employees", "Code"}});
  ASSERT_FALSE(pg.compile("SELECT code FROM employees").compiled.err);
  EXPECT_FALSE(pg.compile("SELECT code FROM employees").metUnknownName);
}

// ParseInto answers as Parse does, into the caller's string: compiled now,
// from the memo (into the storage the string already has), and on an error
// (the string emptied).
TEST(CompiledStatements, ParseIntoAnswersAsParseInTheCallersString) {
  auto c = withCatalogue<zelk::CompilerPostgres>();
  const zelk::Compiler& w = c.compiler;
  const char* sql = "SELECT name FROM employees WHERE code = ?";
  const std::string want = compile(w, sql);
  std::string out = "left over from before";
  ASSERT_FALSE(w.ParseInto(sql, out));  // compiled now
  EXPECT_EQ(out, want);
  out.reserve(256);
  const char* storage = out.data();
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(w.ParseInto(sql, out));  // from the memo
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.data(), storage);
  }
  zelk::Error err = w.ParseInto("SET x = 1", out);
  EXPECT_EQ("ERROR: " + err.Message(), compile(w, "SET x = 1"));
  EXPECT_EQ(out, "");
}

TEST(CompiledStatements, ErrorsAreNotRemembered) {
  auto c = withCatalogue<zelk::CompilerMssql>();
  EXPECT_EQ(compile(c, "SELECT FROM"), compile(c, "SELECT FROM"));
  EXPECT_EQ(c.compiler.Compiled->Size(), 0u);
}

}  // namespace

// Distinct texts (a literal in each, as a hostile filter would send) fill
// neither the compiler's memo nor the process-wide cache past its bound,
// and every one still compiles.
TEST(CompiledStatements, DistinctTextsKeepBothCachesBounded) {
  auto c = withCatalogue<zelk::CompilerPostgres>({{"Employees", "Code"}});
  const std::size_t texts = zelk::kMaxParsedStatements + 100;
  for (std::size_t i = 0; i < texts; ++i) {
    std::string n = std::to_string(i);
    ASSERT_EQ(
        compile(c, "SELECT code FROM employees WHERE code = " + n),
        "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"Code\" = " + n);
  }
  EXPECT_LE(zelk::cacheSqlParse().Size(), zelk::kMaxParsedStatements);
  EXPECT_LE(c.compiler.Compiled->Size(), zelk::Compiler::kMaxCompiledStatements);
}
