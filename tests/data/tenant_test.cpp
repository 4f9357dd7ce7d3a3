// Server and tenant handles against the real servers.
#include <chrono>
#include <thread>

#include "data/server_state.h"
#include "data_fixture.h"
#include "support/private_server.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"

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
  (void)again->Close();  // done with it
}

// Time limits set on the server handle hold for the tenant handles it gives
// after, and for their pools: a caller that finds the tenant's only
// connection busy fails with the pool-wait error of the handle's limit.
TEST_P(TenantHandles, TimeLimitsOfTheServerHandleHoldForItsTenants) {
  const zelk::sql::Timeouts limits{.connect = std::chrono::seconds(7),
                                   .io = std::chrono::seconds(45),
                                   .poolWait = std::chrono::milliseconds(200)};
  server_->SetTimeouts(limits);
  EXPECT_EQ(server_->Pool().GetTimeouts().poolWait, limits.poolWait);
  auto [tenant, err] = server_->GetTenant(TenantName());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(tenant->Open());
  const zelk::sql::Timeouts kept = tenant->Pool().GetTimeouts();
  EXPECT_EQ(kept.connect, limits.connect);
  EXPECT_EQ(kept.io, limits.io);
  EXPECT_EQ(kept.poolWait, limits.poolWait);

  tenant->SetMaxOpenConns(1);
  auto [held, connErr] = tenant->AcquireConn();
  ASSERT_FALSE(connErr) << connErr.Message();
  long long one = 0;
  zelk::Error waited = tenant->QueryRow("SELECT 1").Scan(&one);
  EXPECT_TRUE(zelk::sql::IsPoolTimeout(waited)) << waited.Message();
  (void)held.Close();  // gives the only connection back
  EXPECT_FALSE(tenant->QueryRow("SELECT 1").Scan(&one));
  (void)tenant->Close();  // done with it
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
    (void)tpl.Close();  // done with it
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
    (void)second->Close();  // done with it
    if (GetParam() == "postgres") {
      (void)server_->Exec("DROP DATABASE IF EXISTS \"" + upperName +
                          "\" WITH (FORCE)");  // tear-down
    } else {
      (void)server_->Exec("DROP DATABASE IF EXISTS `" + upperName + "`");  // tear-down
    }
  } else {
    // The server would open the first tenant's database for this name.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(err2.Message(), "tenant name \"" + upperName +
                                  "\" collides with existing database \"" + lower.Name() + "\"");
  }
  (void)first->Close();  // done with it
}

// What this process remembers of the server of `handle` (migrated
// databases, compiled catalogues), forgotten: the next GetTenant behaves as
// in a new process.
void forgetWhatThisProcessMigrated(const zelk::ZELK& handle) {
  zelk::detail::ServerState::For(handle.GetExecutor()->ServerKey()).Reset();
}

// Raw statements on the tenant database, in the server's own dialect.
struct TenantSql {
  bool pg;
  std::string q(const std::string& name) const {
    return pg ? "\"" + name + "\"" : "`" + name + "`";
  }
  std::string dropColumn(const std::string& table, const std::string& column) const {
    return "ALTER TABLE " + q(table) + " DROP COLUMN " + q(column);
  }
  // The number of columns `column` of `table` in the connection's database.
  std::string countColumn() const {
    return pg ? "SELECT COUNT(*) FROM information_schema.columns WHERE table_catalog = "
                "current_database() AND table_name = $1 AND column_name = $2"
              : "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                "AND TABLE_NAME = ? AND COLUMN_NAME = ?";
  }
  // Connections the server has open to database `db`.
  std::string countConnections() const {
    return pg ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = $1"
              : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?";
  }
};

long long columnCount(zelk::sql::DB& pool, const TenantSql& sql, const std::string& table,
                      const std::string& column) {
  long long n = -1;
  zelk::Error err = pool.QueryRow(sql.countColumn(), {table, column}).Scan(&n);
  EXPECT_FALSE(err) << err.Message();
  return n;
}

// The server's count of connections to `db`, once it has settled on
// `expected` (a closed connection's server side ends a moment later).
long long connectionsSettling(zelk::ZELK& server, const TenantSql& sql, const std::string& db,
                              long long expected) {
  long long n = -1;
  for (int i = 0; i < 100; ++i) {
    zelk::Error err = server.QueryRow(sql.countConnections(), {db}).Scan(&n);
    EXPECT_FALSE(err) << err.Message();
    if (n == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return n;
}

TEST_P(TenantHandles, AMigratedModelIsRecognisedByItsFingerprintInANewProcess) {
  const TenantSql sql{GetParam() == "postgres"};
  // A column taken away behind the library's back shows whether a later
  // GetTenant sent the migration again: it would add the column back.
  ASSERT_OK(tenant_->Pool().Exec(sql.dropColumn("Users", "HashPassword")).err);

  forgetWhatThisProcessMigrated(*tenant_);
  auto server = zelk::NewZELK(cfg_);
  ASSERT_OK(server->Open());
  auto [again, err] = server->GetTenant(TenantName());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(columnCount(tenant_->Pool(), sql, "Users", "HashPassword"), 0)
      << "the migration ran although the model's fingerprint was stored";
  // Its compiler starts from the tables and columns the migration made,
  // spelt as the migration spelt them, without reading the catalogue: the
  // column dropped behind the library's back is still among them.
  auto [compiled, compileErr] =
      again->GetCompiler()->Parse("SELECT code, hashpassword FROM employees, users");
  ASSERT_FALSE(compileErr) << compileErr.Message();
  EXPECT_NE(compiled.find(sql.q("Employees") + "." + sql.q("Code")), std::string::npos) << compiled;
  EXPECT_NE(compiled.find(sql.q("Users") + "." + sql.q("HashPassword")), std::string::npos)
      << compiled;
  // A name the model lacks (a table made by hand) has the catalogue read,
  // once, and is then spelt as the catalogue spells it.
  ASSERT_OK(tenant_->Pool()
                .Exec("CREATE TABLE " + sql.q("HandMade") + " (" + sql.q("ExtraCol") + " integer)")
                .err);
  auto [handMade, handMadeErr] = again->GetCompiler()->Parse("SELECT extracol FROM handmade");
  ASSERT_FALSE(handMadeErr) << handMadeErr.Message();
  EXPECT_EQ(handMade,
            "SELECT " + sql.q("HandMade") + "." + sql.q("ExtraCol") + " FROM " + sql.q("HandMade"));
  auto [afterLoad, afterLoadErr] =
      again->GetCompiler()->Parse("SELECT code, hashpassword FROM employees, users");
  ASSERT_FALSE(afterLoadErr) << afterLoadErr.Message();
  EXPECT_EQ(afterLoad.find("HashPassword"), std::string::npos)
      << "after the load, names come from the catalogue: " << afterLoad;
  ASSERT_OK(again->Open());
  long long n = -1;
  ASSERT_OK(again->QueryRow("SELECT COUNT(*) FROM Employees").Scan(&n));
  (void)again->Close();  // done with it

  // A database migrated by a build that stored no fingerprint is migrated
  // the full way once, and then has one.
  ASSERT_OK(tenant_->Pool().Exec("DELETE FROM " + sql.q("zelk-model-fingerprint")).err);
  forgetWhatThisProcessMigrated(*tenant_);
  auto [full, fullErr] = server->GetTenant(TenantName());
  ASSERT_FALSE(fullErr) << fullErr.Message();
  EXPECT_EQ(columnCount(tenant_->Pool(), sql, "Users", "HashPassword"), 1);
  ASSERT_OK(
      tenant_->Pool().QueryRow("SELECT COUNT(*) FROM " + sql.q("zelk-model-fingerprint")).Scan(&n));
  EXPECT_EQ(n, 1);
  (void)server->Close();  // done with it
}

TEST_P(TenantHandles, TheConnectionOfTheCheckIsTheOneTheTenantUses) {
  const TenantSql sql{GetParam() == "postgres"};
  zelk::testenv::ScratchDb db(cfg_, /*create=*/false, "zp");
  {
    auto [made, err] = server_->GetTenant(db.Name());
    ASSERT_FALSE(err) << err.Message();
    // Made now: the check's connection, or none where the new database is
    // a copy known to hold the model (PostgreSQL's template).
    long long n = -1;
    ASSERT_OK(server_->QueryRow(sql.countConnections(), {db.Name()}).Scan(&n));
    EXPECT_LE(n, 1);
  }
  // A tenant handle that is never opened gives its connection back.
  EXPECT_EQ(connectionsSettling(*server_, sql, db.Name(), 0), 0);

  forgetWhatThisProcessMigrated(*server_);
  auto [tenant, err] = server_->GetTenant(db.Name());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(connectionsSettling(*server_, sql, db.Name(), 1), 1);
  // Closed until Open, as ever.
  long long n = -1;
  EXPECT_TRUE(tenant->QueryRow("SELECT COUNT(*) FROM Users").Scan(&n));
  ASSERT_OK(tenant->Open());
  ASSERT_OK(tenant->QueryRow("SELECT COUNT(*) FROM Users").Scan(&n));
  EXPECT_EQ(tenant->Stats().openConnections, 1);
  EXPECT_EQ(connectionsSettling(*server_, sql, db.Name(), 1), 1)
      << "Open connected again instead of taking the connection of GetTenant";
  (void)tenant->Close();  // done with it
}

// What this process remembers of a database (that it exists, was created,
// migrated) is a hint: one dropped behind the library's back is made again
// by the next GetTenant, through the same server handle or a new one.
TEST_P(TenantHandles, ADatabaseDroppedAfterThisProcessMetItIsMadeAgain) {
  const TenantSql sql{GetParam() == "postgres"};
  zelk::testenv::ScratchDb db(cfg_, /*create=*/false, "zd");
  const std::string drop = "DROP DATABASE " + sql.q(db.Name()) + (sql.pg ? " WITH (FORCE)" : "");
  {
    auto [first, err] = server_->GetTenant(db.Name());
    ASSERT_FALSE(err) << err.Message();
  }
  auto newHandle = zelk::NewZELK(cfg_);
  ASSERT_OK(newHandle->Open());
  for (zelk::ZELK* through : {server_.get(), newHandle.get()}) {
    ASSERT_OK(server_->Exec(drop).err);
    auto [again, err] = through->GetTenant(db.Name());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_OK(again->Open());
    long long n = -1;
    ASSERT_OK(again->QueryRow("SELECT COUNT(*) FROM Departments").Scan(&n));
    EXPECT_EQ(n, 0);
    (void)again->Close();  // done with it
  }
  (void)newHandle->Close();  // done with it
}

TEST_P(TenantHandles, HandlesKeptUnopenedDoNotHoldAConnectionEach) {
  const TenantSql sql{GetParam() == "postgres"};
  zelk::testenv::ScratchDb db(cfg_, /*create=*/false, "zk");
  {
    auto [made, err] = server_->GetTenant(db.Name());  // made; then found, with its check
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(connectionsSettling(*server_, sql, db.Name(), 0), 0);
  auto [kept, err] = server_->GetTenant(db.Name());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(connectionsSettling(*server_, sql, db.Name(), 1), 1);
  // Many more handles, none opened yet: only the newest keep a connection.
  std::vector<std::shared_ptr<zelk::ZELKTenant>> later;
  for (int i = 0; i < 16; ++i) {
    auto [t, e] = server_->GetTenant(TenantName());
    ASSERT_FALSE(e) << e.Message();
    later.push_back(t);
  }
  EXPECT_EQ(connectionsSettling(*server_, sql, db.Name(), 0), 0);
  EXPECT_EQ(connectionsSettling(*server_, sql, TenantName(), 16 + 1), 16 + 1)
      << "16 parked handles and the fixture's open tenant";
  // The handle whose connection went still opens and works.
  ASSERT_OK(kept->Open());
  long long n = -1;
  ASSERT_OK(kept->QueryRow("SELECT COUNT(*) FROM Users").Scan(&n));
  EXPECT_EQ(n, 0);
  (void)kept->Close();  // done with it
}

// Record types added to the model one release later: one per server, since
// the registry is the process's and the model must change for each.
struct Invoice {
  long long Id = 0;
  std::string Number;
};
ZELK_RECORD(Invoice, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Number, "nvarchar(20)"))

struct Receipt {
  long long Id = 0;
  std::string Number;
};
ZELK_RECORD(Receipt, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Number, "nvarchar(20)"))

TEST_P(TenantHandles, AChangedModelIsMigratedAndGetsItsNewFingerprint) {
  const TenantSql sql{GetParam() == "postgres"};
  ASSERT_OK(tenant_->Pool().Exec(sql.dropColumn("Users", "HashPassword")).err);
  forgetWhatThisProcessMigrated(*tenant_);
  // The model changes: every tenant is migrated again from now on, which
  // the other tests of this process do not mind.
  const std::string added = sql.pg ? "Invoice" : "Receipt";
  ASSERT_OK(sql.pg ? zelk::AddEntities(Invoice{}) : zelk::AddEntities(Receipt{}));
  auto [again, err] = server_->GetTenant(TenantName());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(columnCount(tenant_->Pool(), sql, "Users", "HashPassword"), 1);
  EXPECT_EQ(columnCount(tenant_->Pool(), sql, added, "Number"), 1);
  long long n = -1;
  ASSERT_OK(
      tenant_->Pool().QueryRow("SELECT COUNT(*) FROM " + sql.q("zelk-model-fingerprint")).Scan(&n));
  EXPECT_EQ(n, 2) << "the old model's fingerprint and the new one's";
}

TEST(TenantNamesOnAFoldingServer, MariadbWithLowerCaseTableNamesOneRefusesOtherSpellings) {
  RegisterModel();
  ZELK_START_PRIVATE_SERVER(folding, "mysql", "--lower-case-table-names=1");
  auto server = zelk::NewZELK(folding.Cfg());
  ASSERT_OK(server->Open());
  long long lctn = -1;
  ASSERT_OK(server->QueryRow("SELECT @@lower_case_table_names").Scan(&lctn));
  ASSERT_EQ(lctn, 1);

  auto [acme, err] = server->GetTenant("acme");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(acme->Open());
  demo::Users u;
  u.Id = "u-1";
  u.Username = "acme's";
  ASSERT_OK(acme->Insert(u));
  (void)acme->Close();  // done with it

  // The same name again, in this process and as a new one would.
  auto [again, againErr] = server->GetTenant("acme");
  EXPECT_FALSE(againErr) << againErr.Message();
  forgetWhatThisProcessMigrated(*server);
  auto [fresh, freshErr] = server->GetTenant("acme");
  EXPECT_FALSE(freshErr) << freshErr.Message();

  // Another spelling would open acme's database: refused, whether this
  // process created acme or not, and on the path of a known model too.
  for (const char* other : {"Acme", "ACME"}) {
    auto [t, e] = server->GetTenant(other);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(e.Message(), "tenant name \"" + std::string(other) +
                               "\" collides with existing database \"acme\"");
  }
  // A new name that is not in lower case would later be shared with its
  // lower-case spelling: refused before anything is created.
  auto [mixed, mixedErr] = server->GetTenant("Globex");
  EXPECT_EQ(mixed, nullptr);
  EXPECT_NE(mixedErr.Message().find("is not in lower case"), std::string::npos)
      << mixedErr.Message();
  long long n = -1;
  ASSERT_OK(server
                ->QueryRow("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                           "SCHEMA_NAME = 'globex'")
                .Scan(&n));
  EXPECT_EQ(n, 0);
  // And acme's row is still acme's alone.
  ASSERT_OK(server->QueryRow("SELECT COUNT(*) FROM acme.Users").Scan(&n));
  EXPECT_EQ(n, 1);
  (void)server->Close();  // done with it
}

TEST(TenantsOnTwoServers, OneNameOnTwoServersIsTwoDatabasesBothMigrated) {
  RegisterModel();
  ZELK_START_PRIVATE_SERVER(second, "postgres", "");
  auto shared = zelk::NewZELK(*zelk::testenv::PostgresCfg());
  auto other = zelk::NewZELK(second.Cfg());
  ASSERT_OK(shared->Open());
  ASSERT_OK(other->Open());
  zelk::testenv::ScratchDb name(*zelk::testenv::PostgresCfg(), /*create=*/false, "z2");

  // The same name on the shared server first: what this process remembers
  // of it must not stand for the other server's database of that name.
  auto [first, err] = shared->GetTenant(name.Name());
  ASSERT_FALSE(err) << err.Message();
  auto [onOther, otherErr] = other->GetTenant(name.Name());
  ASSERT_FALSE(otherErr) << otherErr.Message();
  ASSERT_OK(onOther->Open());
  for (const char* table : {"Employees", "Users", "WorkingDays"}) {
    long long n = -1;
    EXPECT_FALSE(onOther->QueryRow(std::string("SELECT COUNT(*) FROM ") + table).Scan(&n)) << table;
    EXPECT_EQ(n, 0) << table;
  }
  demo::Users u;
  u.Id = "u-2";
  u.Username = "other";
  ASSERT_OK(onOther->Insert(u));
  // Each server's database has a compiler (a catalogue) of its own, kept for
  // the next tenant handle of that server and name.
  EXPECT_NE(first->GetCompiler(), onOther->GetCompiler());
  auto [again, againErr] = other->GetTenant(name.Name());
  ASSERT_FALSE(againErr) << againErr.Message();
  EXPECT_EQ(again->GetCompiler(), onOther->GetCompiler());
  (void)onOther->Close();  // done with it
  (void)other->Close();    // done with it
  (void)shared->Close();   // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, TenantHandles, ::testing::Values("postgres", "mysql"),
                         DriverName);

}  // namespace
}  // namespace datatest
