// One connection budget for all the tenants of a server handle: more tenants
// than the server takes connections are all served, the server's own count of
// connections stays within the budget, a caller waits for room and then gets
// a clear error, the counts stay right when connections fail or pools close,
// and every statement runs in its own tenant's database. No tenant takes more
// than its share, room comes from the pool used least recently, and only so
// many connections are set up at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reliability_fixture.h"
#include "sql/tcp_relay.h"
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

// Tenants of one handle on the shared server, under one budget.
class TenantsUnderABudget : public testing::TestWithParam<std::string> {
 protected:
  void MakeTenants(int count, int budget) {
    reltest::RegisterModel();
    auto cfg = zelk::testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    cfg_ = *cfg;
    handle_ = zelk::NewZELK(cfg_);
    handle_->SetConnBudget(budget);
    ASSERT_OK(handle_->Open());
    for (int i = 0; i < count; ++i) {
      scratch_.push_back(std::make_unique<zelk::testenv::ScratchDb>(cfg_, /*create=*/false, "zb"));
      auto [tenant, err] = handle_->GetTenant(scratch_.back()->Name());
      ASSERT_FALSE(err) << err.Message();
      ASSERT_OK(tenant->Open());
      tenants_.push_back(tenant);
    }
    (void)handle_->Close();  // done with it
  }
  void TearDown() override {
    for (auto& t : tenants_) {
      if (t) (void)t->Close();  // done with it
    }
    tenants_.clear();
    scratch_.clear();
  }
  static void SetPoolWait(zelk::ZELKTenant& tenant, std::chrono::milliseconds wait) {
    auto limits = tenant.Pool().GetTimeouts();
    limits.poolWait = wait;
    tenant.Pool().SetTimeouts(limits);
  }
  void SetPoolWait(std::chrono::milliseconds wait) {
    for (auto& t : tenants_) SetPoolWait(*t, wait);
  }

  zelk::Cfg cfg_;
  std::shared_ptr<zelk::ZELK> handle_;
  std::vector<std::unique_ptr<zelk::testenv::ScratchDb>> scratch_;
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants_;
};

// Three tenants under a budget of 2.
class BudgetShared : public TenantsUnderABudget {
 protected:
  void SetUp() override { MakeTenants(3, 2); }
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

// Four tenants under a budget of 4: each may hold 2 (half the budget).
class BudgetFairness : public TenantsUnderABudget {
 protected:
  void SetUp() override { MakeTenants(4, 4); }

  // Pools that start empty (the connections GetTenant left are closed).
  void ReopenAll() {
    for (auto& t : tenants_) {
      (void)t->Close();  // reopened at once
      ASSERT_OK(t->Open());
    }
  }
  // Each tenant's open connections, in order ("1011").
  std::string OpenPerTenant() const {
    std::string out;
    for (const auto& t : tenants_) out += t ? std::to_string(t->Stats().openConnections) : "-";
    return out;
  }
};

// The noisy neighbour: one tenant holds in open transactions every
// connection its share allows and asks for more. The other tenants' Finds
// are all served meanwhile (it lets go only after they are done), each in
// its own tenant; the noisy tenant's further call waits for one of its own
// connections: with a short wait it fails naming its share, and with a long
// one it gets the connection its transaction gives back.
TEST_P(BudgetFairness, ANoisyTenantHoldsItsShareAndTheOthersAreServed) {
  auto& budget = *handle_->Budget();
  EXPECT_EQ(budget.TenantShare(), 2);
  for (auto& t : tenants_) {
    Ticket row{.Code = t->TenantDbName};
    ASSERT_OK(t->Insert(row));
  }
  auto& noisy = *tenants_[0];
  auto [tx1, err1] = noisy.Begin();
  ASSERT_OK(err1);
  auto [tx2, err2] = noisy.Begin();
  ASSERT_OK(err2);

  SetPoolWait(noisy, 300ms);
  const long long shareWaits = budget.ShareWaits();
  auto [tx3, err3] = noisy.Begin();
  ASSERT_TRUE(err3) << "the noisy tenant got a third connection";
  EXPECT_TRUE(zelk::sql::IsPoolTimeout(err3)) << err3.Message();
  EXPECT_NE(err3.Message().find("share"), std::string::npos) << err3.Message();
  EXPECT_EQ(budget.ShareWaits(), shareWaits + 1);
  EXPECT_EQ(noisy.Stats().openConnections, 2);

  // Long enough never to fail on a fair budget; an unfair one has them wait
  // for the noisy tenant, which lets go only after they are done.
  SetPoolWait(10'000ms);
  constexpr int kFinds = 10;
  std::atomic<int> failures{0}, crossed{0};
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < tenants_.size(); ++i) {
    others.emplace_back([&, i] {
      auto& tenant = *tenants_[i];
      for (int n = 0; n < kFinds; ++n) {
        auto [rows, err] = zelk::Find<Ticket>()(tenant);
        if (err) {
          ++failures;
          ADD_FAILURE() << tenant.TenantDbName << ": " << err.Message();
        } else if (rows.size() != 1 || rows[0].Code != tenant.TenantDbName) {
          ++crossed;
        }
      }
    });
  }
  for (auto& t : others) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(crossed.load(), 0) << "a Find read another tenant's rows";
  EXPECT_EQ(noisy.Stats().inUse, 2);
  EXPECT_LE(budget.Open(), 4);

  zelk::Error waitedErr;
  std::thread third([&] {
    auto [tx, err] = noisy.Begin();
    waitedErr = err;
    if (!err) (void)tx.Rollback();  // it was only to be had
  });
  ASSERT_OK(tx1.Commit());
  third.join();
  ASSERT_OK(waitedErr);
  EXPECT_EQ(noisy.Stats().openConnections, 2);
  ASSERT_OK(tx2.Rollback());
}

// Which share holds: a tenant's own (kept when it is opened again), else the
// server handle's, else half the budget; never more than the budget itself.
// A share lowered while a tenant holds more closes its connections as they
// are given back.
TEST_P(BudgetFairness, SharesAreSetPerServerAndPerTenant) {
  struct Case {
    const char* what;
    int serverShare, tenantShare, held;
  };
  const Case cases[] = {
      {"half the budget", 0, 0, 2},
      {"the server handle's share", 1, 0, 1},
      {"the tenant's own share first", 1, 3, 3},
      {"no more than the budget", 0, 6, 4},
  };
  auto& tenant = *tenants_[0];
  auto holdAll = [&] {
    std::vector<zelk::sql::Tx> held;
    for (int i = 0; i < 6; ++i) {
      auto [tx, err] = tenant.Begin();
      if (err) {
        EXPECT_TRUE(zelk::sql::IsPoolTimeout(err)) << err.Message();
        break;
      }
      held.push_back(std::move(tx));
    }
    const int n = static_cast<int>(held.size());
    for (auto& tx : held) (void)tx.Rollback();  // only counted
    return n;
  };
  for (const Case& c : cases) {
    handle_->SetTenantShare(c.serverShare);
    tenant.SetConnShare(c.tenantShare);
    (void)tenant.Close();  // opened again at once, with an empty pool
    ASSERT_OK(tenant.Open());
    SetPoolWait(tenant, 200ms);
    EXPECT_EQ(holdAll(), c.held) << c.what;
  }

  tenant.SetConnShare(0);
  handle_->SetTenantShare(0);
  auto [tx1, err1] = tenant.Begin();
  ASSERT_OK(err1);
  auto [tx2, err2] = tenant.Begin();
  ASSERT_OK(err2);
  handle_->SetTenantShare(1);
  ASSERT_OK(tx1.Rollback());
  ASSERT_OK(tx2.Rollback());
  EXPECT_EQ(tenant.Stats().openConnections, 1) << "kept above the lowered share";
}

// A budget lowered below what its pools hold closes nothing at once; the
// connections above it are closed as they are given back.
TEST_P(BudgetFairness, ALoweredBudgetClosesConnectionsAsTheyAreGivenBack) {
  ReopenAll();
  std::vector<zelk::sql::Tx> held;
  for (int i = 0; i < 4; ++i) {
    auto [tx, err] = tenants_[i % 2]->Begin();
    ASSERT_OK(err);
    held.push_back(std::move(tx));
  }
  auto& budget = *handle_->Budget();
  handle_->SetConnBudget(2);
  EXPECT_EQ(budget.Open(), 4);
  for (auto& tx : held) ASSERT_OK(tx.Rollback());
  EXPECT_EQ(budget.Open(), 2);
  EXPECT_EQ(OpenPerTenant(), "1100");
}

// Room for a new connection comes from the pool used least recently: a pool
// used again since it took its place is passed over. A pool that goes away
// takes its place with it.
TEST_P(BudgetFairness, RoomComesFromThePoolUsedLeastRecently) {
  handle_->SetConnBudget(3);
  ReopenAll();
  auto& a = *tenants_[0];
  auto& b = *tenants_[1];
  auto& c = *tenants_[2];
  auto& d = *tenants_[3];
  for (auto* t : {&a, &b, &c}) ASSERT_OK(t->Ping());
  EXPECT_EQ(OpenPerTenant(), "1110");
  ASSERT_OK(a.Ping());
  ASSERT_OK(c.Ping());
  ASSERT_OK(d.Ping());
  EXPECT_EQ(OpenPerTenant(), "1011") << "B was used least recently";
  ASSERT_OK(c.Ping());
  ASSERT_OK(b.Ping());
  EXPECT_EQ(OpenPerTenant(), "0111") << "A was used least recently";

  // D, used least recently now, goes away with its idle connection; a new
  // pool then finds room by what is left.
  tenants_[3].reset();
  ASSERT_OK(a.Ping());
  auto pool = scratch_[3]->Open();
  pool.UseBudget(handle_->Budget());
  ASSERT_OK(pool.Ping());
  EXPECT_EQ(OpenPerTenant(), "110-") << "C was used least recently";
  EXPECT_EQ(handle_->Budget()->Open(), 3);
  (void)pool.Close();  // done with it
}

// Set-ups bounded: pools on a server that takes connections and never
// answers their logins (a relay that stalls them) set up at most
// MaxConnecting() connections at once, counted as they are made and by the
// relay; the rest wait their turn, and none of them closes the idle
// connection of a pool that has one, which goes on serving.
class BudgetSetups : public testing::TestWithParam<std::string> {};

TEST_P(BudgetSetups, AtMostMaxConnectingConnectionsAreSetUpAtOnce) {
  auto cfg = zelk::testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  constexpr int kCold = 4;
  for (const int maxConnecting : {2, kCold}) {
    SCOPED_TRACE("MaxConnecting " + std::to_string(maxConnecting));
    zelk::testenv::TcpRelay relay(cfg->Host, int(cfg->Port));
    ASSERT_GT(relay.Port(), 0);
    zelk::Cfg viaRelay = *cfg;
    viaRelay.Port = relay.Port();
    auto budget = std::make_shared<zelk::sql::ConnBudget>(kCold + 1);
    budget->SetMaxConnecting(maxConnecting);
    auto openPool = [&] {
      auto [pool, err] = zelk::sql::DB::Open(GetParam(), viaRelay.dns(""));
      EXPECT_FALSE(err) << err.Message();
      pool.UseBudget(budget);
      pool.SetTimeouts({.connect = 1s, .io = 5s, .poolWait = 10s});
      return pool;
    };
    auto hot = openPool();
    ASSERT_OK(hot.Ping());  // its connection is made before the relay stalls
    relay.StallNew();
    std::vector<zelk::sql::DB> cold;
    for (int i = 0; i < kCold; ++i) cold.push_back(openPool());
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (auto& pool : cold) {
      callers.emplace_back([&] {
        if (pool.Ping()) ++failed;
      });
    }
    // The first set-ups are under way: the relay took their connections.
    const auto until = Clock::now() + 3s;
    while (relay.Accepted() < 1 + maxConnecting && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(relay.Accepted(), 1 + maxConnecting) << "connections the relay took at once";
    ASSERT_OK(hot.Ping());
    EXPECT_EQ(hot.Stats().openConnections, 1) << "the hot pool's connection was closed";
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), kCold) << "every login stalled";
    EXPECT_EQ(relay.Accepted(), 1 + kCold) << "every caller had its turn";
    EXPECT_EQ(budget->PeakConnecting(), maxConnecting);
    EXPECT_EQ(budget->Open(), 1);
    for (auto& pool : cold) (void)pool.Close();  // no connection was made
    (void)hot.Close();                           // done with it
  }
}

// Tenant creations are bounded the same way: new tenants asked for on many
// threads at once are all made, at most MaxConnecting() at a time.
TEST_P(BudgetSetups, AtMostMaxConnectingTenantsAreCreatedAtOnce) {
  reltest::RegisterModel();
  auto cfg = zelk::testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  constexpr int kNew = 6, kMaxConnecting = 2;
  auto handle = zelk::NewZELK(*cfg);
  handle->SetConnBudget(8);
  handle->SetMaxConnecting(kMaxConnecting);
  ASSERT_OK(handle->Open());
  std::vector<std::unique_ptr<zelk::testenv::ScratchDb>> names;
  for (int i = 0; i < kNew; ++i) {
    names.push_back(std::make_unique<zelk::testenv::ScratchDb>(*cfg, /*create=*/false, "zc"));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (auto& name : names) {
    callers.emplace_back([&] {
      auto [tenant, err] = handle->GetTenant(name->Name());
      if (err) {
        ++failures;
        ADD_FAILURE() << name->Name() << ": " << err.Message();
        return;
      }
      (void)tenant->Close();  // only made
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(handle->Budget()->PeakCreating(), 1);
  EXPECT_LE(handle->Budget()->PeakCreating(), kMaxConnecting);
  EXPECT_LE(handle->Budget()->PeakConnecting(), kMaxConnecting);
  (void)handle->Close();  // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, Budget, testing::Values("postgres", "mysql"),
                         reltest::DriverName);
INSTANTIATE_TEST_SUITE_P(Servers, BudgetShared, testing::Values("postgres", "mysql"),
                         reltest::DriverName);
INSTANTIATE_TEST_SUITE_P(Servers, BudgetFairness, testing::Values("postgres", "mysql"),
                         reltest::DriverName);
INSTANTIATE_TEST_SUITE_P(Servers, BudgetSetups, testing::Values("postgres", "mysql"),
                         reltest::DriverName);

}  // namespace
