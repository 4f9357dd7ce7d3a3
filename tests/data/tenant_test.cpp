// Server and tenant handles against the real servers.
#include "data_fixture.h"

namespace datatest {
namespace {

using TenantHandles = TenantTest;

TEST_P(TenantHandles, GetTenantCreatesAndMigratesTheDatabase) {
  // Every registered entity type has its table: a portable count compiles
  // and runs on each of them.
  for (const char* table : {"Employees", "Departments", "Users", "WorkingDays", "AllTypes"}) {
    long long count = -1;
    zelk::Error err =
        tenant_->QueryRow(std::string("SELECT COUNT(*) FROM ") + table).Scan(&count);
    EXPECT_FALSE(err) << table << ": " << err.Message();
    EXPECT_EQ(count, 0) << table;
  }
  EXPECT_EQ(tenant_->TenantDbName, TenantName());
}

TEST_P(TenantHandles, SecondTenantSharesTheCompilerAndLeavesTheServerPoolAlone) {
  zelk::sql::DB before = server_->Pool();
  auto [again, err] = server_->GetTenant(TenantName());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(again->GetCompiler().get(), tenant_->GetCompiler().get());
  EXPECT_TRUE(server_->Pool() == before);
  EXPECT_FALSE(server_->Ping());
  // Handed back closed: statements fail until Open.
  long long one = 0;
  EXPECT_TRUE(again->QueryRow("SELECT 1").Scan(&one));
  ASSERT_FALSE(again->Open());
  EXPECT_FALSE(again->QueryRow("SELECT 1").Scan(&one));
  EXPECT_EQ(one, 1);
  again->Close();
}

TEST_P(TenantHandles, StatementErrorsAndAbsentRows) {
  // A statement the compiler refuses: the error comes back, nothing runs.
  auto [rows, err] = tenant_->Query("SHOW TABLES");
  EXPECT_TRUE(err);
  // QueryRow of a statement that does not compile reads as that error.
  long long n = 0;
  zelk::Error rowErr = tenant_->QueryRow("SELECT FROM WHERE").Scan(&n);
  EXPECT_TRUE(rowErr);
  EXPECT_FALSE(zelk::sql::IsNoRows(rowErr));
  // A query without rows reads as "no rows".
  std::string code;
  EXPECT_TRUE(zelk::sql::IsNoRows(
      tenant_->QueryRow("SELECT code FROM employees WHERE employeeid = ?", {-1}).Scan(&code)));
  // The server handle has no compiler.
  zelk::ZELKTenant bare;
  EXPECT_EQ(bare.Exec("SELECT 1").err.Message(), "compiler is nil");
}

TEST(Handles, NewZelkAndPingWithoutAPool) {
  auto h = zelk::NewZELK({.Driver = "mssql", .Host = "db/inst", .Port = 0, .User = "u",
                          .Password = "p"});
  EXPECT_EQ(h->ConnectionString(), "sqlserver://u:p@db/inst");
  EXPECT_EQ(h->Ping().Message(), "Call Open() before Ping()");
  EXPECT_THROW(zelk::NewZELK({.Driver = "Postgres"}), zelk::Failure);
  try {
    zelk::NewZELK({.Driver = "oracle"});
  } catch (const zelk::Failure& f) {
    EXPECT_STREQ(f.what(), "unsupported driver oracle");
  }
}

TEST(Handles, InsertOnATenantThatWasNeverOpenedRaises) {
  zelk::ZELKTenant closed;
  demo::Users u;
  EXPECT_THROW(closed.Insert(u), zelk::Failure);
}

INSTANTIATE_TEST_SUITE_P(Servers, TenantHandles, ::testing::Values("postgres", "mysql"),
                         DriverName);

}  // namespace
}  // namespace datatest
