// The statement time limit that the server itself keeps (statement_timeout,
// max_statement_time): a tenant's statement that runs past it ends on the
// server at the limit, with a Timeout error that names the limit, and its
// connection serves the next statement as it is; creating and migrating a
// tenant never run under it; a tenant's own statements cannot lift it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/private_pooler.h"
#include "support/private_server.h"
#include "time_limit_fixture.h"

namespace {

using Clock = reltest::TimeLimitClock;
using namespace std::chrono_literals;
using zelk::Error;
using zelk::testenv::QuoteName;

// A record type whose table a test makes by hand, without one column, so
// that the migration has a column to add.
struct LimitNote {
  long long Id = 0;
  std::string Body;
};
ZELK_RECORD(LimitNote, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Body, "nvarchar(100)"))

using reltest::FirstError;
using reltest::RawSleep;

// Sessions on `database` still running a statement, once none does or half
// a second has passed.
long long RunningOn(zelk::sql::DB& admin, const std::string& driver, const std::string& database) {
  return reltest::AwaitNoneRunning(admin, driver, {database}, 500ms);
}

class ServerTimeLimit : public reltest::TimeLimitTest {
 protected:
  void SetUp() override {
    reltest::RegisterModel();
    static const Error registered = zelk::AddEntities(LimitNote{});
    ASSERT_OK(registered);
    TimeLimitTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = zelk::NewZELK(cfg_);
    ASSERT_OK(server_->Open());
  }
  void TearDown() override {
    if (tenant_) (void)tenant_->Close();  // done with it
    if (server_) (void)server_->Close();  // done with it
    scratch_.reset();
    TimeLimitTest::TearDown();
  }

  // A fresh tenant of `server_`, open, on a pool of one connection, so that
  // every statement of the test runs on the same connection unless one is
  // closed.
  void MakeTenant() {
    scratch_ = std::make_unique<zelk::testenv::ScratchDb>(cfg_, false, "zsl");
    auto [tenant, err] = server_->GetTenant(scratch_->Name());
    ASSERT_FALSE(err) << err.Message();
    tenant_ = tenant;
    ASSERT_OK(tenant_->Open());
    tenant_->SetMaxOpenConns(1);
  }

  // The server's id of the session that runs the tenant's next statement.
  long long SessionId() {
    long long id = -1;
    Error err = tenant_->Pool()
                    .QueryRow(pg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()")
                    .Scan(&id);
    EXPECT_FALSE(err) << err.Message();
    return id;
  }

  // A tenant statement (compiled) that sleeps for its argument's seconds.
  std::string TenantSleep() const { return pg() ? "SELECT pg_sleep(?)" : "SELECT SLEEP(?)"; }

  std::shared_ptr<zelk::ZELK> server_;
  std::unique_ptr<zelk::testenv::ScratchDb> scratch_;
  std::shared_ptr<zelk::ZELKTenant> tenant_;
};

// What `run`, a statement ended at the server's limit `limit`, gives its
// caller: a Timeout that names the limit and whose outcome is known (the
// server undid it), after the limit and well before the statement's own
// length.
void ExpectEndsAtLimit(const std::function<Error()>& run, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const Error err = run();
  reltest::ExpectTimedOut(err, Clock::now() - start, limit - 50ms, limit + 1500ms);
  if (!err) return;
  EXPECT_NE(err.Message().find("statement time limit of " + std::to_string(limit.count()) + " ms"),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE(err.OutcomeUnknown()) << err.Message();
}

// One way into the server, and a statement of seconds it runs there.
struct Path {
  const char* name;
  std::function<Error()> run;
};

// Each way a tenant's statement reaches the server, one after the other on
// the tenant's one connection: each ends at the limit set on the server
// handle, nothing runs on the server afterwards, and the same session (not
// a new connection) runs the next statement.
TEST_P(ServerTimeLimit, EndsEachPathAtTheLimitAndKeepsTheConnection) {
  constexpr auto kLimit = 300ms;
  server_->SetStatementTimeout(kLimit);
  MakeTenant();
  if (HasFatalFailure()) return;
  EXPECT_EQ(tenant_->StatementTimeout(), kLimit);

  const Path paths[] = {
      {"tenant Query with an argument",
       [&] { return FirstError(tenant_->Query(TenantSleep(), {5})); }},
      {"tenant Exec with an argument", [&] { return tenant_->Exec(TenantSleep(), {5}).err; }},
      {"pool Exec without arguments",
       [&] { return tenant_->Pool().Exec(RawSleep(driver(), 5)).err; }},
      {"pool Query without arguments",
       [&] { return FirstError(tenant_->Pool().Query(RawSleep(driver(), 5))); }},
      {"transaction",
       [&] {
         auto [tx, err] = tenant_->Begin();
         if (err) return err;
         Error got = FirstError(tx.Query(RawSleep(driver(), 5)));
         (void)tx.Rollback();  // the statement's error is the one checked
         return got;
       }},
  };
  const long long session = SessionId();
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    ExpectEndsAtLimit(p.run, kLimit);
    EXPECT_EQ(RunningOn(admin_, driver(), tenant_->TenantDbName), 0)
        << "the statement still runs on the server";
    EXPECT_EQ(SessionId(), session) << "the connection was not kept for the next statement";
  }
}

// A limit set on the tenant handle applies to its pool's open connections
// from their next statement, and lifting it lets a statement run past the
// former limit, on the same connection all along.
TEST_P(ServerTimeLimit, ATenantsOwnLimitAppliesToItsOpenConnections) {
  MakeTenant();
  if (HasFatalFailure()) return;
  const long long session = SessionId();  // connected before any limit
  tenant_->SetStatementTimeout(200ms);
  ExpectEndsAtLimit([&] { return tenant_->Exec(TenantSleep(), {3}).err; }, 200ms);

  tenant_->SetStatementTimeout(0ms);
  const auto start = Clock::now();
  Error err = FirstError(tenant_->Query(TenantSleep(), {1}));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(SessionId(), session);
  // The server handle's own pool, which creates databases, has no limit.
  EXPECT_EQ(server_->Pool().StatementTimeout(), 0ms);
}

// A tenant's statements cannot change the session's limit: the compiler
// refuses every way to set it, and none of them reaches the server.
TEST_P(ServerTimeLimit, TenantStatementsCannotLiftTheLimit) {
  server_->SetStatementTimeout(250ms);
  MakeTenant();
  if (HasFatalFailure()) return;
  const char* const attempts[] = {
      "SET statement_timeout = 0",
      "SET SESSION max_statement_time = 0",
      "SET @@max_statement_time = 0",
      "SET STATEMENT max_statement_time = 0 FOR SELECT 1",
      "SELECT set_config('statement_timeout', '0', false)",
      "RESET statement_timeout",
      "SELECT 1; SET statement_timeout = 0",
  };
  for (const char* sql : attempts) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(tenant_->Exec(sql).err) << "compiled and ran";
  }
  ExpectEndsAtLimit([&] { return tenant_->Exec(TenantSleep(), {3}).err; }, 250ms);
}

// Creating and migrating a tenant run under none of the limit: a migration
// that must wait for a lock well past the limit (another session reads the
// table it adds a column to) waits, and completes, while the tenant's own
// statements are limited afterwards.
TEST_P(ServerTimeLimit, MigrationIsNotCutByTheLimit) {
  constexpr auto kLimit = 200ms, kHeld = 1200ms;
  server_->SetStatementTimeout(kLimit);
  scratch_ = std::make_unique<zelk::testenv::ScratchDb>(cfg_, true, "zsl");
  ASSERT_OK(scratch_->Err());
  auto [db, openErr] = zelk::sql::DB::Open(cfg_.Driver, scratch_->Dsn());
  ASSERT_OK(openErr);
  const std::string table = QuoteName(driver(), "LimitNote");
  ASSERT_OK(db.Exec("CREATE TABLE " + table + " (" + QuoteName(driver(), "Id") +
                    (pg() ? " bigserial PRIMARY KEY)" : " bigint AUTO_INCREMENT PRIMARY KEY)"))
                .err);
  auto [reader, txErr] = db.Begin();
  ASSERT_OK(txErr);
  ASSERT_OK(FirstError(reader.Query("SELECT COUNT(*) FROM " + table)));
  std::thread release([&] {
    std::this_thread::sleep_for(kHeld);
    (void)reader.Commit();  // a read: nothing to keep
  });
  const auto start = Clock::now();
  auto [tenant, err] = server_->GetTenant(scratch_->Name());
  const auto took = Clock::now() - start;
  release.join();
  (void)db.Close();  // done with it
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(took, kHeld - 100ms) << "the migration did not wait for the lock";
  tenant_ = tenant;
  ASSERT_OK(tenant_->Open());
  LimitNote note{.Body = "added by the migration"};
  ASSERT_OK(tenant_->Insert(note));
  ExpectEndsAtLimit([&] { return tenant_->Exec(TenantSleep(), {3}).err; }, kLimit);
}

// Under a budget of one connection, two tenants of different limits take
// turns: on MariaDB the connection moves from one tenant's database to the
// other's (PostgreSQL connects anew), and each statement runs under its own
// tenant's limit, never the one the connection had before.
TEST_P(ServerTimeLimit, AConnectionThatMovesToAnotherTenantTakesItsLimit) {
  server_->SetConnBudget(1);
  MakeTenant();
  if (HasFatalFailure()) return;
  tenant_->SetStatementTimeout(300ms);
  zelk::testenv::ScratchDb otherDb(cfg_, false, "zsl");
  auto [other, err] = server_->GetTenant(otherDb.Name());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(other->Open());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ExpectEndsAtLimit([&] { return tenant_->Exec(TenantSleep(), {3}).err; }, 300ms);
    const auto start = Clock::now();
    Error ran = FirstError(other->Query(TenantSleep(), {0.5}));
    EXPECT_FALSE(ran) << ran.Message();
    EXPECT_GE(Clock::now() - start, 500ms);
  }
  EXPECT_LE(server_->Budget()->Open(), 1);
  if (!pg()) {
    // The one connection moved between them rather than being replaced.
    long long otherSession = -1;
    ASSERT_OK(other->Pool().QueryRow("SELECT CONNECTION_ID()").Scan(&otherSession));
    EXPECT_EQ(SessionId(), otherSession);
  }
  (void)other->Close();  // done with it
}

// A record type outside the registered model: the first Insert makes its
// table.
struct LateNote {
  long long Id = 0;
  std::string Body;
};
ZELK_RECORD(LateNote, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Body, "nvarchar(100)"))

// The table an Insert makes for a record type the model lacks is made
// under no limit either: on PostgreSQL its CREATE TABLE waits, well past
// the limit, for another session's uncommitted table of the same name to
// go, and then the insert succeeds.
TEST_P(ServerTimeLimit, TableMadeByAnInsertIsNotCutByTheLimit) {
  if (!pg()) GTEST_SKIP() << "MariaDB makes a new table without waiting for anyone";
  constexpr auto kLimit = 200ms, kHeld = 1000ms;
  server_->SetStatementTimeout(kLimit);
  MakeTenant();
  if (HasFatalFailure()) return;
  auto [db, openErr] = zelk::sql::DB::Open(cfg_.Driver, scratch_->Dsn());
  ASSERT_OK(openErr);
  auto [rival, txErr] = db.Begin();
  ASSERT_OK(txErr);
  ASSERT_OK(rival.Exec("CREATE TABLE \"LateNote\" (x int)").err);
  std::thread release([&] {
    std::this_thread::sleep_for(kHeld);
    (void)rival.Rollback();  // the rival table goes
  });
  const auto start = Clock::now();
  LateNote note{.Body = "made after the rival went"};
  Error err = tenant_->Insert(note);
  const auto took = Clock::now() - start;
  release.join();
  (void)db.Close();  // done with it
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GE(took, kHeld - 100ms) << "the table was made without waiting";
  EXPECT_GT(note.Id, 0);
}

// Tenants that are schemas of one shared database share its pool, and its
// one connection here, but not their limits: each statement runs under its
// own tenant's limit, whichever tenant the connection served last, and the
// shared pool itself (which creates and migrates schemas) has none.
TEST(ServerTimeLimitOfSchemaTenants, EachTenantKeepsItsOwnLimitOnTheSharedConnection) {
  reltest::RegisterModel();
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb shared(*cfg, /*create=*/false, "zsl");
  cfg->Placement = zelk::Placement::Schema;
  cfg->SharedDatabase = shared.Name();
  auto server = zelk::NewZELK(*cfg);
  server->SetConnBudget(1);
  server->SetStatementTimeout(300ms);
  ASSERT_OK(server->Open());
  auto [limited, err] = server->GetTenant("limited");
  ASSERT_OK(err);
  ASSERT_OK(limited->Open());
  auto [unlimited, unlimitedErr] = server->GetTenant("unlimited");
  ASSERT_OK(unlimitedErr);
  ASSERT_OK(unlimited->Open());
  unlimited->SetStatementTimeout(0ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ExpectEndsAtLimit([&] { return limited->Exec("SELECT pg_sleep(?)", {3}).err; }, 300ms);
    const auto start = Clock::now();
    Error ran = FirstError(unlimited->Query("SELECT pg_sleep(?)", {0.5}));
    EXPECT_FALSE(ran) << ran.Message();
    EXPECT_GE(Clock::now() - start, 500ms);
  }
  // A tenant got later has the server handle's limit; the shared pool
  // itself, which made its schema, has none.
  auto [later, laterErr] = server->GetTenant("later");
  ASSERT_OK(laterErr);
  ASSERT_OK(later->Open());
  EXPECT_EQ(later->StatementTimeout(), 300ms);
  EXPECT_EQ(server->Pool().StatementTimeout(), 0ms);
  for (auto& t : {limited, unlimited, later}) (void)t->Close();  // done with them
  (void)server->Close();                                         // done with it
}

// Behind pgbouncer in transaction mode a session setting would stay on
// whichever server session ran it, for the pooler's next client, and would
// not follow this client: the limit goes with each transaction instead. A
// tenant's statements of every path end at the limit, and a client without
// a limit, served by the same server sessions, runs past it.
TEST(ServerTimeLimitBehindATransactionPooler, GoesWithEachTransactionAndStaysThere) {
  reltest::RegisterModel();
  ZELK_START_PRIVATE_SERVER(pg, "postgres", "");
  zelk::testenv::PrivatePooler pooler(pg, "transaction", 2);
  ASSERT_TRUE(pooler.Started()) << "could not start pgbouncer: see " << pooler.LogPath();
  constexpr auto kLimit = 300ms;
  auto server = zelk::NewZELK(pooler.Cfg());
  server->SetStatementTimeout(kLimit);
  ASSERT_OK(server->Open());
  auto [tenant, err] = server->GetTenant("limited_behind_pooler");
  ASSERT_OK(err);
  ASSERT_OK(tenant->Open());
  auto [other, otherErr] = zelk::sql::DB::Open("postgres", pooler.Cfg().dns(tenant->TenantDbName));
  ASSERT_OK(otherErr);

  const Path paths[] = {
      {"tenant Query with an argument",
       [&] { return FirstError(tenant->Query("SELECT pg_sleep(?)", {3})); }},
      {"pool Exec without arguments",
       [&] { return tenant->Pool().Exec("SELECT pg_sleep(3)").err; }},
      {"pool Query without arguments",
       [&] { return FirstError(tenant->Pool().Query("SELECT pg_sleep(3)")); }},
      {"transaction",
       [&] {
         auto [tx, txErr] = tenant->Begin();
         if (txErr) return txErr;
         Error got = tx.Exec("SELECT pg_sleep($1)", {3}).err;
         (void)tx.Rollback();  // the statement's error is the one checked
         return got;
       }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    ExpectEndsAtLimit(p.run, kLimit);
    // The tenant's statements of the limit's own length still run.
    long long one = 0;
    ASSERT_OK(tenant->QueryRow("SELECT 1 FROM (SELECT pg_sleep(?)) AS s", {0.01}).Scan(&one));
    std::string setting;
    ASSERT_OK(other.QueryRow("SHOW statement_timeout").Scan(&setting));
    EXPECT_EQ(setting, "0") << "the limit stayed on a server session";
  }
  const auto start = Clock::now();
  Error err2 = other.Exec("SELECT pg_sleep(0.6)").err;
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_GE(Clock::now() - start, 600ms);
  (void)other.Close();    // done with it
  (void)tenant->Close();  // done with it
  (void)server->Close();  // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerTimeLimit, testing::Values("postgres", "mysql"),
                         zelk::testenv::DriverName);

}  // namespace
