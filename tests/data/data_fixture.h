// A tenant on each real test server, for the data-access tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "demo/model.h"
#include "support/assertions.h"
#include "support/every_value.h"
#include "support/scratch_db.h"
#include "support/tenant_fixture.h"
#include "support/test_servers.h"
#include "zelk/dbcontext.h"
#include "zelk/entities.h"

namespace datatest {

// Every column value type, nullable fields and an embedded record.
struct Stamp {
  std::string Note;
  std::optional<std::string> Remark;
};
ZELK_RECORD(Stamp, ZELK_FIELD(Note, "nvarchar(40)"), ZELK_FIELD(Remark, "nvarchar(40)"))

struct AllTypes : Stamp, zelk::testenv::EveryValue {
  long long Id = 0;
};
ZELK_RECORD(AllTypes, ZELK_FIELD(Id, "pk;df:auto"), ZELK_EMBED(zelk::testenv::EveryValue),
            ZELK_EMBED(Stamp))

// Registers the model once per process.
inline void RegisterModel() {
  static const zelk::Error err = zelk::AddEntities(
      std::make_shared<demo::Employees>(), std::make_shared<demo::Departments>(),
      std::make_shared<demo::Users>(), std::make_shared<demo::WorkingDays>(), AllTypes{});
  ASSERT_FALSE(err) << err.Message();
}

// A fresh tenant database with the demo model and AllTypes.
class TenantTest : public zelk::testenv::TenantFixture {
 protected:
  TenantTest() : TenantFixture("zd") {}
  void RegisterModel() override { datatest::RegisterModel(); }
};

using zelk::testenv::DriverName;

}  // namespace datatest
