// Catalogue loaders against the real PostgreSQL and MariaDB test servers.
#include <gtest/gtest.h>

#include "compile_helpers.h"
#include "support/scratch_db.h"

namespace zelk {
namespace {

using testing::compile;

void exec(sql::DB& db, const std::string& text) {
  auto [res, err] = db.Exec(text);
  ASSERT_FALSE(err) << text << ": " << err.Message();
}

TEST(PostgresCatalogue, TenantsWithTheSameTableGetTheirOwnDictionaries) {
  auto cfg = testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << testenv::kNoServer;
  testenv::ScratchDb a(*cfg), b(*cfg);
  ASSERT_FALSE(a.Err()) << a.Err().Message();
  ASSERT_FALSE(b.Err()) << b.Err().Message();
  sql::DB poolA = a.Open(), poolB = b.Open();
  exec(poolA, "CREATE TABLE \"Employees\" (\"Code\" int, \"Name\" text)");
  exec(poolA, "CREATE SCHEMA other; CREATE TABLE other.\"Hidden\" (\"Secret\" int)");
  exec(poolB, "CREATE TABLE \"Employees\" (\"Id\" int)");

  auto ca = newCompilerPostgres(a.Name(), poolA);
  auto cb = newCompilerPostgres(b.Name(), poolB);
  EXPECT_EQ(newCompilerPostgres(a.Name(), poolA), ca);  // built once per database name
  EXPECT_EQ(compile(*ca, "SELECT code FROM employees WHERE id = ?"),
            "SELECT \"Employees\".\"Code\" FROM \"Employees\" WHERE \"Employees\".\"id\" = $1");
  EXPECT_EQ(compile(*cb, "SELECT code FROM employees WHERE id = ?"),
            "SELECT \"Employees\".\"code\" FROM \"Employees\" WHERE \"Employees\".\"Id\" = $1");
  // Only the public schema counts: a table elsewhere is no table of the
  // tenant's.
  EXPECT_EQ(compile(*ca, "SELECT secret FROM hidden"),
            "ERROR: not support table `hidden`: a statement names only its own database's tables");

  // The compiled statements run.
  auto [rows, err] =
      poolA.Query(compile(*ca, "SELECT code, name FROM employees WHERE code = ?"), {1});
  ASSERT_FALSE(err) << err.Message();
  (void)rows.Close();   // done with it
  (void)poolA.Close();  // done with it
  (void)poolB.Close();  // done with it
}

TEST(PostgresCatalogue, AFailedLoadIsReportedByTheLoaderOnly) {
  auto cfg = testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << testenv::kNoServer;
  auto [closed, err] = sql::DB::Open("postgres", cfg->dns("postgres"));
  ASSERT_FALSE(err);
  (void)closed.Close();  // a closed pool is what the test needs
  CompilerPostgres direct;
  EXPECT_TRUE(direct.LoadDbDictionary("x", closed));
  // The constructor keeps going with an empty dictionary, which holds no
  // table the statement may name.
  auto c = newCompilerPostgres(testenv::UniqueDbName("closed"), closed);
  EXPECT_EQ(compile(*c, "SELECT code FROM Employees e"),
            "ERROR: not support table `Employees`: a statement names only its own database's "
            "tables");
}

// A compiler whose catalogue could not be read is not kept: the next call
// for the database reads it again. The same database name on another server
// is another catalogue.
TEST(PostgresCatalogue, AFailedLoadIsNotKeptAndServersDoNotShareCompilers) {
  auto cfg = testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << testenv::kNoServer;
  testenv::ScratchDb a(*cfg);
  ASSERT_FALSE(a.Err()) << a.Err().Message();
  sql::DB pool = a.Open();
  exec(pool, "CREATE TABLE \"Employees\" (\"Code\" int)");
  auto [closed, err] = sql::DB::Open("postgres", cfg->dns(a.Name()));
  ASSERT_FALSE(err);
  (void)closed.Close();  // a closed pool is what the test needs

  const std::string server = "postgres://127.0.0.1:1";
  auto failed = newCompilerPostgres(a.Name(), closed, server);
  EXPECT_EQ(compile(*failed, "SELECT code FROM employees"),
            "ERROR: not support table `employees`: a statement names only its own database's "
            "tables");
  auto loaded = newCompilerPostgres(a.Name(), pool, server);
  EXPECT_NE(loaded, failed);
  EXPECT_EQ(compile(*loaded, "SELECT code FROM employees"),
            "SELECT \"Employees\".\"Code\" FROM \"Employees\"");
  EXPECT_EQ(newCompilerPostgres(a.Name(), closed, server), loaded);  // kept once loaded
  EXPECT_NE(newCompilerPostgres(a.Name(), pool, "postgres://127.0.0.2:1"), loaded);
  (void)pool.Close();  // done with it
}

class MysqlCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testenv::MysqlCfg();
    if (!cfg_) GTEST_SKIP() << testenv::kNoServer;
    auto [db, err] = sql::DB::Open("mysql", cfg_->dns(""));
    ASSERT_FALSE(err) << err.Message();
    server_ = db;
  }
  void TearDown() override {
    for (const std::string& name : created_)
      (void)server_.Exec("DROP DATABASE IF EXISTS `" + name + "`");  // tear-down
    if (server_.valid()) (void)server_.Close();                      // done with it
  }
  // A database whose name may hold any character but a backquote.
  std::string createDb(const std::string& name, const std::string& tableDdl) {
    created_.push_back(name);
    exec(server_, "CREATE DATABASE `" + name + "`");
    exec(server_, "CREATE TABLE `" + name + "`." + tableDdl);
    return name;
  }

  std::optional<Cfg> cfg_;
  sql::DB server_;
  std::vector<std::string> created_;
};

TEST_F(MysqlCatalogue, TheDatabaseNameIsBoundSoAnyNameLoads) {
  std::string plain = createDb(testenv::UniqueDbName("zc"), "Employees (Code int, Name text)");
  std::string other = createDb(testenv::UniqueDbName("zc"), "Employees (Id int)");
  std::string quoted = createDb(testenv::UniqueDbName("zc") + "'q", "Departments (Id int)");

  // The loader names the database in its query, so one server pool serves all.
  auto cPlain = newCompilerMysql(plain, server_);
  auto cOther = newCompilerMysql(other, server_);
  auto cQuoted = newCompilerMysql(quoted, server_);
  EXPECT_EQ(compile(*cPlain, "SELECT code FROM employees WHERE id = ?"),
            "SELECT `Employees`.`Code` FROM `Employees` WHERE `Employees`.`id` = ?");
  EXPECT_EQ(compile(*cOther, "SELECT code FROM employees WHERE id = ?"),
            "SELECT `Employees`.`code` FROM `Employees` WHERE `Employees`.`Id` = ?");
  EXPECT_EQ(compile(*cQuoted, "SELECT id FROM departments"),
            "SELECT `Departments`.`Id` FROM `Departments`");

  // The compiled statement runs on the tenant.
  auto [tenant, err] = sql::DB::Open("mysql", cfg_->dns(plain));
  ASSERT_FALSE(err) << err.Message();
  auto [rows, qerr] =
      tenant.Query(compile(*cPlain, "SELECT code, name FROM employees WHERE code = ?"), {1});
  EXPECT_FALSE(qerr) << qerr.Message();
  (void)rows.Close();    // done with it
  (void)tenant.Close();  // done with it
}

TEST_F(MysqlCatalogue, TheFirstSpellingOfANameWins) {
  std::string name = createDb(testenv::UniqueDbName("zc"), "Emp (Id int)");
  CompilerMySql c;
  ASSERT_FALSE(c.LoadDbDictionary(name, server_));
  EXPECT_EQ(c.compiler.TableDict->size(), 1u);
  EXPECT_EQ(c.compiler.FieldDict->at("emp.id"), "Emp.Id");
  CompilerMySql empty;
  ASSERT_FALSE(empty.LoadDbDictionary(testenv::UniqueDbName("missing"), server_));
  EXPECT_TRUE(empty.compiler.TableDict->empty());
  EXPECT_TRUE(empty.compiler.FieldDict->empty());
}

}  // namespace
}  // namespace zelk
