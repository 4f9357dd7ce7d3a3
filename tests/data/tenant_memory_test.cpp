// What the server's state keeps for a tenant (its compiler with its caches
// and insert plans, its count of tables made, its migration facts) lives as
// long as a handle of the tenant does: a process that opens and closes
// tenant after tenant keeps nothing of those it closed, and a tenant got
// again works as in a new process. On each server, and on PostgreSQL with
// tenants as schemas of one shared database too.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/server_state.h"
#include "data_fixture.h"

namespace {

using zelk::detail::ServerState;

constexpr const char* kSchemas = "postgres_schemas";

class TenantMemory : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    datatest::RegisterModel();
    const bool schemas = GetParam() == kSchemas;
    auto cfg = zelk::testenv::ServerCfg(schemas ? "postgres" : GetParam());
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    // Tenants are databases of their own, or schemas of one shared database
    // (dropped with it).
    for (int i = 0; i < (schemas ? 1 : 3); ++i) {
      scratch_.push_back(std::make_unique<zelk::testenv::ScratchDb>(*cfg, false, "zmem"));
    }
    for (int i = 0; i < 3; ++i) {
      names_.push_back(schemas ? "zmem_" + std::to_string(i) : scratch_[i]->Name());
    }
    if (schemas) {
      cfg->Placement = zelk::Placement::Schema;
      cfg->SharedDatabase = scratch_[0]->Name();
    }
    server_ = zelk::NewZELK(*cfg);
    ASSERT_OK(server_->Open());
    const std::string serverKey = server_->GetExecutor()->ServerKey();
    state_ = &ServerState::For(schemas ? serverKey + "/" + cfg->SharedDatabase : serverKey);
  }
  void TearDown() override {
    if (server_) (void)server_->Close();  // done with it
  }

  // A handle of tenant `i` that has inserted a row and found it.
  std::shared_ptr<zelk::ZELKTenant> used(int i, const std::string& code) {
    auto [tenant, err] = server_->GetTenant(names_[i]);
    EXPECT_FALSE(err) << err.Message();
    if (err) return nullptr;
    EXPECT_OK(tenant->Open());
    demo::Departments d;
    d.Code = code;
    d.Name = code;
    EXPECT_OK(tenant->Insert(d));
    auto [found, findErr] = zelk::Find<demo::Departments>("code = ?", code)(*tenant);
    EXPECT_OK(findErr);
    EXPECT_EQ(found.size(), 1u);
    return tenant;
  }

  std::vector<std::unique_ptr<zelk::testenv::ScratchDb>> scratch_;
  std::vector<std::string> names_;
  std::shared_ptr<zelk::ZELK> server_;
  ServerState* state_ = nullptr;
};

// Tenant after tenant, round after round, each closed and let go: what the
// state keeps never grows, and every tenant's compiler is freed with its
// last handle (nothing else holds it).
TEST_P(TenantMemory, ClosedTenantsLeaveNothingBehind) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      auto tenant = used(i, "r" + std::to_string(round));
      ASSERT_TRUE(tenant);
      EXPECT_TRUE(state_->KeepsTenant(names_[i]));
      std::weak_ptr<zelk::ICompiler> compiler = tenant->GetCompiler();
      ASSERT_OK(tenant->Close());
      tenant.reset();
      for (const std::string& name : names_) {
        EXPECT_FALSE(state_->KeepsTenant(name)) << "round " << round << ", tenant " << name;
      }
      EXPECT_TRUE(compiler.expired()) << "round " << round << ", tenant " << i;
    }
  }
  // Got again, each tenant reads what it wrote in the earlier rounds.
  auto tenant = used(0, "again");
  ASSERT_TRUE(tenant);
  auto [all, err] = zelk::Find<demo::Departments>()(*tenant);
  ASSERT_OK(err);
  EXPECT_EQ(all.size(), 4u);
  ASSERT_OK(tenant->Close());
}

// While any handle of a tenant is alive (a copy, or another GetTenant), the
// state keeps the tenant's compiler and every handle shares it.
TEST_P(TenantMemory, StateStaysWhileAnyHandleOfTheTenantLives) {
  auto first = used(0, "first");
  ASSERT_TRUE(first);
  auto copy = std::make_shared<zelk::ZELKTenant>(*first);
  auto [second, err] = server_->GetTenant(names_[0]);
  ASSERT_OK(err);
  EXPECT_EQ(second->GetCompiler(), first->GetCompiler());
  auto other = used(1, "other");

  std::weak_ptr<zelk::ICompiler> compiler = first->GetCompiler();
  ASSERT_OK(first->Close());
  first.reset();
  second.reset();
  EXPECT_TRUE(state_->KeepsTenant(names_[0]));  // the copy holds it
  auto [third, thirdErr] = server_->GetTenant(names_[0]);
  ASSERT_OK(thirdErr);
  EXPECT_EQ(third->GetCompiler(), compiler.lock());
  third.reset();
  copy.reset();
  EXPECT_FALSE(state_->KeepsTenant(names_[0]));
  EXPECT_TRUE(state_->KeepsTenant(names_[1]));
  EXPECT_TRUE(compiler.expired());
  ASSERT_OK(other->Close());
  other.reset();
  EXPECT_FALSE(state_->KeepsTenant(names_[1]));
}

INSTANTIATE_TEST_SUITE_P(Servers, TenantMemory, testing::Values("postgres", "mysql", kSchemas),
                         zelk::testenv::DriverName);

}  // namespace

namespace {

// With tenants as schemas, the server handle keeps the shared pool while it
// is open: tenants got one after another, each let go before the next, are
// served by the same server session instead of each making the pool and a
// connection anew.
TEST(SchemaTenantsOneAfterAnother, ReuseTheServerHandlesSharedPool) {
  datatest::RegisterModel();
  auto cfg = zelk::testenv::ServerCfg("postgres");
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb shared(*cfg, false, "zmemshared");
  auto [admin, adminErr] = zelk::sql::DB::Open("postgres", cfg->dns(""));
  ASSERT_OK(adminErr);
  auto sessionsOnShared = [&, name = shared.Name()] {
    std::string pids;
    EXPECT_OK(admin
                  .QueryRow("SELECT COALESCE(string_agg(pid::text, ',' ORDER BY pid), '') FROM "
                            "pg_stat_activity WHERE datname = $1",
                            {name})
                  .Scan(&pids));
    return pids;
  };
  cfg->Placement = zelk::Placement::Schema;
  cfg->SharedDatabase = shared.Name();
  auto server = zelk::NewZELK(*cfg);
  ASSERT_OK(server->Open());
  std::vector<std::string> seen;
  for (const char* name : {"zmem_one", "zmem_two", "zmem_three"}) {
    auto [tenant, err] = server->GetTenant(name);
    ASSERT_OK(err);
    ASSERT_OK(tenant->Open());
    auto [rows, findErr] = zelk::Find<demo::Departments>()(*tenant);
    ASSERT_OK(findErr);
    seen.push_back(sessionsOnShared());
    ASSERT_OK(tenant->Close());
  }
  // Later tenants' sessions are among the first one's (which may still
  // show a session of the shared database's creation going away).
  auto pids = [](const std::string& list) {
    std::set<std::string> out;
    std::stringstream in(list);
    for (std::string pid; std::getline(in, pid, ',');) out.insert(pid);
    return out;
  };
  const std::set<std::string> first = pids(seen[0]);
  EXPECT_FALSE(first.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const std::set<std::string> later = pids(seen[i]);
    EXPECT_FALSE(later.empty());
    EXPECT_TRUE(std::includes(first.begin(), first.end(), later.begin(), later.end()))
        << seen[i] << " not among " << seen[0];
  }
  ASSERT_OK(server->Close());
  (void)admin.Close();  // done with it
}

}  // namespace
