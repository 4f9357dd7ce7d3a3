// What the server's state keeps for a tenant (its compiler with its caches
// and insert plans, its count of tables made, its migration facts) lives as
// long as a handle of the tenant does: a process that opens and closes
// tenant after tenant keeps nothing of those it closed, and a tenant got
// again works as in a new process. On each server, and on PostgreSQL with
// tenants as schemas of one shared database too.
#include <gtest/gtest.h>

#include <memory>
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
  // What the first tenant sets up for the model (PostgreSQL's template
  // database, with its migration facts) stays for later tenants.
  ASSERT_OK(used(0, "warm-up")->Close());
  const std::size_t before = state_->TenantsKept();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      auto tenant = used(i, "r" + std::to_string(round));
      ASSERT_TRUE(tenant);
      EXPECT_EQ(state_->TenantsKept(), before + 1);
      std::weak_ptr<zelk::ICompiler> compiler = tenant->GetCompiler();
      ASSERT_OK(tenant->Close());
      tenant.reset();
      EXPECT_EQ(state_->TenantsKept(), before) << "round " << round << ", tenant " << i;
      EXPECT_TRUE(compiler.expired()) << "round " << round << ", tenant " << i;
    }
  }
  // Got again, each tenant reads what it wrote in the earlier rounds.
  auto tenant = used(0, "again");
  ASSERT_TRUE(tenant);
  auto [all, err] = zelk::Find<demo::Departments>()(*tenant);
  ASSERT_OK(err);
  EXPECT_EQ(all.size(), 5u);
  ASSERT_OK(tenant->Close());
}

// While any handle of a tenant is alive (a copy, or another GetTenant), the
// state keeps the tenant's compiler and every handle shares it.
TEST_P(TenantMemory, StateStaysWhileAnyHandleOfTheTenantLives) {
  ASSERT_OK(used(2, "warm-up")->Close());  // as above
  const std::size_t before = state_->TenantsKept();
  auto first = used(0, "first");
  ASSERT_TRUE(first);
  auto copy = std::make_shared<zelk::ZELKTenant>(*first);
  auto [second, err] = server_->GetTenant(names_[0]);
  ASSERT_OK(err);
  EXPECT_EQ(second->GetCompiler(), first->GetCompiler());
  auto other = used(1, "other");
  EXPECT_EQ(state_->TenantsKept(), before + 2);

  std::weak_ptr<zelk::ICompiler> compiler = first->GetCompiler();
  ASSERT_OK(first->Close());
  first.reset();
  second.reset();
  EXPECT_EQ(state_->TenantsKept(), before + 2);  // the copy holds tenant 0
  auto [third, thirdErr] = server_->GetTenant(names_[0]);
  ASSERT_OK(thirdErr);
  EXPECT_EQ(third->GetCompiler(), compiler.lock());
  third.reset();
  copy.reset();
  EXPECT_EQ(state_->TenantsKept(), before + 1);
  EXPECT_TRUE(compiler.expired());
  ASSERT_OK(other->Close());
  other.reset();
  EXPECT_EQ(state_->TenantsKept(), before);
}

INSTANTIATE_TEST_SUITE_P(Servers, TenantMemory, testing::Values("postgres", "mysql", kSchemas),
                         zelk::testenv::DriverName);

}  // namespace
