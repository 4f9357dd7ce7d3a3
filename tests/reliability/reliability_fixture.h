// Shared by the reliability tests: the record types they store, a tenant on
// each shared test server, and small helpers to read a count or a value back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "sql/test_env.h"
#include "zelk/dbcontext.h"
#include "zelk/entities.h"

#define REL_ASSERT_OK(expr)                                              \
  do {                                                                   \
    const ::zelk::Error rel_err_ = (expr);                               \
    ASSERT_FALSE(rel_err_) << #expr << ": " << rel_err_.Message();       \
  } while (0)

namespace reltest {

// The row every fault and load test writes: a generated key and a unique code
// that the test chooses, so that each insert can be found again.
struct Ticket {
  long long Id = 0;
  std::string Code;
  long long Worker = 0;
  std::string Note;
};
ZELK_RECORD(Ticket, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Code, "nvarchar(60);unique"),
            ZELK_FIELD(Worker), ZELK_FIELD(Note, "nvarchar(200)"))

// Registers the record types of this program once per process; every tenant
// that GetTenant makes gets their tables.
inline void RegisterModel() {
  static const zelk::Error err = zelk::AddEntities(Ticket{});
  ASSERT_FALSE(err) << err.Message();
}

inline std::string DriverName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

// The server-quoted form of a name on the shared servers (for the tests' own
// statements, which go to the pool as written).
inline std::string QuoteName(const std::string& driver, const std::string& name) {
  std::string out;
  const char q = driver == "mysql" ? '`' : '"';
  out += q;
  for (char c : name) {
    out += c;
    if (c == q) out += c;
  }
  out += q;
  return out;
}

// A fresh tenant database, made by GetTenant on the server of the test's
// parameter ("postgres" or "mysql"), dropped afterwards.
class TenantFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    RegisterModel();
    auto cfg = zelk::testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    cfg_ = *cfg;
    scratch_ = std::make_unique<zelk::testenv::ScratchDb>(cfg_, /*create=*/false, "zr");
    server_ = zelk::NewZELK(cfg_);
    REL_ASSERT_OK(server_->Open());
    auto [tenant, err] = server_->GetTenant(scratch_->Name());
    ASSERT_FALSE(err) << err.Message();
    tenant_ = tenant;
    REL_ASSERT_OK(tenant_->Open());
  }
  void TearDown() override {
    if (tenant_) tenant_->Close();
    if (server_) server_->Close();
    scratch_.reset();
  }

  const std::string& driver() const { return cfg_.Driver; }

  // COUNT(*) of the rows of `table` matching `where` (as the server reads it).
  long long Count(const std::string& where = "1=1") {
    long long n = -1;
    zelk::Error err = tenant_->Pool()
                          .QueryRow("SELECT COUNT(*) FROM " + QuoteName(driver(), "Ticket") +
                                    " WHERE " + where)
                          .Scan(&n);
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  zelk::Cfg cfg_;
  std::unique_ptr<zelk::testenv::ScratchDb> scratch_;
  std::shared_ptr<zelk::ZELK> server_;
  std::shared_ptr<zelk::ZELKTenant> tenant_;
};

}  // namespace reltest
