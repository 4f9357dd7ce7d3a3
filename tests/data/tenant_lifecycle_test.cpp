// Suspending, resuming and dropping a tenant on a server handle, against the
// real servers.
#include <atomic>
#include <chrono>
#include <thread>

#include "data/server_state.h"
#include "data_fixture.h"

namespace datatest {
namespace {

using namespace std::chrono_literals;
using zelk::ErrorCategory;
using zelk::TenantSuspension;

class TenantLifecycle : public TenantTest {
 protected:
  bool pg() const { return GetParam() == "postgres"; }

  // Whether the server holds database `name`, asked through the server's
  // own pool.
  bool databaseExists(const std::string& name) {
    long long n = -1;
    const char* sql =
        pg() ? "SELECT COUNT(*) FROM pg_database WHERE datname = $1"
             : "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?";
    EXPECT_OK(server_->QueryRow(sql, {name}).Scan(&n));
    return n == 1;
  }

  zelk::Error insertUser(zelk::ZELKTenant& tenant, const std::string& id) {
    demo::Users u;
    u.Id = id;
    u.Username = "user " + id;
    return tenant.Insert(u);
  }

  // A transaction of the pool's own (which no suspension refuses) holding
  // user `id`'s row: an update of it through the tenant waits for its end.
  zelk::sql::Tx lockUser(const std::string& id) {
    auto [tx, err] = tenant_->Begin();
    EXPECT_OK(err);
    const std::string lock = pg() ? "UPDATE \"Users\" SET \"Username\" = 'held' WHERE \"Id\" = $1"
                                  : "UPDATE `Users` SET `Username` = 'held' WHERE `Id` = ?";
    EXPECT_OK(tx.Exec(lock, {id}).err);
    return std::move(tx);
  }

  // Waits, up to a bound far above any load's, until an update on the
  // tenant's database runs on the server (waiting for a row lock): a call
  // the tenant let in is then surely under way. (A fixed sleep is a guess:
  // under load the call may still be making its connection.)
  bool awaitLockWait() {
    const char* sql =
        pg() ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = "
               "'Lock'"
             : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND COMMAND <> "
               "'Sleep' AND STATE = 'Updating'";
    const auto until = std::chrono::steady_clock::now() + 20s;
    long long waiting = 0;
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_OK(server_->QueryRow(sql, {TenantName()}).Scan(&waiting));
      if (waiting > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  long long userCount(zelk::ZELKTenant& tenant) {
    long long n = -1;
    EXPECT_OK(tenant.QueryRow("SELECT COUNT(*) FROM Users").Scan(&n));
    return n;
  }
};

// Every way in that a tenant handle offers, as a read or a write.
struct Call {
  const char* what;
  bool write;
  zelk::Error (*run)(zelk::ZELKTenant&);
};
const Call kCalls[] = {
    {"Exec", true,
     [](zelk::ZELKTenant& t) {
       return t.Exec("UPDATE Users SET Username = ? WHERE Id = ?", {"x", "none"}).err;
     }},
    {"Insert", true,
     [](zelk::ZELKTenant& t) {
       demo::Users u;
       u.Id = "call-insert";
       u.Username = "call insert";
       return t.Insert(u);
     }},
    {"Query of a DELETE", true,
     [](zelk::ZELKTenant& t) { return t.Query("DELETE FROM Users WHERE Id = ?", {"none"}).err; }},
    {"Query", false, [](zelk::ZELKTenant& t) { return t.Query("SELECT Id FROM Users").err; }},
    {"QueryRow", false,
     [](zelk::ZELKTenant& t) {
       long long n = 0;
       return t.QueryRow("SELECT COUNT(*) FROM Users").Scan(&n);
     }},
    {"Find", false,
     [](zelk::ZELKTenant& t) { return zelk::Find<demo::Users>("id <> ?", "")(t).err; }},
};

TEST_P(TenantLifecycle, ASuspensionRefusesWhatItsLevelRefusesOnEveryHandleUntilResumed) {
  ASSERT_OK(insertUser(*tenant_, "u-1"));
  auto [second, err] = server_->GetTenant(TenantName());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(second->Open());

  for (TenantSuspension level : {TenantSuspension::Writes, TenantSuspension::All}) {
    ASSERT_OK(server_->SuspendTenant(TenantName(), {.Level = level}));
    // The tenant's idle connections are given back to the server.
    EXPECT_EQ(tenant_->Pool().Stats().idle, 0);
    EXPECT_EQ(second->Pool().Stats().idle, 0);
    for (auto* handle : {tenant_.get(), second.get()}) {
      for (const Call& call : kCalls) {
        zelk::Error got = call.run(*handle);
        const bool refused = call.write || level == TenantSuspension::All;
        if (refused) {
          EXPECT_EQ(got.Category(), ErrorCategory::TenantUnavailable) << call.what;
          EXPECT_EQ(got.Message(), "tenant \"" + TenantName() + "\" is suspended" +
                                       (level == TenantSuspension::Writes ? " for writes" : ""))
              << call.what;
        } else {
          EXPECT_FALSE(got) << call.what << ": " << got.Message();
        }
      }
    }
    // A tenant that holds the model is got while only writes are held.
    auto [third, thirdErr] = server_->GetTenant(TenantName());
    if (level == TenantSuspension::All) {
      EXPECT_EQ(thirdErr.Category(), ErrorCategory::TenantUnavailable);
    } else {
      EXPECT_FALSE(thirdErr) << thirdErr.Message();
    }
  }

  ASSERT_OK(server_->ResumeTenant(TenantName()));
  for (const Call& call : kCalls) {
    zelk::Error got = call.run(*second);
    EXPECT_FALSE(got) << call.what << ": " << got.Message();
  }
  EXPECT_EQ(userCount(*tenant_), 2) << "u-1, and the row the Insert call stored";
  (void)second->Close();  // done with it
}

// A call let in before the suspension is waited for, up to the limit; the
// suspension holds meanwhile, and a second suspension after the call ended
// drains at once. The call is held on a row lock that a transaction of the
// pool's own (which no suspension refuses) keeps.
TEST_P(TenantLifecycle, ASuspensionWaitsForTheCallsRunningUpToItsLimit) {
  ASSERT_OK(insertUser(*tenant_, "u-1"));
  zelk::sql::Tx tx = lockUser("u-1");

  std::atomic<bool> done{false};
  zelk::Error heldErr;
  std::thread held([&] {
    heldErr = tenant_->Exec("UPDATE Users SET Username = ? WHERE Id = ?", {"late", "u-1"}).err;
    done = true;
  });
  if (!awaitLockWait()) {
    ASSERT_OK(tx.Commit());
    held.join();
    FAIL() << "the update never reached the server";
  }
  ASSERT_FALSE(done);

  zelk::Error drained =
      server_->SuspendTenant(TenantName(), {.Level = TenantSuspension::Writes, .Drain = 200ms});
  EXPECT_EQ(drained.Category(), ErrorCategory::Timeout) << drained.Message();
  EXPECT_EQ(insertUser(*tenant_, "u-2").Category(), ErrorCategory::TenantUnavailable);
  ASSERT_OK(tx.Commit());
  held.join();
  EXPECT_FALSE(heldErr) << "a call let in before the suspension ends as it would have: "
                        << heldErr.Message();
  EXPECT_OK(server_->SuspendTenant(TenantName(), {.Level = TenantSuspension::Writes}));
  ASSERT_OK(server_->ResumeTenant(TenantName()));
  EXPECT_OK(insertUser(*tenant_, "u-2"));
}

TEST_P(TenantLifecycle, ADropRemovesTheTenantAndTheNextGetTenantMakesItNewAndEmpty) {
  ASSERT_OK(insertUser(*tenant_, "u-1"));
  ASSERT_TRUE(databaseExists(TenantName()));

  ASSERT_OK(server_->DropTenant(TenantName()));
  EXPECT_FALSE(databaseExists(TenantName()));
  for (const Call& call : kCalls) {
    zelk::Error got = call.run(*tenant_);
    EXPECT_EQ(got.Category(), ErrorCategory::TenantUnavailable) << call.what;
    EXPECT_EQ(got.Message(), "tenant \"" + TenantName() + "\" was dropped") << call.what;
  }
  // Again, and again on a name that never existed: nothing to do.
  EXPECT_OK(server_->DropTenant(TenantName()));
  EXPECT_OK(server_->DropTenant(TenantName() + "_never"));

  auto [fresh, err] = server_->GetTenant(TenantName());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(fresh->Open());
  EXPECT_EQ(userCount(*fresh), 0);
  EXPECT_OK(insertUser(*fresh, "u-1"));
  EXPECT_EQ(userCount(*fresh), 1);
  (void)fresh->Close();  // done with it
}

TEST_P(TenantLifecycle, ADropRefusesTheServersOwnDatabases) {
  const std::vector<std::string> own = pg() ? std::vector<std::string>{"postgres", "template1"}
                                            : std::vector<std::string>{"mysql", "MySQL", "sys"};
  for (const std::string& name : own) {
    EXPECT_TRUE(server_->DropTenant(name)) << name;
  }
  EXPECT_TRUE(databaseExists(own.front()));
}

// A drop that stopped before its end is finished by running it again: one
// that gave up on a call still running (nothing dropped, every call
// refused meanwhile), and one whose process died after the database went
// (a new process, which knows nothing of the tenant, runs it again).
TEST_P(TenantLifecycle, AHalfDoneDropIsFinishedByRunningItAgain) {
  ASSERT_OK(insertUser(*tenant_, "u-1"));
  zelk::sql::Tx tx = lockUser("u-1");
  std::thread held([&] {
    (void)tenant_->Exec("UPDATE Users SET Username = ? WHERE Id = ?", {"late", "u-1"});
  });
  if (!awaitLockWait()) {
    ASSERT_OK(tx.Commit());
    held.join();
    FAIL() << "the update never reached the server";
  }
  zelk::Error gaveUp = server_->DropTenant(TenantName(), {.Drain = 200ms});
  EXPECT_EQ(gaveUp.Category(), ErrorCategory::Timeout) << gaveUp.Message();
  EXPECT_TRUE(databaseExists(TenantName()));
  EXPECT_EQ(server_->GetTenant(TenantName()).err.Category(), ErrorCategory::TenantUnavailable);
  EXPECT_EQ(server_->ResumeTenant(TenantName()).Category(), ErrorCategory::TenantUnavailable);
  ASSERT_OK(tx.Commit());
  held.join();
  ASSERT_OK(server_->DropTenant(TenantName()));
  EXPECT_FALSE(databaseExists(TenantName()));

  // The database gone, the process that dropped it gone with what it knew.
  auto [again, err] = server_->GetTenant(TenantName());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(again->Open());
  ASSERT_OK(insertUser(*again, "u-1"));
  (void)again->Close();  // done with it
  ASSERT_OK(server_
                ->Exec(pg() ? "DROP DATABASE \"" + TenantName() + "\" WITH (FORCE)"
                            : "DROP DATABASE `" + TenantName() + "`")
                .err);
  zelk::detail::ServerState::For(server_->GetExecutor()->ServerKey()).Reset();
  EXPECT_OK(server_->DropTenant(TenantName()));
  auto [fresh, freshErr] = server_->GetTenant(TenantName());
  ASSERT_FALSE(freshErr) << freshErr.Message();
  ASSERT_OK(fresh->Open());
  EXPECT_EQ(userCount(*fresh), 0);
  (void)fresh->Close();  // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, TenantLifecycle, ::testing::Values("postgres", "mysql"),
                         DriverName);

}  // namespace
}  // namespace datatest
