// A `df:` default holding a quote or a backslash: the default literal in the
// migration must hold exactly that text, never end early.
#include <gtest/gtest.h>

#include <string>

#include "support/scratch_db.h"
#include "zelk/types.h"

namespace defaulttest {

struct Quoted {
  long long Id = 0;
  std::string Name;
  std::string Path;
};
ZELK_RECORD(Quoted, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Name, "df:O'Brien"),
            ZELK_FIELD(Path, "df:C:\\dir\\"))

}  // namespace defaulttest

namespace {

TEST(DefaultLiteral, SqlServerCommandDoublesTheQuote) {
  auto [entity, err] = zelk::CreateEntityType(defaulttest::Quoted{});
  ASSERT_FALSE(err) << err.Message();
  auto [commands, cmdErr] = zelk::executorForDriver("mssql")->getSQlCreateTable(entity);
  ASSERT_FALSE(cmdErr) << cmdErr.Message();
  std::string all;
  for (const auto& c : commands) all += c->String() + "\n";
  EXPECT_NE(all.find("DEFAULT 'O''Brien'"), std::string::npos) << all;
  EXPECT_NE(all.find("DEFAULT 'C:\\dir\\'"), std::string::npos) << all;
}

class DefaultLiteralOnServer : public testing::TestWithParam<std::string> {};

TEST_P(DefaultLiteralOnServer, QuoteAndBackslashComeBackAsWritten) {
  auto cfg = zelk::testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb db(*cfg);
  ASSERT_FALSE(db.Err()) << db.Err().Message();
  zelk::sql::DB pool = db.Open();
  if (GetParam() == "postgres") {
    ASSERT_FALSE(pool.Exec("CREATE EXTENSION IF NOT EXISTS citext").err);
  }
  zelk::Error err =
      zelk::executorForDriver(GetParam())->createTable(db.Name(), defaulttest::Quoted{})(pool);
  ASSERT_FALSE(err) << err.Message();
  const bool pg = GetParam() == "postgres";
  ASSERT_FALSE(pool.Exec(pg ? "INSERT INTO \"Quoted\" (\"Id\") VALUES (1)"
                            : "INSERT INTO `Quoted` (`Id`) VALUES (1)")
                   .err);
  std::string name, path;
  ASSERT_FALSE(pool.QueryRow(pg ? "SELECT \"Name\"::text, \"Path\"::text FROM \"Quoted\""
                                : "SELECT `Name`, `Path` FROM `Quoted`")
                   .Scan(&name, &path));
  EXPECT_EQ(name, "O'Brien");
  EXPECT_EQ(path, "C:\\dir\\");
  (void)pool.Close();  // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, DefaultLiteralOnServer, testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
