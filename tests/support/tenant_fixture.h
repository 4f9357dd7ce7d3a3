// A fresh tenant on each shared test server, for tests of what tenants do.
//
//   class Orders : public zelk::testenv::TenantFixture {
//    protected:
//     Orders() : TenantFixture("zo") {}            // database name prefix
//     void RegisterModel() override { ... }        // AddEntities, once
//   };
//   TEST_P(Orders, ...) { tenant_->Insert(...); }
//   INSTANTIATE_TEST_SUITE_P(Servers, Orders, testing::Values("postgres", "mysql"),
//                            zelk::testenv::DriverName);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/test_servers.h"
#include "zelk/dbcontext.h"

namespace zelk::testenv {

// A tenant database made by GetTenant on the server of the test's parameter
// ("postgres" or "mysql") under a unique name, open for the test, and
// dropped after it. Skipped where that server is not configured.
class TenantFixture : public ::testing::TestWithParam<std::string> {
 protected:
  explicit TenantFixture(std::string dbPrefix) : dbPrefix_(std::move(dbPrefix)) {}

  // Registers the record types every tenant gets its tables for; runs
  // before the tenant is made.
  virtual void RegisterModel() {}

  void SetUp() override {
    RegisterModel();
    auto cfg = ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << kNoServer;
    cfg_ = *cfg;
    scratch_ = std::make_unique<ScratchDb>(cfg_, /*create=*/false, dbPrefix_);
    server_ = NewZELK(cfg_);
    ASSERT_OK(server_->Open());
    auto [tenant, err] = server_->GetTenant(scratch_->Name());
    ASSERT_FALSE(err) << err.Message();
    tenant_ = tenant;
    ASSERT_OK(tenant_->Open());
  }
  void TearDown() override {
    if (tenant_) (void)tenant_->Close();  // done with it
    if (server_) (void)server_->Close();  // done with it
    scratch_.reset();
  }

  const std::string& TenantName() const { return scratch_->Name(); }
  const std::string& driver() const { return cfg_.Driver; }

  Cfg cfg_;
  std::unique_ptr<ScratchDb> scratch_;
  std::shared_ptr<ZELK> server_;
  std::shared_ptr<ZELKTenant> tenant_;

 private:
  std::string dbPrefix_;
};

}  // namespace zelk::testenv
