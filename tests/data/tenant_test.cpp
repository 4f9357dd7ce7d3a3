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
    zelk::Error err = tenant_->QueryRow(std::string("SELECT COUNT(*) FROM ") + table).Scan(&count);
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
  auto h = zelk::NewZELK(
      {.Driver = "mssql", .Host = "db/inst", .Port = 0, .User = "u", .Password = "p"});
  EXPECT_EQ(h->ConnectionString(), "sqlserver://u:p@db/inst");
  EXPECT_EQ(h->Ping().Message(), "Call Open() before Ping()");
  EXPECT_THROW(zelk::NewZELK({.Driver = "Postgres"}), zelk::Failure);
  try {
    zelk::NewZELK({.Driver = "oracle"});
    FAIL() << "NewZELK accepted the driver \"oracle\"";
  } catch (const zelk::Failure& f) {
    EXPECT_STREQ(f.what(), "unsupported driver oracle");
  }
}

TEST(Handles, InsertOnATenantThatWasNeverOpenedRaises) {
  zelk::ZELKTenant closed;
  demo::Users u;
  EXPECT_THROW(closed.Insert(u), zelk::Failure);
}

// Whether the server lists a database of exactly this name.
bool databaseExists(zelk::ZELK& server, const std::string& name) {
  const char* sql = server.Driver() == "postgres"
                        ? "SELECT COUNT(*) FROM pg_database WHERE datname = $1"
                        : "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                          "CAST(SCHEMA_NAME AS BINARY) = CAST(? AS BINARY)";
  long long n = -1;
  zelk::Error err = server.QueryRow(sql, {name}).Scan(&n);
  EXPECT_FALSE(err) << err.Message();
  return n > 0;
}

TEST_P(TenantHandles, ServersOwnDatabasesAndWhiteSpaceAreRefusedAndNothingIsCreated) {
  const std::string fresh = zelk::testenv::UniqueDbName("zw");
  std::vector<std::string> refused = {" " + fresh, fresh + " ", fresh + "\t"};
  if (GetParam() == "postgres") {
    refused.insert(refused.end(), {"template0", "template1", "postgres"});
  } else {
    refused.insert(refused.end(),
                   {"mysql", "information_schema", "performance_schema", "sys", "MySQL"});
  }
  for (const std::string& name : refused) {
    SCOPED_TRACE("[" + name + "]");
    auto [tenant, err] = server_->GetTenant(name);
    EXPECT_EQ(tenant, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("tenant name \"", 0), 0u) << err.Message();
  }
  // Nothing was created under the name, trimmed or not.
  EXPECT_FALSE(databaseExists(*server_, fresh));
  EXPECT_FALSE(databaseExists(*server_, " " + fresh));
  EXPECT_FALSE(databaseExists(*server_, fresh + " "));
  // The template stayed clean: a tenant's tables there would reach every
  // database created later.
  if (GetParam() == "postgres") {
    long long tables = -1;
    auto [tpl, err] = zelk::sql::DB::Open("postgres", cfg_.dns("template1"));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(
        tpl.QueryRow("SELECT COUNT(*) FROM pg_tables WHERE tablename = 'Employees'").Scan(&tables));
    EXPECT_EQ(tables, 0);
    tpl.Close();
  }
}

TEST_P(TenantHandles, NamesThatDifferInCaseAreKeptApartOrRefused) {
  // PostgreSQL compares database names byte for byte; MySQL folds them by
  // its lower_case_table_names. The lower-case tenant exists first.
  const std::string stem = zelk::testenv::UniqueDbName("zc");
  zelk::testenv::ScratchDb lower(cfg_, /*create=*/false, stem + "_acme");
  std::string upperName = lower.Name();
  upperName.replace(upperName.find("_acme_"), 6, "_Acme_");
  long long folding = 0;
  if (GetParam() == "mysql") {
    ASSERT_FALSE(server_->QueryRow("SELECT @@lower_case_table_names").Scan(&folding));
  }

  auto [first, err] = server_->GetTenant(lower.Name());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(first->Open());
  demo::Users u;
  u.Id = "u-1";
  u.Username = "lower";
  ASSERT_OK(first->Insert(u));

  auto [second, err2] = server_->GetTenant(upperName);
  if (folding == 0) {
    // Two databases: the other spelling sees none of the first one's rows.
    ASSERT_FALSE(err2) << err2.Message();
    ASSERT_FALSE(second->Open());
    long long n = -1;
    ASSERT_OK(second->QueryRow("SELECT COUNT(*) FROM Users").Scan(&n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(databaseExists(*server_, upperName));
    second->Close();
    if (GetParam() == "postgres") {
      server_->Exec("DROP DATABASE IF EXISTS \"" + upperName + "\" WITH (FORCE)");
    } else {
      server_->Exec("DROP DATABASE IF EXISTS `" + upperName + "`");
    }
  } else {
    // The server would open the first tenant's database for this name.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(err2.Message(), "tenant name \"" + upperName +
                                  "\" collides with existing database \"" + lower.Name() + "\"");
  }
  first->Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, TenantHandles, ::testing::Values("postgres", "mysql"),
                         DriverName);

}  // namespace
}  // namespace datatest
