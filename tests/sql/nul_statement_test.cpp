// A NUL byte inside statement text: libpq would cut the text at it and run
// the part before (an UPDATE without its WHERE). The PostgreSQL driver
// refuses such text on every path instead; nothing runs.
#include <gtest/gtest.h>

#include <string>

#include "support/scratch_db.h"

namespace {

using zelk::sql::DB;

TEST(PostgresNulInStatement, RefusedOnEveryPathAndNothingRuns) {
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb scratch(*cfg);
  ASSERT_FALSE(scratch.Err()) << scratch.Err().Message();
  DB db = scratch.Open();
  ASSERT_FALSE(db.Exec("CREATE TABLE t (id int, note text); INSERT INTO t VALUES (1, 'keep')").err);

  const std::string cut = "UPDATE t SET note = 'cut'" + std::string(1, '\0') + " WHERE id = 2";
  EXPECT_TRUE(db.Exec(cut).err);
  EXPECT_TRUE(db.Exec(cut + " AND id = $1", {2}).err);
  EXPECT_TRUE(db.Query(cut + " RETURNING id").err);
  EXPECT_TRUE(db.Prepare(cut).err);
  auto [tx, txErr] = db.Begin();
  ASSERT_FALSE(txErr) << txErr.Message();
  zelk::Error inTx = tx.Exec(cut).err;
  EXPECT_TRUE(inTx);
  EXPECT_NE(inTx.Message().find("NUL"), std::string::npos) << inTx.Message();
  (void)tx.Rollback();  // the refused statement is the one checked

  std::string note;
  ASSERT_FALSE(db.QueryRow("SELECT note FROM t WHERE id = 1").Scan(&note));
  EXPECT_EQ(note, "keep");
  // The connection is still usable afterwards.
  EXPECT_FALSE(db.Ping());
  (void)db.Close();  // done with it
}

}  // namespace
