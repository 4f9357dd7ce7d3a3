// A reader sizes its buffer from Cursor::ExpectedRows. PostgreSQL holds the
// whole result and knows the rows still to come; a MySQL prepared statement
// streams its rows and guesses from its last result read to the end, so a
// result cut short or a smaller one does not leave a larger guess behind.
#include <gtest/gtest.h>

#include <string>

#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/test_servers.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

class ExpectedRows : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto cfg = testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << testenv::kNoServer;
    scratch_ = std::make_unique<testenv::ScratchDb>(*cfg, true, "zexpect");
    ASSERT_OK(scratch_->Err());
    db_ = scratch_->Open();
    ASSERT_TRUE(db_.valid());
    db_.SetMaxOpenConns(1);  // every run on the same connection and statement
    ASSERT_OK(db_.Exec("CREATE TABLE t (id int PRIMARY KEY)").err);
    ASSERT_OK(db_.Exec("INSERT INTO t VALUES (1), (2), (3), (4), (5)").err);
  }
  void TearDown() override {
    (void)db_.Close();  // done with it
    scratch_.reset();
  }

  std::string select() const {
    return GetParam() == "mysql" ? "SELECT id FROM t WHERE id <= ? ORDER BY id"
                                 : "SELECT id FROM t WHERE id <= $1 ORDER BY id";
  }

  // Runs the query for ids up to `upTo`, reads `read` rows (all: -1) and
  // returns what ExpectedRows said after each row read.
  std::string guesses(int upTo, int read = -1) {
    auto [cursor, err] = db_.Query(select(), {upTo});
    if (err) return "error: " + err.Message();
    std::string out;
    for (int i = 0; (read < 0 || i < read) && cursor.Next(); ++i) {
      out += std::to_string(cursor.ExpectedRows()) + " ";
    }
    if (Error e = cursor.Close()) return "error: " + e.Message();
    return out;
  }

  std::unique_ptr<testenv::ScratchDb> scratch_;
  DB db_;
};

TEST_P(ExpectedRows, GuessesFollowTheLastWholeResult) {
  if (GetParam() == "postgres") {
    // The whole result is at hand: every guess is the exact count.
    EXPECT_EQ(guesses(5), "4 3 2 1 0 ");
    EXPECT_EQ(guesses(2), "1 0 ");
    return;
  }
  EXPECT_EQ(guesses(5), "0 0 0 0 0 ");  // a statement's first run has no guess
  EXPECT_EQ(guesses(5), "4 3 2 1 0 ");
  EXPECT_EQ(guesses(2), "4 3 ");        // guessed from the five rows before
  EXPECT_EQ(guesses(5), "1 0 0 0 0 ");  // and now from the two
  EXPECT_EQ(guesses(1, 1), "4 ");       // a result left unread is no guess...
  EXPECT_EQ(guesses(3), "4 3 2 ");      // ...so the five rows still count
}

INSTANTIATE_TEST_SUITE_P(Servers, ExpectedRows, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zelk::sql
