// A statement that runs past the pool's I/O time limit fails its caller with
// a Timeout once the limit is up, by every path, and is stopped on the
// server, not only abandoned by the client: the server's own count of the
// tenants' sessions comes back within the connection budget, and none of
// them is still running a statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "time_limit_fixture.h"

namespace {

using Clock = reltest::TimeLimitClock;
using namespace std::chrono_literals;
using reltest::AwaitNoneRunning;
using reltest::IsPostgres;
using reltest::RawSleep;
using reltest::RawSleepArg;
using reltest::ServerSessions;
using zelk::Error;
using zelk::testenv::QuoteName;

// A few rows, for tenant statements that cross-join them into work that
// takes minutes (tenant statements are compiled, and the functions that
// sleep or burn time on purpose may be refused there).
struct Filler {
  long long Id = 0;
  long long N = 0;
};
ZELK_RECORD(Filler, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(N))

constexpr int kFillerRows = 100;

// Statements of the pool's own operations that would keep the server busy
// for minutes; the `Arg` form takes the size as argument 1. (Sleeping ones
// are RawSleep's.)
std::string busy(const std::string& d) {
  return IsPostgres(d) ? "SELECT count(*) FROM generate_series(1, 10000000000)"
                       : "SELECT BENCHMARK(10000000000, MD5('x'))";
}
std::string busyArg(const std::string& d) {
  return IsPostgres(d) ? "SELECT count(*) FROM generate_series(1, $1::bigint)"
                       : "SELECT BENCHMARK(?, MD5('x'))";
}
// A tenant statement of the portable dialect: 100^5 rows to count.
const std::string kCrossJoin =
    "SELECT COUNT(*) FROM Filler a, Filler b, Filler c, Filler d, Filler e WHERE a.N > ?";

using reltest::FirstError;

// What one caller got: its error, and how long the call took.
struct Outcome {
  Error err;
  Clock::duration took{};
};

// Runs each of `calls` on a thread of its own, all at once.
std::vector<Outcome> RunTogether(const std::vector<std::function<Error()>>& calls) {
  std::vector<Outcome> got(calls.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto start = Clock::now();
      got[i].err = calls[i]();
      got[i].took = Clock::now() - start;
    });
  }
  for (auto& t : threads) t.join();
  return got;
}

void ExpectTimedOut(const Outcome& o, Clock::duration atLeast, Clock::duration within) {
  reltest::ExpectTimedOut(o.err, o.took, atLeast, within);
}

class TimeLimits : public reltest::TimeLimitTest {
 protected:
  void SetUp() override {
    static const Error registered = zelk::AddEntities(Filler{});
    ASSERT_OK(registered);
    TimeLimitTest::SetUp();
  }
  void TearDown() override {
    for (auto& t : tenants_) (void)t->Close();  // done with it
    if (server_) (void)server_->Close();        // done with it
    tenants_.clear();
    scratch_.clear();
    for (const auto& login : logins_) {
      (void)admin_.Exec(pg() ? "DROP ROLE IF EXISTS " + QuoteName(driver(), login)
                             : "DROP USER IF EXISTS '" + login + "'@'" + cfg_.Host +
                                   "'");  // tear-down
    }
    TimeLimitTest::TearDown();
  }

  // `n` fresh tenants with filler rows, under a server handle with I/O time
  // limit `limit` and connection budget `budget` (0: the default); with
  // `ownLogins`, each tenant's pool logs in as a login of its own.
  void MakeTenants(int n, std::chrono::milliseconds limit, int budget, bool ownLogins = false) {
    zelk::Cfg cfg = cfg_;
    if (ownLogins) cfg.TenantLoginSecret = "time-limits-" + std::to_string(std::random_device{}());
    server_ = zelk::NewZELK(cfg);
    server_->SetTimeouts({.connect = 5s, .io = limit, .poolWait = 30s});
    if (budget > 0) server_->SetConnBudget(budget);
    ASSERT_OK(server_->Open());
    std::string values;
    for (int i = 1; i <= kFillerRows; ++i) {
      values += (i == 1 ? "(" : ", (") + std::to_string(i) + ")";
    }
    for (int i = 0; i < n; ++i) {
      scratch_.push_back(std::make_unique<zelk::testenv::ScratchDb>(cfg_, false, "ztl"));
      auto [tenant, err] = server_->GetTenant(scratch_.back()->Name());
      ASSERT_FALSE(err) << err.Message();
      ASSERT_OK(tenant->Open());
      if (ownLogins) logins_.push_back(server_->TenantLoginName(scratch_.back()->Name()));
      ASSERT_OK(tenant->Pool()
                    .Exec("INSERT INTO " + QuoteName(driver(), "Filler") + " (" +
                          QuoteName(driver(), "N") + ") VALUES " + values)
                    .err);
      tenants_.push_back(tenant);
      databases_.push_back(tenant->TenantDbName);
    }
  }

  std::shared_ptr<zelk::ZELK> server_;
  std::vector<std::unique_ptr<zelk::testenv::ScratchDb>> scratch_;
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants_;
  std::vector<std::string> databases_;
  std::vector<std::string> logins_;  // dropped after the test
};

// One way into the server, and the statement it runs there.
struct Path {
  const char* name;
  std::function<Error(zelk::ZELKTenant&, const std::string& driver)> run;
};

const std::vector<Path>& paths() {
  static const std::vector<Path> all = {
      {"Query without arguments",
       [](zelk::ZELKTenant& t, const std::string& d) {
         return FirstError(t.Pool().Query(busy(d)));
       }},
      {"Query with arguments",
       [](zelk::ZELKTenant& t, const std::string& d) {
         return FirstError(t.Pool().Query(busyArg(d), {10'000'000'000LL}));
       }},
      {"Exec without arguments",
       [](zelk::ZELKTenant& t, const std::string& d) {
         return t.Pool().Exec(RawSleep(d, 30)).err;
       }},
      {"Exec with arguments",
       [](zelk::ZELKTenant& t, const std::string& d) {
         return t.Pool().Exec(RawSleepArg(d), {30}).err;
       }},
      {"QueryRow",
       [](zelk::ZELKTenant& t, const std::string& d) {
         long long n = 0;
         return t.Pool().QueryRow(busy(d)).Scan(&n);
       }},
      {"prepared Stmt",
       [](zelk::ZELKTenant& t, const std::string& d) {
         auto [stmt, err] = t.Pool().Prepare(busyArg(d));
         if (err) return err;
         long long n = 0;
         Error got = stmt.QueryRow({10'000'000'000LL}).Scan(&n);
         (void)stmt.Close();  // the error above is the one checked
         return got;
       }},
      {"Query in a transaction",
       [](zelk::ZELKTenant& t, const std::string& d) {
         auto [tx, err] = t.Pool().Begin();
         if (err) return err;
         Error got = FirstError(tx.Query(RawSleep(d, 30)));
         (void)tx.Rollback();  // a cancelled statement's transaction only ends
         return got;
       }},
      {"tenant Query", [](zelk::ZELKTenant& t,
                          const std::string&) { return FirstError(t.Query(kCrossJoin, {0})); }},
      {"tenant QueryRow",
       [](zelk::ZELKTenant& t, const std::string&) {
         long long n = 0;
         return t.QueryRow(kCrossJoin, {0}).Scan(&n);
       }},
  };
  return all;
}

// Every path, all at once on one tenant (a connection each): each fails
// with a Timeout no sooner than the limit and well before a doubled limit
// or the limit rounded up to whole seconds; the server runs none of them
// afterwards, and the pool serves the next call.
TEST_P(TimeLimits, EveryPathFailsAtTheLimitAndStopsOnTheServer) {
  constexpr auto kLimit = 1300ms, kMargin = 600ms;
  MakeTenants(1, kLimit, 0);
  if (HasFatalFailure()) return;
  zelk::ZELKTenant& tenant = *tenants_[0];

  const auto& all = paths();
  std::vector<std::function<Error()>> calls;
  for (const Path& p : all) calls.push_back([&] { return p.run(tenant, driver()); });
  const auto got = RunTogether(calls);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    ExpectTimedOut(got[i], kLimit - 50ms, kLimit + kMargin);
  }
  EXPECT_EQ(AwaitNoneRunning(admin_, driver(), databases_, 3s), 0)
      << "a statement given up by its caller still runs on the server";
  long long one = 0;
  ASSERT_OK(tenant.Pool().QueryRow("SELECT 1").Scan(&one));
  EXPECT_EQ(one, 1);
}

// Eight callers on four tenants under a budget of four connections, each
// with a statement of minutes: busy and sleeping ones through the pool's own
// operations, cross joins through the tenant's. Each fails with a Timeout
// (after its turn at the budget, at most one limit of waiting), the server
// never holds more of the tenants' sessions than the budget and one closing,
// and none of them runs a statement a few seconds later.
TEST_P(TimeLimits, TimedOutStatementsGiveTheirSessionsBackUnderABudget) {
  constexpr int kTenants = 4, kCallers = 8, kBudget = 4;
  constexpr auto kLimit = 1000ms, kMargin = 1500ms;
  MakeTenants(kTenants, kLimit, kBudget);
  if (HasFatalFailure()) return;

  std::atomic<bool> stop{false};
  std::atomic<long long> mostSessions{0};
  std::thread sampler([&] {
    while (!stop.load()) {
      long long n = ServerSessions(admin_, driver(), databases_, false);
      mostSessions = std::max(mostSessions.load(), n);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::function<Error()>> calls;
  for (int i = 0; i < kCallers; ++i) {
    zelk::ZELKTenant& t = *tenants_[std::size_t(i % kTenants)];
    switch (i % 3) {
      case 0:
        calls.push_back([&] { return FirstError(t.Pool().Query(busy(driver()))); });
        break;
      case 1:
        calls.push_back([&] { return t.Pool().Exec(RawSleep(driver(), 30)).err; });
        break;
      default:
        calls.push_back([&] { return FirstError(t.Query(kCrossJoin, {0})); });
        break;
    }
  }
  const auto got = RunTogether(calls);
  const long long stillRunning = AwaitNoneRunning(admin_, driver(), databases_, 3s);
  stop = true;
  sampler.join();

  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    ExpectTimedOut(got[i], kLimit - 50ms, 2 * kLimit + kMargin);
  }
  EXPECT_EQ(stillRunning, 0) << "a statement given up by its caller still runs on the server";
  EXPECT_LE(mostSessions.load(), kBudget + 1) << "server-side sessions of the tenants";
  EXPECT_LE(ServerSessions(admin_, driver(), databases_, false), kBudget + 1);
  EXPECT_LE(server_->Budget()->Open(), kBudget);
}

// Tenants that log in as logins of their own, which hold no right over other
// sessions: their timed-out statements are stopped on the server all the
// same (a cancel request needs no login; MySQL lets a login KILL its own
// sessions' statements), and their pools serve the next call.
TEST_P(TimeLimits, StatementsOfATenantsOwnLoginAreStoppedToo) {
  constexpr auto kLimit = 1000ms, kMargin = 1500ms;
  MakeTenants(2, kLimit, 0, /*ownLogins=*/true);
  if (HasFatalFailure()) return;
  std::vector<std::function<Error()>> calls;
  for (auto& tenant : tenants_) {
    zelk::ZELKTenant& t = *tenant;
    calls.push_back([&] { return FirstError(t.Query(kCrossJoin, {0})); });
    calls.push_back([&] { return t.Pool().Exec(RawSleep(driver(), 30)).err; });
  }
  const auto got = RunTogether(calls);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    ExpectTimedOut(got[i], kLimit - 50ms, kLimit + kMargin);
  }
  EXPECT_EQ(AwaitNoneRunning(admin_, driver(), databases_, 3s), 0)
      << "a statement given up by its caller still runs on the server";
  for (auto& t : tenants_) {
    long long one = 0;
    ASSERT_OK(t->Pool().QueryRow("SELECT 1").Scan(&one));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, TimeLimits, testing::Values("postgres", "mysql"),
                         zelk::testenv::DriverName);

}  // namespace
