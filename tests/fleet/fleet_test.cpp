// The fleet against four real servers of its own (two PostgreSQL, two
// MariaDB): placement by policy, two processes creating one tenant, a server
// stopped in the middle of a fleet migration, and a query across the fleet
// with one server down.
#include "zelk/fleet.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fleet_servers.h"
#include "zelk/entities.h"

namespace fleettest {

namespace v1 {
struct Notes {
  long long Id = 0;
  std::string Body;
};
ZELK_RECORD(Notes, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Body, "nvarchar(100)"))
}  // namespace v1

// The same table one release later: one field more.
namespace v2 {
struct Notes {
  long long Id = 0;
  std::string Body;
  int Priority = 0;
};
ZELK_RECORD(Notes, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Body, "nvarchar(100)"),
            ZELK_FIELD(Priority))
}  // namespace v2

namespace {

template <class Model>
void registerOnly() {
  zelk::_entities.entitiesTypes.clear();
  ASSERT_FALSE(zelk::AddEntities(Model{}));
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(servers_.NotStarted(), "") << "a private server did not start";
    registerOnly<v1::Notes>();
  }

  // The members in the given order, with optional weights.
  std::vector<zelk::FleetMember> members(std::vector<std::string> names = {"pg1", "pg2", "my1",
                                                                           "my2"},
                                         std::map<std::string, int> weights = {}) {
    std::vector<zelk::FleetMember> out;
    for (const auto& n : names) {
      int w = weights.count(n) ? weights[n] : 1;
      out.push_back({.Name = n, .Server = zelk::NewZELK(servers_[n].Cfg()), .Weight = w});
    }
    return out;
  }

  std::shared_ptr<zelk::Fleet> openFleet(
      std::string controlDb, std::vector<zelk::FleetMember> m,
      zelk::PlacementPolicy policy = zelk::PlacementPolicy::FewestTenants,
      std::chrono::milliseconds stateRecheck = std::chrono::milliseconds(1000)) {
    auto [fleet, err] = zelk::Fleet::Open({.Control = zelk::NewZELK(servers_["pg1"].Cfg()),
                                           .ControlDb = std::move(controlDb),
                                           .Placement = policy,
                                           .StateRecheck = stateRecheck},
                                          std::move(m));
    EXPECT_FALSE(err) << err.Message();
    return fleet;
  }

  std::map<std::string, int> countsByServer(zelk::Fleet& fleet) {
    auto [rows, err] = fleet.Tenants();
    EXPECT_FALSE(err) << err.Message();
    std::map<std::string, int> counts;
    for (const auto& r : rows) ++counts[r.Server];
    return counts;
  }

  // Places `n` tenants named prefix0.. and writes i+1 notes into tenant i.
  void placeWithNotes(zelk::Fleet& fleet, const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      auto [tenant, err] = fleet.GetTenant(prefix + std::to_string(i));
      ASSERT_FALSE(err) << err.Message();
      for (int k = 0; k <= i; ++k) {
        v1::Notes note{.Body = "note " + std::to_string(k)};
        ASSERT_FALSE(tenant->Insert(note));
      }
    }
  }

  FourServers servers_;
};

TEST_F(FleetTest, NewTenantsSpreadByThePolicyAndLiveWhereTheDirectorySays) {
  struct Case {
    const char* controlDb;
    zelk::PlacementPolicy policy;
    std::map<std::string, int> weights;
    std::map<std::string, int> expected;  // tenants per server after 12
  };
  const Case cases[] = {
      {"fleet_spread_fewest",
       zelk::PlacementPolicy::FewestTenants,
       {},
       {{"pg1", 3}, {"pg2", 3}, {"my1", 3}, {"my2", 3}}},
      {"fleet_spread_weighted",
       zelk::PlacementPolicy::Weighted,
       {{"my2", 3}},
       {{"pg1", 2}, {"pg2", 2}, {"my1", 2}, {"my2", 6}}},
      // A weight of 0 takes no new tenants under either policy.
      {"fleet_spread_drained",
       zelk::PlacementPolicy::FewestTenants,
       {{"pg2", 0}},
       {{"pg1", 4}, {"my1", 4}, {"my2", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controlDb);
    auto fleet = openFleet(c.controlDb, members({"pg1", "pg2", "my1", "my2"}, c.weights), c.policy);
    ASSERT_TRUE(fleet);
    std::string prefix = std::string(c.controlDb).substr(13) + "_t";
    for (int i = 0; i < 12; ++i) {
      auto [tenant, err] = fleet->GetTenant(prefix + std::to_string(i));
      ASSERT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(countsByServer(*fleet), c.expected);

    // Each tenant's database is on its recorded server and on no other.
    for (int i = 0; i < 12; i += 5) {
      std::string name = prefix + std::to_string(i);
      auto [server, err] = fleet->ServerOf(name);
      ASSERT_FALSE(err) << err.Message();
      for (const auto& s : servers_.servers) {
        EXPECT_EQ(s->HasDatabase(name), s->Name() == server) << name << " on " << s->Name();
      }
    }
  }

  // Another process (a fresh fleet) finds the tenant where it was placed,
  // ready, and does not place it again.
  auto again = openFleet("fleet_spread_fewest", members({"my2", "my1", "pg2", "pg1"}));
  auto [tenant, err] = again->GetTenant("fewest_t0");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(again->ServerOf("fewest_t0").value, "pg1");
  EXPECT_EQ(countsByServer(*again),
            (std::map<std::string, int>{{"pg1", 3}, {"pg2", 3}, {"my1", 3}, {"my2", 3}}));
  auto rows = again->Tenants().value;
  EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](const zelk::FleetTenant& t) {
    return t.State == zelk::TenantState::Ready && t.Fingerprint.size() == 64 && t.LastError.empty();
  }));
  // The directory holds the fingerprint that the tenant database itself stores.
  for (const auto& t : rows) {
    if (t.Tenant != "fewest_t0" && t.Tenant != "fewest_t1") continue;
    for (const auto& s : servers_.servers) {
      if (s->Name() == t.Server) {
        EXPECT_TRUE(s->StoresFingerprint(t.Tenant, t.Fingerprint)) << t.Tenant;
      }
    }
  }
}

TEST_F(FleetTest, TwoProcessesCreatingOneNewTenantEndWithOneDatabaseOnOneServer) {
  // Each child lists the servers in the opposite order, so on an empty
  // directory each would place the tenant on a different server.
  const std::vector<std::string> tenants = {"race_a", "race_b", "race_c"};
  int release[2], report[2];
  ASSERT_EQ(pipe(release), 0);
  ASSERT_EQ(pipe(report), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::string> order = {"pg1", "pg2", "my1", "my2"};
      if (child == 1) std::reverse(order.begin(), order.end());
      auto fleet = openFleet("fleet_race", members(order));
      char go;
      if (!fleet || read(release[0], &go, 1) != 1) _exit(3);
      std::string line;
      for (const auto& name : tenants) {
        auto [tenant, err] = fleet->GetTenant(name);
        if (err) {
          line += name + " error " + err.Message() + "\n";
          continue;
        }
        v1::Notes note{.Body = "from child " + std::to_string(child)};
        if (tenant->Insert(note)) line += name + " insert failed\n";
        line += name + " " + fleet->ServerOf(name).value + "\n";
      }
      if (write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
      fleet->Close();
      _exit(0);
    }
    children.push_back(pid);
  }
  close(report[1]);
  // Both children have had time to open their fleets; let them go at once.
  sleep(2);
  ASSERT_EQ(write(release[1], "gg", 2), 2);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(report[0]);
  close(release[0]);
  close(release[1]);
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  EXPECT_EQ(out.find("insert failed"), std::string::npos) << out;

  auto fleet = openFleet("fleet_race", members());
  for (const auto& name : tenants) {
    SCOPED_TRACE(name);
    auto [server, err] = fleet->ServerOf(name);
    ASSERT_FALSE(err) << err.Message();
    // Both children reported the directory's server ...
    std::size_t reports = 0;
    for (std::size_t at = 0; (at = out.find(name + " ", at)) != std::string::npos; ++at) {
      EXPECT_EQ(out.compare(at, name.size() + 1 + server.size() + 1, name + " " + server + "\n"), 0)
          << out;
      ++reports;
    }
    EXPECT_EQ(reports, 2u) << out;
    // ... which holds the only database of that name, with both notes.
    for (const auto& s : servers_.servers) {
      EXPECT_EQ(s->HasDatabase(name), s->Name() == server) << s->Name();
    }
    auto [tenant, tenantErr] = fleet->GetTenant(name);
    ASSERT_FALSE(tenantErr) << tenantErr.Message();
    auto [notes, findErr] = zelk::Find<v1::Notes>()(*tenant);
    ASSERT_FALSE(findErr) << findErr.Message();
    EXPECT_EQ(notes.size(), 2u);
  }
  EXPECT_EQ(fleet->Tenants().value.size(), tenants.size());
}

TEST_F(FleetTest, ServerStoppedDuringMigrationFailsOnlyItsTenantsAndTheRerunFinishesOnlyThose) {
  auto fleet = openFleet("fleet_migrate", members());
  ASSERT_TRUE(fleet);
  placeWithNotes(*fleet, "mig", 8);  // two tenants per server

  registerOnly<v2::Notes>();
  std::vector<zelk::MigrateProgress> seen;
  bool stopped = false;
  auto onProgress = [&](const zelk::MigrateProgress& p) {
    seen.push_back(p);
    // The first my2 tenant is done: my2 goes down before its second starts.
    if (p.Server == "my2" && !stopped) {
      stopped = true;
      EXPECT_TRUE(servers_["my2"].Down());
    }
  };
  auto [summary, err] = fleet->MigrateAll({.OnProgress = onProgress, .MaxParallelPerServer = 1});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(summary.Migrated, 7u);
  EXPECT_EQ(summary.Unchanged, 0u);
  ASSERT_EQ(summary.Failed, 1u);
  ASSERT_EQ(summary.Failures.size(), 1u);
  const std::string failed = summary.Failures[0].Tenant;
  EXPECT_EQ(summary.Failures[0].Server, "my2");
  EXPECT_NE(summary.Failures[0].Err.Message().find("server \"my2\""), std::string::npos)
      << summary.Failures[0].Err.Message();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.back().Done, 8u);
  EXPECT_EQ(seen.back().Total, 8u);

  // The directory says which tenant failed and why; the others are ready.
  for (const auto& row : fleet->Tenants().value) {
    if (row.Tenant == failed) {
      EXPECT_EQ(row.State, zelk::TenantState::Failed);
      EXPECT_NE(row.LastError.find("my2"), std::string::npos) << row.LastError;
    } else {
      EXPECT_EQ(row.State, zelk::TenantState::Ready) << row.Tenant;
      EXPECT_TRUE(row.LastError.empty()) << row.Tenant;
    }
  }

  // Back up: the rerun migrates the failed tenant and touches no other.
  ASSERT_TRUE(servers_["my2"].Up());
  seen.clear();
  auto [rerun, rerunErr] =
      fleet->MigrateAll({.OnProgress = [&](const zelk::MigrateProgress& p) { seen.push_back(p); }});
  ASSERT_FALSE(rerunErr) << rerunErr.Message();
  EXPECT_EQ(rerun.Migrated, 1u);
  EXPECT_EQ(rerun.Unchanged, 7u);
  EXPECT_EQ(rerun.Failed, 0u);
  std::set<std::string> migrated;
  for (const auto& p : seen) {
    if (p.Outcome == zelk::MigrateOutcome::Migrated) migrated.insert(p.Tenant);
  }
  EXPECT_EQ(migrated, std::set<std::string>{failed});

  // The recovered tenant has the new column, through a fleet of a new process.
  auto later = openFleet("fleet_migrate", members());
  auto [tenant, tenantErr] = later->GetTenant(failed);
  ASSERT_FALSE(tenantErr) << tenantErr.Message();
  v2::Notes note{.Body = "after", .Priority = 7};
  ASSERT_FALSE(tenant->Insert(note));
  auto [notes, findErr] = zelk::Find<v2::Notes>("Priority = ?", 7)(*tenant);
  ASSERT_FALSE(findErr) << findErr.Message();
  EXPECT_EQ(notes.size(), 1u);
  auto [third, thirdErr] = later->MigrateAll();
  EXPECT_EQ(third.Unchanged, 8u);
}

TEST_F(FleetTest, QueryWithOneServerDownReturnsTheOthersRowsAndTheFailure) {
  auto fleet = openFleet("fleet_query", members());
  ASSERT_TRUE(fleet);
  placeWithNotes(*fleet, "q", 8);  // tenant qI holds I+1 notes
  std::set<std::string> onPg2;
  for (int i = 0; i < 8; ++i) {
    std::string name = "q" + std::to_string(i);
    if (fleet->ServerOf(name).value == "pg2") onPg2.insert(name);
  }
  ASSERT_EQ(onPg2.size(), 2u);
  ASSERT_TRUE(servers_["pg2"].Down());

  // The fleet that holds open handles, and a new one that holds none (and
  // would place a new tenant on pg2 first).
  auto fresh = openFleet("fleet_query", members({"pg2", "pg1", "my1", "my2"}));
  for (zelk::Fleet* f : {fleet.get(), fresh.get()}) {
    auto result = f->Query("SELECT COUNT(*) AS n FROM notes", {}, {.MaxConcurrency = 3});
    ASSERT_FALSE(result.Err) << result.Err.Message();
    EXPECT_TRUE(result.Partial());
    std::map<std::string, std::string> counts;
    for (const auto& row : result.Rows) counts[row.Tenant] = row.Values.at("n").ToString();
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 8; ++i) {
      std::string name = "q" + std::to_string(i);
      if (!onPg2.count(name)) expected[name] = std::to_string(i + 1);
    }
    EXPECT_EQ(counts, expected);
    std::set<std::string> failedTenants;
    for (const auto& failure : result.Failures) {
      failedTenants.insert(failure.Tenant);
      EXPECT_EQ(failure.Server, "pg2");
      EXPECT_NE(failure.Err.Message().find("server \"pg2\""), std::string::npos)
          << failure.Err.Message();
    }
    EXPECT_EQ(failedTenants, onPg2);
  }

  // Only pg2's tenants fail to open; a new tenant is placed on a server
  // that answers, though pg2 holds the fewest.
  auto [down, downErr] = fresh->GetTenant(*onPg2.begin());
  EXPECT_TRUE(downErr);
  auto [up, upErr] = fresh->GetTenant("q0" == *onPg2.begin() ? "q1" : "q0");
  EXPECT_FALSE(upErr) << upErr.Message();
  ASSERT_FALSE(fresh->GetTenant("q_new").err);
  EXPECT_NE(fresh->ServerOf("q_new").value, "pg2");

  // A chosen set: a name the directory does not hold is a failure, and is
  // not created.
  auto chosen =
      fresh->Query("SELECT Body FROM Notes WHERE Id = ?", {1}, {.Tenants = {"q3", "nobody"}});
  ASSERT_EQ(chosen.Rows.size(), onPg2.count("q3") ? 0u : 1u);
  ASSERT_EQ(chosen.Failures.size(), onPg2.count("q3") ? 2u : 1u);
  EXPECT_EQ(chosen.Failures.back().Tenant, "nobody");
  EXPECT_FALSE(fresh->ServerOf("nobody").ok());
  for (const auto& s : servers_.servers)
    EXPECT_FALSE(s->Name() != "pg2" && s->HasDatabase("nobody"));

  // Back up, the same query is whole again.
  ASSERT_TRUE(servers_["pg2"].Up());
  auto whole = fleet->Query("SELECT COUNT(*) AS n FROM Notes");
  EXPECT_FALSE(whole.Partial());
  EXPECT_EQ(whole.Rows.size(), 9u);
}

// The observer and the metrics set on the fleet reach every member and the
// tenant handles the fleet gives; a fleet migration tells each tenant's
// step to the observer, in order; the snapshots are named by the members.
TEST_F(FleetTest, ObserversAndMetricsReachEveryMember) {
  struct Steps : zelk::Observer {
    std::mutex mu;
    std::vector<std::string> steps;    // "tenant server outcome done/total"
    std::set<std::string> statements;  // tenants whose statements were told
    void OnFleetProgress(const zelk::FleetProgressEvent& e) override {
      std::lock_guard lock(mu);
      steps.push_back(std::string(e.tenant) + " " + std::string(e.server) + " " +
                      std::string(e.outcome) + " " + std::to_string(e.done) + "/" +
                      std::to_string(e.total));
    }
    void OnStatementEnd(const zelk::StatementInfo& s, const zelk::StatementResult&) override {
      std::lock_guard lock(mu);
      statements.insert(std::string(s.tenant));
    }
  };
  auto fleet = openFleet("fleet_observed", members());
  ASSERT_TRUE(fleet);
  auto steps = std::make_shared<Steps>();
  fleet->SetObserver(steps);
  fleet->EnableMetrics();
  placeWithNotes(*fleet, "o", 4);  // one tenant on each server, oI holding I+1 notes
  auto counted = fleet->Query("SELECT COUNT(*) AS n FROM Notes");
  ASSERT_FALSE(counted.Partial());
  EXPECT_EQ(steps->statements, (std::set<std::string>{"o0", "o1", "o2", "o3"}));

  const auto snapshots = fleet->Metrics();
  ASSERT_EQ(snapshots.size(), 4u);
  std::uint64_t statements = 0;
  for (const auto& m : snapshots) {
    ASSERT_EQ(m.Tenants.size(), 1u) << m.Server;
    EXPECT_EQ(fleet->ServerOf(m.Tenants[0].Tenant).value, m.Server);
    statements += m.Tenants[0].Statements;
  }
  EXPECT_EQ(snapshots[0].Server, "pg1");
  EXPECT_EQ(statements, 1u + 2 + 3 + 4 + 4);  // the notes, then one count each
  const std::string text = zelk::PrometheusText(snapshots);
  EXPECT_NE(text.find(R"(zelk_tenant_statements_total{db_client_connection_pool_name="my2",)"),
            std::string::npos);

  registerOnly<v2::Notes>();
  auto [summary, err] = fleet->MigrateAll({.MaxParallelPerServer = 1});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(summary.Migrated, 4u);
  ASSERT_EQ(steps->steps.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& step = steps->steps[i];
    const std::string tenant = step.substr(0, step.find(' '));
    EXPECT_EQ(step, tenant + " " + fleet->ServerOf(tenant).value + " migrated " +
                        std::to_string(i + 1) + "/4");
  }
  fleet->SetObserver(nullptr);
}

// The directory is the record of a suspension: another process (a child
// with a fleet of its own, holding open handles) follows a suspension, a
// resumption and a drop within its StateRecheck; a drop leaves nothing on
// the server, and the next GetTenant makes the tenant anew, empty.
TEST_F(FleetTest, SuspendResumeAndDropHoldInEveryProcessOfTheFleet) {
  using namespace std::chrono_literals;
  auto fleet = openFleet("fleet_suspend", members({"pg1", "my1"}));
  ASSERT_TRUE(fleet);
  placeWithNotes(*fleet, "s", 2);  // s0 on pg1, s1 on my1
  const std::vector<std::string> tenants = {"s0", "s1"};

  // The child writes a line per phase: for each tenant, whether its insert
  // came to be refused (or let in again) within the time it was given.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = openFleet("fleet_suspend", members({"pg1", "my1"}),
                           zelk::PlacementPolicy::FewestTenants, 100ms);
    if (!other) _exit(3);
    std::vector<std::shared_ptr<zelk::ZELKTenant>> handles;
    for (const auto& name : tenants) {
      auto [handle, err] = other->GetTenant(name);
      if (err) _exit(4);
      handles.push_back(handle);
    }
    // Until each insert is refused (or let in) as `wanted`, for up to 3 s.
    auto follow = [&](bool refusedWanted) {
      std::string line;
      for (auto& handle : handles) {
        bool seen = false;
        for (auto until = std::chrono::steady_clock::now() + 3s;
             !seen && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
          v1::Notes note{.Body = "child"};
          zelk::Error err = handle->Insert(note);
          seen = refusedWanted ? err.Category() == zelk::ErrorCategory::TenantUnavailable : !err;
        }
        line += seen ? "y" : "n";
      }
      line += "\n";
      return write(fromChild[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    char go;
    for (bool refused : {true, false, true}) {
      if (read(toChild[0], &go, 1) != 1 || !follow(refused)) _exit(5);
    }
    other->Close();
    _exit(0);
  }
  close(toChild[0]);
  close(fromChild[1]);
  auto childLine = [&] {
    std::string line;
    char c;
    while (read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  auto stateOf = [&](const std::string& name) {
    auto rows = fleet->Tenants().value;
    for (const auto& r : rows) {
      if (r.Tenant == name) return std::string(zelk::TenantStateName(r.State));
    }
    return std::string("none");
  };
  std::this_thread::sleep_for(500ms);  // the child holds its handles

  // Writes only: reads go on here; then everything.
  for (const auto& name : tenants) {
    ASSERT_FALSE(fleet->SuspendTenant(name, {.Level = zelk::TenantSuspension::Writes}));
    EXPECT_EQ(stateOf(name), "writes-suspended");
    auto [handle, err] = fleet->GetTenant(name);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(zelk::Find<v1::Notes>()(*handle).err);
    v1::Notes note{.Body = "refused"};
    EXPECT_EQ(handle->Insert(note).Category(), zelk::ErrorCategory::TenantUnavailable);
    ASSERT_FALSE(fleet->SuspendTenant(name));
    EXPECT_EQ(stateOf(name), "suspended");
    EXPECT_EQ(zelk::Find<v1::Notes>()(*handle).err.Category(),
              zelk::ErrorCategory::TenantUnavailable);
    EXPECT_EQ(fleet->GetTenant(name).err.Category(), zelk::ErrorCategory::TenantUnavailable);
  }
  // Migrations leave suspended tenants as they are.
  auto [summary, migrateErr] = fleet->MigrateAll();
  ASSERT_FALSE(migrateErr) << migrateErr.Message();
  EXPECT_EQ(summary.Failed, 2u);
  EXPECT_EQ(stateOf("s0"), "suspended");
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  EXPECT_EQ(childLine(), "yy") << "the child's handles are refused";

  for (const auto& name : tenants) {
    ASSERT_FALSE(fleet->ResumeTenant(name));
    EXPECT_EQ(stateOf(name), "ready");
  }
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  EXPECT_EQ(childLine(), "yy") << "the child's handles work again";

  for (const auto& name : tenants) ASSERT_FALSE(fleet->DropTenant(name));
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  EXPECT_EQ(childLine(), "yy") << "the child's handles are refused after the drop";
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  close(toChild[1]);
  close(fromChild[0]);

  for (const auto& name : tenants) {
    EXPECT_EQ(stateOf(name), "none");
    EXPECT_FALSE(servers_["pg1"].HasDatabase(name));
    EXPECT_FALSE(servers_["my1"].HasDatabase(name));
    EXPECT_FALSE(fleet->DropTenant(name)) << "dropping it again does nothing";
    auto [fresh, err] = fleet->GetTenant(name);
    ASSERT_FALSE(err) << err.Message();
    auto [notes, findErr] = zelk::Find<v1::Notes>()(*fresh);
    ASSERT_FALSE(findErr) << findErr.Message();
    EXPECT_TRUE(notes.empty()) << name;
  }
}

// A drop that stopped half-way leaves the directory saying "dropping":
// every process refuses the tenant, and the next DropTenant finishes it,
// whether the process died before its database went or after.
TEST_F(FleetTest, AHalfDoneDropIsRefusedUntilTheNextDropFinishesIt) {
  auto fleet = openFleet("fleet_halfdrop", members({"pg1", "my1"}));
  ASSERT_TRUE(fleet);
  placeWithNotes(*fleet, "h", 2);  // h0 on pg1, h1 on my1
  auto [control, err] =
      zelk::sql::DB::Open("postgres", servers_["pg1"].Cfg().dns("fleet_halfdrop"));
  ASSERT_FALSE(err) << err.Message();
  for (const std::string name : {"h0", "h1"}) {
    ASSERT_FALSE(
        control.Exec("UPDATE zelk_fleet_directory SET state = 'dropping' WHERE tenant = $1", {name})
            .err);
  }
  // h1's process died after its database went.
  auto [my1, myErr] = zelk::sql::DB::Open("mysql", servers_["my1"].Cfg().dns(""));
  ASSERT_FALSE(myErr) << myErr.Message();
  ASSERT_FALSE(my1.Exec("DROP DATABASE h1").err);
  (void)my1.Close();  // done with it

  auto later = openFleet("fleet_halfdrop", members({"pg1", "my1"}));
  for (const std::string name : {"h0", "h1"}) {
    zelk::Error refused = later->GetTenant(name).err;
    EXPECT_EQ(refused.Category(), zelk::ErrorCategory::TenantUnavailable) << name;
    EXPECT_NE(refused.Message().find("being dropped"), std::string::npos) << refused.Message();
    ASSERT_FALSE(later->DropTenant(name)) << name;
  }
  EXPECT_FALSE(servers_["pg1"].HasDatabase("h0"));
  EXPECT_TRUE(later->Tenants().value.empty());
  (void)control.Close();  // done with it
}

}  // namespace
}  // namespace fleettest
