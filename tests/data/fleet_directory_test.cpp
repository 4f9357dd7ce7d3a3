// The fleet's control tables are migrated from their record types and
// queried through the compiler. Tenant names compare byte for byte ("a" and
// "A" are two tenants) on every server, and tables that an older build made
// with its own CREATE TABLE are read and written as they are.
#include "data/fleet_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "data/fleet_moves.h"
#include "support/scratch_db.h"
#include "support/test_servers.h"
#include "zelk/dbcontext.h"

namespace {

using zelk::TenantState;
using zelk::fleet::Directory;
using zelk::fleet::MoveLog;

class ControlTables : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto cfg = zelk::testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    cfg_ = *cfg;
    db_ = std::make_unique<zelk::testenv::ScratchDb>(cfg_);
    ASSERT_FALSE(db_->Err()) << db_->Err().Message();
    control_ = zelk::NewZELK(cfg_);
  }

  void TearDown() override {
    dir_.Close();
    log_.Close();
  }

  void open() {
    auto [dir, err] = Directory::Open(*control_, db_->Name());
    ASSERT_FALSE(err) << err.Message();
    dir_ = std::move(dir);
    auto [log, logErr] = MoveLog::Open(*control_, db_->Name());
    ASSERT_FALSE(logErr) << logErr.Message();
    log_ = std::move(log);
  }

  // Runs `sql` on the control database as written.
  void exec(const std::string& sql) {
    auto [pool, err] = zelk::sql::DB::Open(cfg_.Driver, cfg_.dns(db_->Name()));
    ASSERT_FALSE(err) << err.Message();
    zelk::Error execErr = pool.Exec(sql).err;
    (void)pool.Close();  // done with it
    ASSERT_FALSE(execErr) << execErr.Message() << "\n" << sql;
  }

  // The column's type as the server's catalogue names it.
  std::string columnType(const std::string& table, const std::string& column) {
    auto [pool, err] = zelk::sql::DB::Open(cfg_.Driver, cfg_.dns(db_->Name()));
    EXPECT_FALSE(err) << err.Message();
    const bool pg = cfg_.Driver == "postgres";
    std::string type;
    zelk::Error readErr =
        pool.QueryRow(pg ? "SELECT data_type FROM information_schema.columns WHERE table_name = "
                           "$1 AND column_name = $2"
                         : "SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA "
                           "= DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?",
                      {table, column})
            .Scan(&type);
    (void)pool.Close();  // done with it
    EXPECT_FALSE(readErr) << readErr.Message();
    return type;
  }

  // Two tenants whose names differ only in letter case are two rows, and
  // each statement finds and changes its own.
  void expectNamesCompareByteForByte() {
    for (const char* name : {"acme", "ACME", "Acme"}) {
      auto [inserted, err] = dir_.InsertCreating(name, std::string("m-") + name);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(inserted) << name;
    }
    auto [again, againErr] = dir_.InsertCreating("acme", "elsewhere");
    ASSERT_FALSE(againErr) << againErr.Message();
    EXPECT_FALSE(again) << "a second row for one tenant";

    auto [changed, changeErr] = dir_.ChangeState("ACME", TenantState::Suspended,
                                                 {TenantState::Ready, TenantState::Creating});
    ASSERT_FALSE(changeErr) << changeErr.Message();
    EXPECT_TRUE(changed);
    ASSERT_FALSE(dir_.MarkReady("acme", std::string(64, 'f')));
    for (auto [name, server, state] : {std::tuple{"acme", "m-acme", TenantState::Ready},
                                       std::tuple{"ACME", "m-ACME", TenantState::Suspended},
                                       std::tuple{"Acme", "m-Acme", TenantState::Creating}}) {
      auto [row, findErr] = dir_.Find(name);
      ASSERT_FALSE(findErr) << findErr.Message();
      ASSERT_TRUE(row) << name;
      EXPECT_EQ(row->Tenant, name);
      EXPECT_EQ(row->Server, server);
      EXPECT_EQ(row->State, state) << name;
    }
    auto [counts, countErr] = dir_.CountByServer();
    ASSERT_FALSE(countErr) << countErr.Message();
    for (const char* server : {"m-acme", "m-ACME", "m-Acme"}) EXPECT_EQ(counts[server], 1u);

    // The move record's key compares alike.
    for (const char* name : {"acme", "ACME"}) {
      auto [inserted, err] = log_.Insert({name, "m1", "m2", "copy", false});
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(inserted) << name;
    }
    ASSERT_FALSE(log_.SetStep("ACME", "verify"));
    auto [lower, lowerErr] = log_.Find("acme");
    ASSERT_FALSE(lowerErr) << lowerErr.Message();
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->step, "copy");
    auto [flipped, flipErr] = log_.Flip("ACME", "m-ACME", "m2");
    ASSERT_FALSE(flipErr) << flipErr.Message();
    EXPECT_TRUE(flipped);
    auto [row, rowErr] = dir_.Find("acme");
    ASSERT_FALSE(rowErr) << rowErr.Message();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Server, "m-acme") << "the flip of ACME moved acme";
  }

  zelk::Cfg cfg_;
  std::unique_ptr<zelk::testenv::ScratchDb> db_;
  std::shared_ptr<zelk::ZELK> control_;
  Directory dir_;
  MoveLog log_;
};

TEST_P(ControlTables, TenantNamesCompareByteForByte) {
  open();
  expectNamesCompareByteForByte();
}

// The tables as builds before the migration made them, each with a row:
// opened, nothing of them is changed, and they are read and written as new
// ones are.
TEST_P(ControlTables, TablesTheOldStatementMadeAreReadAndWritten) {
  const bool pg = cfg_.Driver == "postgres";
  const std::string after = pg ? "" : " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
  exec(
      "CREATE TABLE IF NOT EXISTS zelk_fleet_directory (tenant varchar(255) NOT NULL PRIMARY "
      "KEY, server varchar(255) NOT NULL, state varchar(16) NOT NULL, fingerprint varchar(64) "
      "NULL, last_error text NULL, updated_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP)" +
      after);
  exec(
      "CREATE TABLE IF NOT EXISTS zelk_fleet_moves (tenant varchar(255) NOT NULL PRIMARY KEY, "
      "source varchar(255) NOT NULL, target varchar(255) NOT NULL, step varchar(16) NOT NULL, "
      "keep_source varchar(8) NOT NULL, updated_at timestamp NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP)" +
      after);
  exec(
      "INSERT INTO zelk_fleet_directory (tenant, server, state, fingerprint) VALUES ('old', "
      "'m-old', 'ready', '" +
      std::string(64, 'a') + "')");
  exec(
      "INSERT INTO zelk_fleet_moves (tenant, source, target, step, keep_source) VALUES "
      "('old', 'm-old', 'm2', 'copy', 'keep')");
  open();

  EXPECT_EQ(columnType("zelk_fleet_directory", "tenant"), pg ? "character varying" : "varchar");
  EXPECT_EQ(columnType("zelk_fleet_directory", "last_error"), "text");
  auto [all, allErr] = dir_.All();
  ASSERT_FALSE(allErr) << allErr.Message();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Tenant, "old");
  EXPECT_EQ(all[0].State, TenantState::Ready);
  EXPECT_EQ(all[0].Fingerprint, std::string(64, 'a'));
  EXPECT_EQ(all[0].LastError, "");
  auto [move, moveErr] = log_.Find("old");
  ASSERT_FALSE(moveErr) << moveErr.Message();
  ASSERT_TRUE(move);
  EXPECT_TRUE(move->keepSource);
  ASSERT_FALSE(log_.Remove("old"));
  expectNamesCompareByteForByte();
}

INSTANTIATE_TEST_SUITE_P(Servers, ControlTables, testing::Values("postgres", "mysql"),
                         zelk::testenv::DriverName);

}  // namespace
