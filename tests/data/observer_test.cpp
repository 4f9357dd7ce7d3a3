// Events of statements and pools, and the metrics snapshot, on real servers.
#include "zelk/observer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "data_fixture.h"
#include "zelk/find.h"

namespace datatest {
namespace {

using namespace std::chrono_literals;

// Keeps every event, copied, for the test to look at.
class Recorder : public zelk::Observer {
 public:
  struct Statement {
    std::string tenant;
    std::string server;
    zelk::StatementKind kind;
    bool compiled;
    std::string text;
    std::uint64_t id;
    bool ended = false;
    long long rows = 0;
    zelk::ErrorCategory category = zelk::ErrorCategory::None;
    std::chrono::nanoseconds duration{0};
  };
  struct Pool {
    zelk::PoolEventKind kind;
    std::string tenant;
    std::chrono::nanoseconds duration;
    bool waited;
    std::string other;
  };

  void OnStatementStart(const zelk::StatementInfo& s) override {
    std::lock_guard lock(mu_);
    statements_.push_back({std::string(s.tenant), std::string(s.server), s.kind, s.compiled,
                           std::string(s.text), s.id});
  }
  void OnStatementEnd(const zelk::StatementInfo& s, const zelk::StatementResult& r) override {
    std::lock_guard lock(mu_);
    for (auto& seen : statements_) {
      if (seen.id != s.id) continue;
      seen.ended = true;
      seen.rows = r.rows;
      seen.category = r.category;
      seen.duration = r.duration;
      EXPECT_EQ(r.category, r.error.Category());
      EXPECT_EQ(seen.text, s.text);
      return;
    }
    ADD_FAILURE() << "an end without a start: " << s.text;
  }
  void OnPoolEvent(const zelk::PoolEvent& e) override {
    std::lock_guard lock(mu_);
    pool_.push_back({e.kind, std::string(e.tenant), e.duration, e.waited, std::string(e.other)});
  }
  void OnMigration(const zelk::MigrationEvent& e) override {
    std::lock_guard lock(mu_);
    migrations_.push_back(e.phase);
    if (e.phase == zelk::MigrationPhase::Finished) {
      EXPECT_FALSE(e.error) << e.error.Message();
    }
  }

  std::vector<Statement> statements() const {
    std::lock_guard lock(mu_);
    return statements_;
  }
  std::vector<Pool> pool() const {
    std::lock_guard lock(mu_);
    return pool_;
  }
  std::vector<zelk::MigrationPhase> migrations() const {
    std::lock_guard lock(mu_);
    return migrations_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    statements_.clear();
    pool_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Statement> statements_;
  std::vector<Pool> pool_;
  std::vector<zelk::MigrationPhase> migrations_;
};

demo::Employees employee(std::string code) {
  demo::Employees e;
  e.Code = std::move(code);
  e.FirstName = "Ann";
  e.CreatedBy = "test";
  return e;
}

class Observed : public TenantTest {
 protected:
  void SetUp() override {
    TenantTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Set after the tenant handle was given: it is told all the same.
    server_->SetObserver(recorder_);
  }
  void TearDown() override {
    if (server_) server_->SetObserver(nullptr);
    TenantTest::TearDown();
  }

  zelk::Error insertEmployee(std::string code) {
    auto e = employee(std::move(code));
    return tenant_->Insert(e);
  }

  long long countEmployees() {
    long long n = -1;
    EXPECT_OK(tenant_->QueryRow("SELECT COUNT(*) FROM Employees").Scan(&n));
    return n;
  }

  // A count on another thread while this one holds a connection in a
  // transaction for `held`; the events before are cleared.
  void countBehindAHeldConnection(std::chrono::milliseconds held) {
    auto [tx, err] = tenant_->Begin();
    ASSERT_OK(err);
    recorder_->clear();
    std::thread waiter([&] { EXPECT_EQ(countEmployees(), 0); });
    std::this_thread::sleep_for(held);
    EXPECT_OK(tx.Commit());
    waiter.join();
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

// One statement each: what its events must say.
struct StatementCase {
  const char* what;
  std::function<void(zelk::ZELKTenant&, zelk::ZELK&)> run;
  zelk::StatementKind kind;
  bool compiled;
  bool onTenant;
  long long rows;
  zelk::ErrorCategory category;
};

TEST_P(Observed, EachStatementIsToldWithItsTenantKindRowsAndCategory) {
  ASSERT_OK(insertEmployee("A"));
  ASSERT_OK(insertEmployee("B"));
  recorder_->clear();
  using zelk::ErrorCategory;
  using zelk::StatementKind;
  const StatementCase cases[] = {
      {"insert",
       [](auto& t, auto&) {
         auto e = employee("C");
         EXPECT_OK(t.Insert(e));
       },
       StatementKind::Insert, true, true, 1, ErrorCategory::None},
      {"insert of a taken code",
       [](auto& t, auto&) {
         auto e = employee("A");
         EXPECT_TRUE(t.Insert(e));
       },
       StatementKind::Insert, true, true, 0, ErrorCategory::DuplicateKey},
      {"find",
       [](auto& t, auto&) {
         auto [list, err] = zelk::Find<demo::Employees>("code <> ?", std::string("B"))(t);
         EXPECT_OK(err);
         EXPECT_EQ(list.size(), 2u);
       },
       StatementKind::Find, true, true, 2, ErrorCategory::None},
      {"exec",
       [](auto& t, auto&) {
         EXPECT_OK(t.Exec("UPDATE Employees SET title = ? WHERE code <> ?", {"x", "A"}).err);
       },
       StatementKind::Exec, true, true, 2, ErrorCategory::None},
      {"query read to the end",
       [](auto& t, auto&) {
         auto [rows, err] = t.Query("SELECT code FROM Employees ORDER BY code");
         ASSERT_OK(err);
         auto [maps, readErr] = rows.ToMap();
         EXPECT_OK(readErr);
         EXPECT_EQ(maps.size(), 3u);
       },
       StatementKind::Query, true, true, 3, ErrorCategory::None},
      {"query closed after one row",
       [](auto& t, auto&) {
         auto [rows, err] = t.Query("SELECT code FROM Employees");
         ASSERT_OK(err);
         EXPECT_TRUE(rows.Next());
         EXPECT_OK(rows.Close());
       },
       StatementKind::Query, true, true, 1, ErrorCategory::None},
      {"query row",
       [](auto& t, auto&) {
         long long n = 0;
         EXPECT_OK(t.QueryRow("SELECT COUNT(*) FROM Employees").Scan(&n));
       },
       StatementKind::QueryRow, true, true, 1, ErrorCategory::None},
      {"a table outside the catalogue",
       [](auto& t, auto&) { EXPECT_TRUE(t.Query("SELECT * FROM Nowhere").err); },
       StatementKind::Query, true, true, 0, ErrorCategory::UndefinedTable},
      {"a server handle's statement, sent as written",
       [](auto&, auto& s) {
         long long one = 0;
         EXPECT_OK(s.QueryRow("SELECT 1").Scan(&one));
       },
       StatementKind::QueryRow, false, false, 1, ErrorCategory::None},
      {"a server handle's failing statement",
       [](auto&, auto& s) { EXPECT_TRUE(s.Exec("SELEC 1").err); }, StatementKind::Exec, false,
       false, 0, ErrorCategory::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_->clear();
    c.run(*tenant_, *server_);
    auto seen = recorder_->statements();
    ASSERT_EQ(seen.size(), 1u);
    const auto& s = seen[0];
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.compiled, c.compiled);
    EXPECT_EQ(s.tenant, c.onTenant ? TenantName() : "");
    EXPECT_EQ(s.server.rfind(driver() + "://", 0), 0u) << s.server;
    EXPECT_EQ(s.server.find(cfg_.Password), std::string::npos);
    EXPECT_EQ(s.rows, c.rows);
    EXPECT_EQ(s.category, c.category);
    EXPECT_GT(s.duration.count(), 0);
  }
}

// A query's end comes when its rows are closed, so that reading counts in
// its duration and its rows are known; a cursor that outlives the handles
// still tells it.
TEST_P(Observed, AQueryEndsWhenItsRowsAreClosed) {
  ASSERT_OK(insertEmployee("A"));
  recorder_->clear();
  auto [rows, err] = tenant_->Query("SELECT code FROM Employees");
  ASSERT_OK(err);
  ASSERT_EQ(recorder_->statements().size(), 1u);
  EXPECT_FALSE(recorder_->statements()[0].ended);
  std::this_thread::sleep_for(20ms);
  server_->SetObserver(nullptr);  // the cursor keeps its listener
  rows = zelk::Rows();
  auto seen = recorder_->statements();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].ended);
  EXPECT_EQ(seen[0].rows, 0);  // closed before a row was read
  EXPECT_GE(seen[0].duration, 20ms);
  long long n = 0;
  EXPECT_OK(tenant_->QueryRow("SELECT COUNT(*) FROM Employees").Scan(&n));
  EXPECT_EQ(recorder_->statements().size(), 1u);  // nobody listens now
}

// A caller that finds the tenant's only connection taken waits; the wait is
// told with its length when it ends, and a caller that gives up is told as
// timed out.
TEST_P(Observed, PoolWaitsAndTimeoutsAreTold) {
  tenant_->SetMaxOpenConns(1);
  countBehindAHeldConnection(150ms);

  auto events = recorder_->pool();
  const auto waited = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.kind == zelk::PoolEventKind::Acquired && e.waited;
  });
  ASSERT_NE(waited, events.end());
  EXPECT_EQ(waited->tenant, TenantName());
  EXPECT_GE(waited->duration, 100ms);
  // The transaction's connection came back after it was held that long.
  const auto released = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.kind == zelk::PoolEventKind::Released;
  });
  ASSERT_NE(released, events.end());
  EXPECT_GE(released->duration, 100ms);

  auto limits = tenant_->Timeouts();
  limits.poolWait = 50ms;
  tenant_->Pool().SetTimeouts(limits);
  auto [held, err2] = tenant_->Begin();
  ASSERT_OK(err2);
  recorder_->clear();
  long long n = 0;
  zelk::Error timedOut = tenant_->QueryRow("SELECT COUNT(*) FROM Employees").Scan(&n);
  EXPECT_TRUE(zelk::sql::IsPoolTimeout(timedOut)) << timedOut.Message();
  events = recorder_->pool();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, zelk::PoolEventKind::TimedOut);
  EXPECT_GE(events[0].duration, 50ms);
  auto statements = recorder_->statements();
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0].category, zelk::ErrorCategory::Timeout);
  ASSERT_OK(held.Rollback());
}

// A tenant at its share of the budget waits for its own connections: the
// observer is told that its cap was reached, then of the wait.
TEST_P(Observed, ATenantAtItsShareOfTheBudgetIsTold) {
  server_->Budget()->SetLimit(4);
  server_->Budget()->SetTenantShare(1);
  countBehindAHeldConnection(100ms);
  auto events = recorder_->pool();
  const auto cap = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.kind == zelk::PoolEventKind::CapReached;
  });
  ASSERT_NE(cap, events.end());
  EXPECT_EQ(cap->tenant, TenantName());
  const auto waited = std::find_if(cap, events.end(), [](const auto& e) {
    return e.kind == zelk::PoolEventKind::Acquired && e.waited;
  });
  ASSERT_NE(waited, events.end());
  EXPECT_GE(waited->duration, 50ms);
}

// With the budget spent and no connection of its own, a tenant gets room by
// closing (or, on MariaDB, taking over) another pool's idle connection: the
// observer is told whose it was and whom it was for.
TEST_P(Observed, AnIdleConnectionTakenForAnotherTenantIsTold) {
  zelk::testenv::ScratchDb otherDb(cfg_, /*create=*/false, "zo");
  auto [other, err] = server_->GetTenant(otherDb.Name());
  ASSERT_OK(err);
  ASSERT_OK(other->Open());
  other->SetMaxIdleConns(0);  // keeps none of its own
  long long n = 0;
  ASSERT_OK(other->QueryRow("SELECT COUNT(*) FROM Employees").Scan(&n));
  EXPECT_EQ(countEmployees(), 0);  // this tenant's connection, idle now
  server_->SetConnBudget(server_->Budget()->Open());
  recorder_->clear();

  ASSERT_OK(other->QueryRow("SELECT COUNT(*) FROM Employees").Scan(&n));
  auto events = recorder_->pool();
  const auto evicted = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.kind == zelk::PoolEventKind::Evicted;
  });
  ASSERT_NE(evicted, events.end());
  EXPECT_EQ(evicted->other, otherDb.Name());
  EXPECT_NE(evicted->tenant, otherDb.Name());
  (void)other->Close();  // done with it
}

TEST_P(Observed, ATenantMadeNowIsToldAsAMigration) {
  zelk::testenv::ScratchDb other(cfg_, /*create=*/false, "zo");
  auto [made, err] = server_->GetTenant(other.Name());
  ASSERT_OK(err);
  EXPECT_EQ(recorder_->migrations(),
            (std::vector{zelk::MigrationPhase::Started, zelk::MigrationPhase::Finished}));
  // Found migrated the second time: nothing to tell.
  auto [again, err2] = server_->GetTenant(other.Name());
  ASSERT_OK(err2);
  EXPECT_EQ(recorder_->migrations().size(), 2u);
}

// A known workload gives known counts: three statements that ran (one
// connection taken and given back each), one that does not compile (no
// connection taken).
TEST_P(Observed, TheMetricsSnapshotCountsAKnownWorkload) {
  ASSERT_OK(insertEmployee("A"));
  server_->EnableMetrics({.TopTenants = 5});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(countEmployees(), 1);
  EXPECT_TRUE(tenant_->Exec("DELETE FROM").err);  // does not compile

  const zelk::MetricsSnapshot m = tenant_->Metrics();
  EXPECT_TRUE(m.Enabled);
  EXPECT_EQ(m.Server.rfind(driver() + "://", 0), 0u);
  EXPECT_EQ(m.OperationDuration.Count, 4u);
  EXPECT_EQ(m.WaitTime.Count, 3u);
  EXPECT_EQ(m.UseTime.Count, 3u);
  EXPECT_EQ(m.Timeouts, 0u);
  EXPECT_EQ(m.PendingRequests, 0);
  EXPECT_GE(m.ConnectionsIdle, 1);  // the tenant's connection, kept idle
  EXPECT_EQ(m.ConnectionsUsed, 0);
  EXPECT_GE(m.ConnectionsMax, m.ConnectionsIdle);
  ASSERT_EQ(m.Tenants.size(), 1u);
  EXPECT_EQ(m.Tenants[0].Tenant, TenantName());
  EXPECT_EQ(m.Tenants[0].Statements, 4u);
  EXPECT_EQ(m.Tenants[0].Errors, 1u);
  EXPECT_EQ(m.Tenants[0].Rows, 3u);
  EXPECT_GT(m.Tenants[0].Seconds, 0);
  EXPECT_FALSE(m.Tenants[0].Folded);

  // While one holds a connection it is used, not idle.
  auto [tx, err] = tenant_->Begin();
  ASSERT_OK(err);
  EXPECT_GE(server_->Metrics().ConnectionsUsed, 1);
  ASSERT_OK(tx.Rollback());

  server_->DisableMetrics();
  EXPECT_FALSE(server_->Metrics().Enabled);
}

// Statements on many threads while the observer and the metrics are
// replaced and read: every start meets its end (run under the thread
// sanitizer build too).
TEST_P(Observed, ObserversAreCalledFromManyThreadsAtOnce) {
  constexpr int kThreads = 4, kEach = 25;
  server_->EnableMetrics();
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) {
      server_->SetObserver(recorder_);
      (void)server_->Metrics();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(countEmployees(), 0);
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  swapper.join();
  for (const auto& s : recorder_->statements()) EXPECT_TRUE(s.ended) << s.id;
  auto m = server_->Metrics();
  ASSERT_EQ(m.Tenants.size(), 1u);
  EXPECT_EQ(m.Tenants[0].Statements, static_cast<std::uint64_t>(kThreads * kEach));
}

INSTANTIATE_TEST_SUITE_P(Servers, Observed, testing::Values("postgres", "mysql"), DriverName);

}  // namespace
}  // namespace datatest
