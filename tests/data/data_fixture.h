// A tenant on each real test server, for the data-access tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "demo/model.h"
#include "support/assertions.h"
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

struct AllTypes : Stamp {
  long long Id = 0;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  unsigned long long U = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  bool Flag = false;
  zelk::TimePoint When;
  zelk::Decimal Amount;
  zelk::Uuid Key;
  std::optional<long long> MaybeInt;
  std::optional<std::string> MaybeText;
  std::optional<zelk::TimePoint> MaybeWhen;
};
ZELK_RECORD(AllTypes, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(I8), ZELK_FIELD(I16),
            ZELK_FIELD(I32), ZELK_FIELD(I64), ZELK_FIELD(U), ZELK_FIELD(U8), ZELK_FIELD(U16),
            ZELK_FIELD(U32), ZELK_FIELD(U64), ZELK_FIELD(F32), ZELK_FIELD(F64),
            ZELK_FIELD(Text, "nvarchar(100)"), ZELK_FIELD(Flag), ZELK_FIELD(When),
            ZELK_FIELD(Amount), ZELK_FIELD(Key), ZELK_FIELD(MaybeInt),
            ZELK_FIELD(MaybeText, "nvarchar(100)"), ZELK_FIELD(MaybeWhen), ZELK_EMBED(Stamp))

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
