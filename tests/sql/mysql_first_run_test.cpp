// A statement without arguments that a MySQL connection has not prepared yet
// is prepared and executed in one round trip; its later runs reuse that
// statement. What the first run meets is reported as a prepared run's would
// be, and the connection stays usable.
#include <gtest/gtest.h>

#include <string>

#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/test_servers.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

class MysqlFirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = testenv::MysqlCfg();
    if (!cfg) GTEST_SKIP() << testenv::kNoServer;
    scratch_ = std::make_unique<testenv::ScratchDb>(*cfg, true, "zfirst");
    ASSERT_OK(scratch_->Err());
    db_ = scratch_->Open();
    ASSERT_TRUE(db_.valid());
    db_.SetMaxOpenConns(1);  // every run on the same connection
    ASSERT_OK(db_.Exec("CREATE TABLE t (id int PRIMARY KEY, f float)").err);
    ASSERT_OK(db_.Exec("INSERT INTO t VALUES (1, 0.1), (2, 2.5)").err);
  }
  void TearDown() override {
    (void)db_.Close();  // done with it
    scratch_.reset();
  }

  // The rows of `sql` run prepared, as "id:f;" pairs.
  Result<std::string> rows(const std::string& sql) {
    auto [cursor, err] = db_.QueryPrepared(sql);
    if (err) return {"", err};
    std::string out;
    while (cursor.Next()) {
      long long id = 0;
      float f = 0;
      if (Error e = cursor.Scan(&id, &f)) return {"", e};
      out += std::to_string(id) + ":" + std::to_string(f) + ";";
    }
    if (Error e = cursor.Close()) return {"", e};
    return {out, {}};
  }

  std::unique_ptr<testenv::ScratchDb> scratch_;
  DB db_;
};

// The first run and the runs after it read the same rows, exact FLOATs
// included (the binary protocol's), on the one connection.
TEST_F(MysqlFirstRun, LaterRunsReuseTheStatementAndReadTheSameRows) {
  const std::string sql = "SELECT id, f FROM t ORDER BY id";
  const std::string expected = "1:" + std::to_string(0.1f) + ";2:" + std::to_string(2.5f) + ";";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto [got, err] = rows(sql);
    ASSERT_OK(err);
    EXPECT_EQ(got, expected);
  }
  // An exact float, not the text protocol's six digits.
  float f = 0;
  auto [cursor, err] = db_.QueryPrepared("SELECT f FROM t WHERE id = 1");
  ASSERT_OK(err);
  ASSERT_TRUE(cursor.Next());
  ASSERT_OK(cursor.Scan(&f));
  ASSERT_OK(cursor.Close());
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(db_.Stats().openConnections, 1);
}

// A first run that fails reports the server's error (a statement that does
// not parse) or the missing arguments (a placeholder), and the connection
// serves the next statement.
TEST_F(MysqlFirstRun, AFailedFirstRunIsReportedAndTheConnectionStaysUsable) {
  struct Case {
    std::string sql;
    long long number;       // the server's error, 0 for the client's own
    std::string inMessage;  // a part of the message
  };
  const Case cases[] = {
      {"SELEKT id FROM t", 1064, "SELEKT"},
      {"SELECT id, f FROM missing_table", 1146, "missing_table"},
      {"SELECT id, f FROM t WHERE id = ?", 0, "expected 1 arguments, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto [got, err] = rows(c.sql);
    ASSERT_TRUE(err) << "a failing first run reported success";
    EXPECT_EQ(err.Number(), c.number) << err.Message();
    EXPECT_NE(err.Message().find(c.inMessage), std::string::npos) << err.Message();
    EXPECT_EQ(db_.Stats().openConnections, 1) << "the connection was given up";
    auto [after, afterErr] = rows("SELECT id, f FROM t WHERE id = 2");
    ASSERT_OK(afterErr);
    EXPECT_EQ(after, "2:" + std::to_string(2.5f) + ";");
  }
}

}  // namespace
}  // namespace zelk::sql
