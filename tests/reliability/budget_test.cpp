// One connection budget for all the tenants of a server handle: more tenants
// than the server takes connections are all served, the server's own count of
// connections stays within the budget, a caller waits for room and then gets
// a clear error, the counts stay right when connections fail or pools close,
// and every statement runs in its own tenant's database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reliability_fixture.h"
#include "support/private_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using reltest::Ticket;
using zelk::testenv::PrivateServer;
using namespace std::chrono_literals;

// Client connections the server itself counts, the asking one left out.
long long ServerConnections(zelk::sql::DB& admin, const std::string& driver) {
  const char* query =
      driver == "postgres"
          ? "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
            "pid <> pg_backend_pid()"
          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
            "COMMAND <> 'Daemon'";
  long long n = -1;
  zelk::Error err = admin.QueryRow(query).Scan(&n);
  EXPECT_FALSE(err) << err.Message();
  return n;
}

// The connections of `budget` as its pools count them, when no call is in
// flight: the budget's own count must match.
int OpenInPools(const std::vector<const zelk::ZELK*>& handles) {
  int n = 0;
  for (const auto* h : handles) n += h->Stats().openConnections;
  return n;
}

class Budget : public testing::TestWithParam<std::string> {
 protected:
  // A private server that takes `maxConnections` connections.
  std::unique_ptr<PrivateServer> StartServer(int maxConnections) {
    reltest::RegisterModel();
    if (!zelk::testenv::ServerCfg(GetParam())) {
      ADD_FAILURE() << zelk::testenv::kNoServer;
      return nullptr;
    }
    const std::string option = GetParam() == "postgres"
                                   ? "-c max_connections=" + std::to_string(maxConnections)
                                   : "--max-connections=" + std::to_string(maxConnections);
    auto server = std::make_unique<PrivateServer>(GetParam(), option);
    if (!server->Started()) {
      ADD_FAILURE() << "could not start a private server: see " << server->LogPath();
      return nullptr;
    }
    return server;
  }
};

// 30 tenants on a server that takes 20 connections, served by 4 threads
// through a budget of 4: nothing fails, every Find sees its own tenant's row
// only, and the server never counts more than budget + 1 connections (one
// closing while its replacement opens).
TEST_P(Budget, TenantsBeyondMaxConnectionsServedWithinTheBudget) {
  if (!zelk::testenv::ServerCfg(GetParam())) GTEST_SKIP() << zelk::testenv::kNoServer;
  constexpr int kMaxConnections = 20, kTenants = 30, kBudget = 4, kThreads = 4, kRounds = 3;
  auto server = StartServer(kMaxConnections);
  if (!server) return;

  auto handle = zelk::NewZELK(server->Cfg());
  ASSERT_OK(handle->Open());
  ASSERT_OK(handle->Ping());
  // The default: half of what ordinary clients may open (PostgreSQL keeps 3
  // of max_connections for superusers).
  const int usable = GetParam() == "postgres" ? kMaxConnections - 3 : kMaxConnections;
  EXPECT_EQ(handle->Budget()->Limit(), usable / 2);
  handle->SetConnBudget(kBudget);

  auto [admin, adminErr] = zelk::sql::DB::Open(GetParam(), server->Cfg().dns(""));
  ASSERT_OK(adminErr);
  admin.SetMaxOpenConns(1);

  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants;
  for (int i = 0; i < kTenants; ++i) {
    const std::string name = "budget_t" + std::to_string(i);
    auto [tenant, err] = handle->GetTenant(name);
    ASSERT_FALSE(err) << name << ": " << err.Message();
    ASSERT_OK(tenant->Open());
    Ticket t{.Code = name};
    ASSERT_OK(tenant->Insert(t));
    EXPECT_EQ(tenant->Budget(), handle->Budget());
    tenants.push_back(tenant);
  }
  EXPECT_LE(handle->Budget()->Open(), kBudget);

  std::atomic<bool> stop{false};
  std::atomic<long long> maxSeen{0};
  std::atomic<int> maxCounted{0};
  std::thread sampler([&] {
    while (!stop.load()) {
      long long n = ServerConnections(admin, GetParam());
      maxSeen = std::max(maxSeen.load(), n);
      maxCounted = std::max(maxCounted.load(), handle->Budget()->Open());
    }
  });
  std::atomic<int> failures{0}, crossed{0}, finds{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kTenants; ++i) {
          auto& tenant = tenants[(i * 7 + w * 11 + r) % kTenants];
          auto [rows, err] = zelk::Find<Ticket>()(*tenant);
          ++finds;
          if (err) {
            ++failures;
            ADD_FAILURE() << tenant->TenantDbName << ": " << err.Message();
          } else if (rows.size() != 1 || rows[0].Code != tenant->TenantDbName) {
            ++crossed;
          }
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  sampler.join();

  EXPECT_EQ(finds.load(), kThreads * kRounds * kTenants);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(crossed.load(), 0) << "a Find read another tenant's rows";
  EXPECT_LE(maxCounted.load(), kBudget);
  EXPECT_LE(maxSeen.load(), kBudget + 1) << "server-side connections";
  EXPECT_GT(handle->Budget()->Evictions(), 0) << "30 tenants in 4 connections must take turns";

  std::vector<const zelk::ZELK*> all{handle.get()};
  for (auto& t : tenants) all.push_back(t.get());
  EXPECT_EQ(handle->Budget()->Open(), OpenInPools(all));
  for (auto& t : tenants) (void)t->Close();  // done with it
  (void)handle->Close();                     // done with it
  EXPECT_EQ(handle->Budget()->Open(), 0);
}

// Tenants of one handle on the shared server, under a budget of 2.
class BudgetShared : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    reltest::RegisterModel();
    auto cfg = zelk::testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    cfg_ = *cfg;
    handle_ = zelk::NewZELK(cfg_);
    handle_->SetConnBudget(2);
    ASSERT_OK(handle_->Open());
    for (auto& scratch : scratch_) {
      scratch = std::make_unique<zelk::testenv::ScratchDb>(cfg_, /*create=*/false, "zb");
      auto [tenant, err] = handle_->GetTenant(scratch->Name());
      ASSERT_FALSE(err) << err.Message();
      ASSERT_OK(tenant->Open());
      tenants_.push_back(tenant);
    }
    (void)handle_->Close();  // done with it
  }
  void TearDown() override {
    for (auto& t : tenants_) (void)t->Close();  // done with it
    tenants_.clear();
    for (auto& s : scratch_) s.reset();
  }
  void SetPoolWait(std::chrono::milliseconds wait) {
    for (auto& t : tenants_) {
      auto limits = t->Pool().GetTimeouts();
      limits.poolWait = wait;
      t->Pool().SetTimeouts(limits);
    }
  }

  zelk::Cfg cfg_;
  std::shared_ptr<zelk::ZELK> handle_;
  std::unique_ptr<zelk::testenv::ScratchDb> scratch_[3];
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants_;
};

// Both budgeted connections are held in transactions: a third tenant's call
// waits for the pool's wait limit and fails with the pool timeout error that
// names the budget; a caller that waits longer gets its connection as soon as
// one of the two is given back (closed for it, as the budget is spent).
TEST_P(BudgetShared, CallerWaitsForRoomThenGetsAClearError) {
  auto& a = *tenants_[0];
  auto& b = *tenants_[1];
  auto& c = *tenants_[2];
  auto [txA, errA] = a.Begin();
  ASSERT_OK(errA);
  auto [txB, errB] = b.Begin();
  ASSERT_OK(errB);
  EXPECT_EQ(handle_->Budget()->Open(), 2);

  SetPoolWait(300ms);
  const auto start = Clock::now();
  zelk::Error err = c.Ping();
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(err) << "a third connection was opened beyond the budget";
  EXPECT_TRUE(zelk::sql::IsPoolTimeout(err)) << err.Message();
  EXPECT_NE(err.Message().find("connection budget"), std::string::npos) << err.Message();
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ(handle_->Budget()->Open(), 2);
  EXPECT_EQ(c.Stats().openConnections, 0);

  SetPoolWait(30'000ms);
  zelk::Error waitedErr;
  std::thread waiter([&] { waitedErr = c.Ping(); });
  std::this_thread::sleep_for(200ms);
  ASSERT_OK(txA.Commit());
  waiter.join();
  ASSERT_OK(waitedErr);
  EXPECT_EQ(handle_->Budget()->Open(), 2);
  EXPECT_EQ(a.Stats().openConnections, 0) << "A's idle connection made room for C";
  ASSERT_OK(txB.Rollback());
}

// The budget's count against the pools' own after each way a connection
// ends: a failed connect, a connection the server killed, a pool closed.
TEST_P(BudgetShared, CountsStayRightWhenConnectionsFailOrPoolsClose) {
  auto& budget = *handle_->Budget();
  std::vector<const zelk::ZELK*> all;
  for (auto& t : tenants_) all.push_back(t.get());
  auto check = [&](const char* step) {
    EXPECT_EQ(budget.Open(), OpenInPools(all)) << step;
    EXPECT_LE(budget.Open(), 2) << step;
  };
  for (auto& t : tenants_) ASSERT_OK(t->Ping());
  check("after a Ping on each tenant");

  // A pool whose login fails gives its slot back.
  zelk::Cfg wrong = cfg_;
  wrong.Password += "-wrong";
  auto [bad, openErr] = zelk::sql::DB::Open(GetParam(), wrong.dns(scratch_[0]->Name()));
  ASSERT_OK(openErr);
  bad.UseBudget(handle_->Budget());
  EXPECT_TRUE(bad.Ping());
  check("after a failed login");

  // The server ends a connection: the pool finds it gone and the slot
  // returns with it.
  auto& a = *tenants_[0];
  ASSERT_OK(a.Ping());
  long long id = 0;
  const char* whoAmI =
      GetParam() == "postgres" ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
  ASSERT_OK(a.Pool().QueryRow(whoAmI).Scan(&id));
  auto [admin, adminErr] = zelk::sql::DB::Open(GetParam(), cfg_.dns(""));
  ASSERT_OK(adminErr);
  const std::string kill = GetParam() == "postgres"
                               ? "SELECT pg_terminate_backend(" + std::to_string(id) + ")"
                               : "KILL " + std::to_string(id);
  ASSERT_OK(admin.Exec(kill).err);
  (void)admin.Close();  // done with it
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 2; ++i) (void)a.Ping();  // the first may meet the dead connection
  ASSERT_OK(a.Ping());
  check("after the server killed a connection");

  // A Conn held while its pool closes: the slot returns with the Conn.
  auto [conn, connErr] = tenants_[1]->AcquireConn();
  ASSERT_OK(connErr);
  (void)tenants_[1]->Close();  // done with it
  (void)conn.Close();          // what is checked is the slot it gives back
  check("after a pool closed under a held Conn");
  for (auto& t : tenants_) (void)t->Close();  // done with it
  EXPECT_EQ(budget.Open(), 0);
}

// With one budgeted connection, tenant B's call takes the connection that
// tenant A left idle. On MySQL the connection itself goes over to B's
// database (the server's session id stays the same); nothing of A's comes
// with it: not its prepared statements (the same Find text prepared in A
// must read B's table), not its session variables.
TEST_P(BudgetShared, AConnectionThatGoesToAnotherTenantCarriesNothingOfTheFirst) {
  const bool pg = GetParam() == "postgres";
  handle_->SetConnBudget(1);
  for (auto& t : tenants_) {  // pools that start empty under the lower budget
    (void)t->Close();         // reopened at once
    ASSERT_OK(t->Open());
  }
  auto& a = *tenants_[0];
  auto& b = *tenants_[1];
  Ticket ofA{.Code = "of-a"}, ofB{.Code = "of-b"};
  ASSERT_OK(a.Insert(ofA));
  ASSERT_OK(b.Insert(ofB));
  const char* whoAmI = pg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
  const std::string setMark = pg ? "SET application_name = 'left_by_a'" : "SET @left_by_a = 1";
  const char* markGone = pg ? "SELECT current_setting('application_name') <> 'left_by_a'"
                            : "SELECT @left_by_a IS NULL";
  auto codesFound = [](zelk::ZELKTenant& tenant, const std::string& code) {
    auto [rows, err] = zelk::Find<Ticket>("code = ?", code)(tenant);
    EXPECT_FALSE(err) << err.Message();
    return rows.size();
  };

  EXPECT_EQ(codesFound(a, "of-a"), 1u);  // prepared on A's connection
  ASSERT_OK(a.Pool().Exec(setMark).err);
  long long onA = 0, onB = 0;
  ASSERT_OK(a.Pool().QueryRow(whoAmI).Scan(&onA));

  ASSERT_OK(b.Pool().QueryRow(whoAmI).Scan(&onB));
  if (!pg) {
    EXPECT_EQ(onB, onA) << "the idle connection of A was not taken over";
  }
  EXPECT_EQ(a.Stats().openConnections, 0);
  bool gone = false;
  ASSERT_OK(b.Pool().QueryRow(markGone).Scan(&gone));
  EXPECT_TRUE(gone) << "A's session setting reached B";
  EXPECT_EQ(codesFound(b, "of-a"), 0u) << "A's prepared statement ran in B";
  EXPECT_EQ(codesFound(b, "of-b"), 1u);

  // And back: A sees its own rows again.
  EXPECT_EQ(codesFound(a, "of-a"), 1u);
  EXPECT_EQ(codesFound(a, "of-b"), 0u);
  EXPECT_LE(handle_->Budget()->Open(), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, Budget, testing::Values("postgres", "mysql"),
                         reltest::DriverName);
INSTANTIATE_TEST_SUITE_P(Servers, BudgetShared, testing::Values("postgres", "mysql"),
                         reltest::DriverName);

}  // namespace
